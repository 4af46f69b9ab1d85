// The factory's ledger tests on the PostgreSQL test server: a ledger
// location there is a fresh database of the test's own.
#include "ledgers.h"
#include "postgres_server.h"

#include <gtest/gtest.h>

namespace testing_support {

FreshLedger freshPostgresLedger()
{
    std::string reason;
    if (auto uri = freshPostgresDatabase(reason))
        return {*uri, ""};
    // The caller skips; where PostgreSQL is required that is a failure.
    if (postgresRequired())
        ADD_FAILURE() << "PostgreSQL is required here (CI or IDPLATE_POSTGRES_REQUIRED): "
                      << reason;
    return {"", reason};
}

} // namespace testing_support
