// The ledger in a PostgreSQL database, shared by every station of a floor,
// directly or through a connection pooler in transaction mode.
#pragma once

#include "ledger/backend.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Connects to the database uri names, for init (newLedgerBackend): the
// ledger is made in its tables, never over a ledger there.
Result<std::unique_ptr<LedgerBackend>> newPostgresLedger(const std::string& uri,
                                                         const LedgerOptions& options);

// Connects to the ledger in the database uri names.
Result<std::unique_ptr<LedgerBackend>> openPostgresLedger(const std::string& uri,
                                                          const LedgerOptions& options);

// Whether a failure with this SQLSTATE means the server connection is gone:
// class 08 (connection exception), or the server shutting down, crashed or
// still starting (57P01 to 57P03), as a server or a pooler reports it. The
// server closes the connection after each of these, and libpq mostly sees
// the end before the station looks; a pooler's connection may still look
// open.
bool connectionGone(std::string_view state);
