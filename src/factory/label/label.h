// A board's label: its identity as text for people and as one QR code for
// scanners, in the three forms a factory prints from. PNG and SVG are drawn
// by cairo from one drawing, for printing from a PC; ZPL is a program for
// thermal label printers, which draw the text and the code themselves.
#pragma once

#include "eeprom.h"
#include "error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a board's label shows. Every text is UTF-8; a label refuses control
// characters and malformed bytes rather than print them.
struct LabelContent {
    std::string serial;            // "SN-000123"
    std::string variant;           // "DU-KO" or "WI-ZU"
    std::string hwRevision;        // "2.1"
    std::string date;              // "17.05.2024"
    std::vector<std::string> macs; // "02:1a:2b:3c:4d:5e", mac0 first
};

// The label of a board, from its common record and addresses.
LabelContent labelContent(const ProductAgnosticEeprom& common, const std::string& variant,
                          const std::vector<std::string>& macs);

enum class LabelFormat { PNG, SVG, ZPL };

// The format a label file's name asks for, by its extension: ".png", ".svg"
// or ".zpl", in any case (".PNG" too). Nothing for any other name.
std::optional<LabelFormat> labelFormatFor(std::string_view path);

// The text the label's QR code holds: one line per value, "key=value",
// separated by line feeds with none after the last, keys as the report
// names them:
//   serialNumber=SN-000123
//   mac0=02:1a:2b:3c:4d:5e
//   mac1=02:1a:2b:3c:4d:5f
std::string labelCodeText(const LabelContent& label);

// The label file's bytes: a 60 x 30 mm label, the code on the left and the
// texts on the right. PNG at 12 dots per mm (the image says so), SVG in
// millimetres with every glyph drawn as a path, ZPL for a printer of 8 dots
// per mm (203 dpi). Refuses a text that holds a control character or bytes
// that are not UTF-8, and a code too large for any QR symbol. May be called
// from any thread; labels are drawn one at a time. The fonts a PNG or SVG
// label loads are let go of as the process ends.
Result<std::string> renderLabel(LabelFormat format, const LabelContent& label);
