// A board's image and its read-back: a template and the ledger's identity
// become an image, the image goes to the target, and the target is read
// back with idplate's own reader and compared with it.
#pragma once

#include "board/target.h"
#include "description.h"
#include "eeprom.h"
#include "error.h"
#include "ledger/pools.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the station gives a board: the ledger's serial number and
// addresses, and the date.
struct Identity {
    std::string serial;
    std::string date; // "DD.MM.YYYY"
    std::vector<MacNumber> macs;
};

// A description whose identity the station fills in: a golden board's
// report will do; its serial number, date and MAC addresses are replaced and
// may be left out.
struct BoardTemplate {
    std::string name; // the file as given, for messages
    std::string text;
    std::string variant; // "DU-KO" or "WI-ZU"
    std::string sha256;
    // The bytes of its image, which the identity does not change: the
    // smallest chip it fits; 0 when not known yet.
    std::size_t imageSize = 0;
};

// Reads the template and checks it by building a board from it, so that
// everything idplate-mkimage would refuse is refused (kind Refused) before a
// serial number is spent; chipSize as for idplate-mkimage. A file that
// cannot be read is an ordinary error.
Result<BoardTemplate> loadTemplate(const std::string& path, const std::string& text,
                                   std::string_view date, const ImageOptions& options);

// Refuses (kind Refused) the template when no board can be built from it
// with any identity, or when its image does not fit options.chipSize; the
// size of the image it builds otherwise.
Result<std::size_t> checkImageFits(const BoardTemplate& board, std::string_view date,
                                   const ImageOptions& options);

// Refuses (kind Refused) the template's image when it does not fit a chip
// of chipSize bytes (0: no size known), with the image builder's message;
// built again for the message only when its known size says it does not
// fit.
std::optional<Error> checkFitsChip(const BoardTemplate& board, std::string_view date,
                                   std::size_t chipSize);

// The image of the board: the template with identity filled in.
Result<Bytes> buildBoardImage(const BoardTemplate& board, const Identity& identity,
                              const ImageOptions& options);

// The chip size to build for: the smaller of chipSize (0: none) and the
// size the target reports (an EEPROM node); 0 when neither is known.
std::size_t chipSizeFor(const Target& target, std::size_t chipSize);

// A board as read back from its target, every check passed.
struct ReadBack {
    std::string report; // as idplate prints it, line feed included
    std::string commonCRC;
    std::string deviceCRC;
    ProductAgnosticEeprom common;
    std::vector<std::string> macs; // as the report shows them, mac0 first
};

// Writes image to the target (Target::write). An image the target says it
// cannot hold is refused (ErrorKind::Refused) before the first byte is
// written.
std::optional<Error> writeImage(Target& target, const Bytes& image);

// Reads the board back from the target through the same open file with
// idplate's reader and compares the records with image byte for byte and
// the identity value by value: "read back <target>: ...".
Result<ReadBack> readBack(const Target& target, const Bytes& image, const Identity& identity);

// The SHA-256 of bytes, 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
