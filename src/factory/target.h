// The target of a board's image, as the station sees it before it spends an
// identity on it: whether the image can be written there and read back,
// and what the target holds already.
#pragma once

#include "error.h"

#include <optional>
#include <string>
#include <vector>

// A file no board's image may replace, and what it is ("the ledger").
struct KeptFile {
    std::string what;
    std::string path;
};

// Refuses (ErrorKind::Refused) a target the station cannot write an image
// to and read it back from: one that does not exist where it must (an
// EEPROM node, a fixture's line), a directory, a FIFO or socket, one that
// does not open for reading and writing, a file whose directory takes no
// new file (an image file is replaced, never half written), and any of the
// files in keep (the ledger's, the template), under any name or link.
std::optional<Error> checkTarget(const std::string& target, bool mustExist,
                                 const std::vector<KeptFile>& keep);

// The serial number of the board the target holds, when both its records
// check as idplate checks them; nothing for a target that holds no board
// (blank, 0xFF or 0x00 throughout, too short, records that do not check,
// no file yet). An error when it cannot be read.
Result<std::optional<std::string>> boardOnTarget(const std::string& target);
