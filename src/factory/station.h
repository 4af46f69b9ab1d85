// The station's run: a board's template and identity become an image, the
// image goes to the target, and the target is read back with idplate's own
// reader and compared before the ledger hears that the board is programmed.
#pragma once

#include "description.h"
#include "eeprom.h"
#include "error.h"
#include "pools.h"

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
};

// Reads the template and checks it by building a board from it, so that
// everything idplate-mkimage would refuse is refused (kRefused) before a
// serial number is spent; chipSize as for idplate-mkimage. A file that
// cannot be read is an ordinary error.
Result<BoardTemplate> loadTemplate(const std::string& path, const std::string& text,
                                   std::string_view date, const ImageOptions& options);

// The image of the board: the template with identity filled in.
Result<Bytes> buildBoardImage(const BoardTemplate& board, const Identity& identity,
                              const ImageOptions& options);

// The chip size to build for: the smaller of chipSize (0: none) and the
// size of target when it is an EEPROM node (a sysfs attribute or a device
// with a size); 0 when neither is known.
std::size_t targetCapacity(const std::string& target, std::size_t chipSize);

// A board as read back from its target, every check passed.
struct ReadBack {
    std::string report; // as idplate prints it, line feed included
    std::string commonCRC;
    std::string deviceCRC;
    ProductAgnosticEeprom common;
    std::vector<std::string> macs; // as the report shows them, mac0 first
};

// Writes image to target as idplate-mkimage -o writes, then reads the
// target back with idplate's reader and compares the records with the
// image byte for byte and the identity value by value.
Result<ReadBack> writeAndVerify(const std::string& target, const Bytes& image,
                                const Identity& identity);

// The SHA-256 of bytes, 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Now in UTC, "2024-05-17T10:11:12Z".
std::string utcNow();
// Today in the station's local time, "17.05.2024".
std::string localDate();
// The host name, the station's default name.
std::string hostName();

// A name or reason for the ledger: well-formed UTF-8, not empty, no control
// characters, at most limit bytes. what names it in the message.
std::optional<Error> checkLedgerText(std::string_view what, std::string_view text,
                                     std::size_t limit);

// text with every byte that starts no well-formed UTF-8 sequence and every
// control character replaced by U+FFFD, for a ledger that keeps text.
std::string ledgerText(std::string_view text);
