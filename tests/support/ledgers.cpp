#include "ledgers.h"

#if IDPLATE_TEST_POSTGRES
#include "postgres_server.h"
#endif

namespace testing_support {

std::string backendName(Backend backend)
{
    return backend == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

FreshLedger freshLedger(Backend backend, const TempDir& dir)
{
    if (backend == Backend::SQLite)
        return {dir.path() + "/ledger.db", ""};
#if IDPLATE_TEST_POSTGRES
    std::string reason;
    auto uri = freshPostgresDatabase(reason);
    return {uri.value_or(""), reason};
#else
    return {"", "this build has no PostgreSQL test server"};
#endif
}

const std::string& factoryBinary()
{
    static const std::string path = IDPLATE_FACTORY_BINARY;
    return path;
}

RunResult runFactory(std::vector<std::string> args, RunOptions options)
{
    std::vector<std::string> argv = targetCommand(stagedCopy(factoryBinary()));
    argv.insert(argv.end(), args.begin(), args.end());
    return runPrivately(std::move(argv), options);
}

} // namespace testing_support
