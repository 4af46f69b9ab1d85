// The factory's ledger tests on the PostgreSQL test server: a ledger
// location there is a fresh database of the test's own, on the server's
// socket or PgBouncer's.
#include "ledgers.h"
#include "postgres_server.h"

#include <gtest/gtest.h>

namespace testing_support {

FreshLedger freshPostgresLedger(bool throughPgBouncer)
{
    std::string reason;
    if (auto db = createPostgresDatabase(reason)) {
        if (!throughPgBouncer)
            return {db->uri, ""};
        if (auto uri = viaPgBouncer(*db, reason))
            return {*uri, ""};
    }
    // The caller skips; where PostgreSQL is required that is a failure.
    if (postgresRequired())
        ADD_FAILURE() << "PostgreSQL is required here (CI or IDPLATE_POSTGRES_REQUIRED): "
                      << reason;
    return {"", reason};
}

} // namespace testing_support
