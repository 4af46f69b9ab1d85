// The ledger in an SQLite file, for one station or a few station processes
// on one machine sharing the file.
#pragma once

#include "ledger/backend.h"

#include <memory>
#include <string>

// The backend of a new ledger at path, for init (newLedgerBackend): its
// file made under a name of its own, which takes path when the ledger is
// published, never over a file; refused where a file is at path already, a
// station still has a deleted ledger of that path open, or a deleted
// ledger left its log there.
Result<std::unique_ptr<LedgerBackend>> newSqliteLedger(const std::string& path,
                                                       const LedgerOptions& options);

// Opens the ledger at path; a file that does not exist is notInitialised(),
// never created.
Result<std::unique_ptr<LedgerBackend>> openSqliteLedger(const std::string& path,
                                                        const LedgerOptions& options);
