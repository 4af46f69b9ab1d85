// The ledger in an SQLite file, for one station or a few station processes
// on one machine sharing the file.
#pragma once

#include "ledger/backend.h"

#include <memory>
#include <string>

// Creates the file at path with the ledger's schema and setup; never
// overwrites a file.
std::optional<Error> initSqliteLedger(const std::string& path, const LedgerSetup& setup,
                                      const LedgerOptions& options);

// Opens the ledger at path; a file that does not exist is notInitialised(),
// never created.
Result<std::unique_ptr<LedgerBackend>> openSqliteLedger(const std::string& path,
                                                        const LedgerOptions& options);
