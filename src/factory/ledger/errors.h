// The messages of the ledger's faults and refusals, the same on every
// backend, name being the ledger as messages show it (ledgerDisplayName).
#pragma once

#include "error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

Error notInitialised(std::string_view name);
Error alreadyInitialised(std::string_view name);
Error lockTimeout(std::string_view name, std::chrono::milliseconds waited);
Error readOnlyLedger(std::string_view name);
Error unknownBoard(std::string_view name, std::string_view serial);
// A connection that broke (lost), and a new one that could not be made
// (again): both reasons, again's kind.
Error reconnectFailed(std::string_view name, const Error& lost, const Error& again);
// "ledger <name>: <what>", for any other failure of the database.
Error ledgerFault(std::string_view name, std::string_view what);
// Nothing for a version this program reads (kSchemaVersion, or an older one
// that it brings up to date); the newer-release refusal for a higher one; a
// fault for one no release writes (0 or less).
std::optional<Error> checkSchemaVersion(std::string_view name, std::int64_t version);
