// The label's PNG and SVG: one drawing by cairo, its fonts found by
// fontconfig, both loaded when the first PNG or SVG label is drawn.
#pragma once

#include "error.h"
#include "label/label.h"

#include <optional>
#include <qrencode.h>
#include <string>

// Loads cairo and fontconfig the first time; nothing once they are loaded.
// The fonts they load are let go of as the process ends.
std::optional<Error> loadDrawing();

// The label's bytes, the code being code.
Result<std::string> renderPNG(const QRcode& code, const LabelContent& label);
Result<std::string> renderSVG(const QRcode& code, const LabelContent& label);
