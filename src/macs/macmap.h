// The factory MAC addresses of a board's network interfaces: the image's
// mapping file, one "INTERFACE KEY" line per interface, against the board
// document idplate published at boot.
#pragma once

#include "board_document.h"
#include "error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One line of the mapping: the interface gets the board's MAC address
// number key (mac0 to mac3).
struct InterfaceMAC {
    int line; // in the mapping file, from 1
    std::string interface;
    unsigned key;
};

// The lines of a mapping file. Fields are separated by blanks and tabs; a
// field that starts with '#' starts a comment that runs to the end of the
// line; blank lines and comment lines are skipped. Lines may end in CR LF,
// and a UTF-8 byte-order mark at the start is skipped. An interface named
// twice, or a key given to two interfaces, is refused. The first refused
// line comes back as "<path>:<line>: <reason>".
Result<std::vector<InterfaceMAC>> parseInterfaces(std::string_view text, std::string_view path);

// The first line that names a MAC key the board does not have.
std::optional<Error> checkKeys(std::span<const InterfaceMAC> lines, const BoardMACs& board,
                               std::string_view path);
