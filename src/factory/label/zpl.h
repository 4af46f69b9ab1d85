// The label as ZPL, a program for thermal label printers, which draw the
// texts and the code themselves.
#pragma once

#include "label/label.h"

#include <qrencode.h>
#include <string>

// The program for the label; code is libqrencode's symbol for the same
// text (codeText), whose modules tell the printer's.
std::string renderZPL(const QRcode& code, const std::string& codeText, const LabelContent& label);
