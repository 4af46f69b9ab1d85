// libpq, loaded when the station first opens a PostgreSQL ledger (or asks
// which connection parameters libpq keeps secret). Linked at build time, it
// and what it needs (TLS, Kerberos, LDAP, SASL: some twenty libraries) were
// loaded and relocated by every run of the station, SQLite ledgers
// included, and took more than half of a run's time.
#pragma once

#include "ledger/postgres/libpq_functions.h"
#include "loaded_library.h"

#include <libpq-fe.h>

IDPLATE_FUNCTION_TABLE(LibPQ, IDPLATE_LIBPQ_FUNCTIONS);

// The functions, once pq.load() has succeeded.
extern LibraryFunctions<LibPQ> pq;
