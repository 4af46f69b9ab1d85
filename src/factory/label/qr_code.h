// The label's QR code, made by libqrencode, which is loaded when the first
// label is rendered, whatever its form (ZPL too: its symbol tells the
// printer's module size).
#pragma once

#include "error.h"

#include <memory>
#include <optional>
#include <qrencode.h>
#include <string>

// Medium error correction: the symbol still reads with 15 % of it lost
// (scratched, smudged), the standard level.
constexpr QRecLevel kCodeLevel = QR_ECLEVEL_M;
constexpr char kCodeLevelLetter = 'M';

// Loads libqrencode the first time; nothing once it is loaded.
std::optional<Error> loadQRCode();

struct CodeDeleter {
    void operator()(QRcode* code) const;
    void operator()(QRinput* input) const;
};
using Code = std::unique_ptr<QRcode, CodeDeleter>;

// The smallest symbol that holds the bytes as they are (8-bit mode). A
// reader takes 8-bit data for ISO 8859-1 unless told otherwise, or guesses;
// a text that is not all ASCII starts with the ECI designator of UTF-8, so
// that the reader knows. An ASCII text goes without, which every reader
// reads.
Result<Code> encodeCode(const std::string& text);
