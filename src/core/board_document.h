// The board document idplate publishes at boot, read back exactly as
// idplate writes it: what idplate-macs and idplate-metrics learn of the
// board.
#pragma once

#include "error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The MAC addresses a board can have: mac0 to mac3.
inline constexpr unsigned kMACKeys = 4;

// "mac0" to "mac3".
std::string macKeyName(unsigned key);

// What a published document says about the board.
struct BoardMACs {
    std::string_view variant;                                              // "DU-KO" or "WI-ZU"
    std::array<std::optional<std::array<std::uint8_t, 6>>, kMACKeys> macs; // mac0 to mac3 it has
};

// Reads a document of idplate's: one JSON value and nothing but blanks
// after it, "common" and "deviceSpecific" with the members of a DU-KO or a
// WI-ZU board in idplate's order, each of its kind, and MAC addresses in
// idplate's form. The variant follows from the device-specific members.
Result<BoardMACs> parseBoardDocument(std::string_view document);
