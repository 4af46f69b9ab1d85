// A board description: the JSON document, shaped like idplate's report,
// from which the factory builds a board's EEPROM image. A golden board's
// report, edited, is a valid description, unless a text on the board was
// not text (the report shows such bytes as U+FFFD).
#pragma once

#include "eeprom.h"
#include "error.h"

#include <cstddef>
#include <optional>
#include <string_view>

// A description is well under a kilobyte; anything past this is no board.
inline constexpr std::size_t kMaxDescriptionSize = std::size_t{1} << 20;

// The most bytes a 16-bit offset can address: a 24c512, the largest chip
// with two address bytes.
inline constexpr std::size_t kMaxImageSize = 65536;

struct ImageOptions {
    std::size_t chipSize = 0; // bytes of the chip the image is for; 0: not known
};

// The image the description asks for: the common record at byte 0, erased
// bytes (0xFF) up to the device record's offset, the device record, nothing
// after it. A leading byte-order mark is skipped. Refuses anything idplate
// would not read back as written, with a one-line message that begins with
// the description's name: then the key and the reason
// ("board.json: common.mac0: ..."), or for a syntax error the line and
// column where it was found ("board.json:12:5: ...").
Result<Bytes> buildImage(std::string_view description, std::string_view name,
                         const ImageOptions& options);

// A chip size as given on the command line: a positive decimal number of
// bytes. Sizes beyond any chip are kept as kMaxImageSize + 1.
std::optional<std::size_t> parseChipSize(std::string_view text);
