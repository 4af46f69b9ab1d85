/*
 * Defines the shared pq, constant-initialized, so no dynamic initializer finds it unconstructed.
 */
#include "ledger/postgres/libpq.h"

constinit LibraryFunctions<LibPQ> pq(IDPLATE_LIBPQ_SONAME);
