// The factory's ledgers for tests, on every backend: a location where a
// test may create a new ledger, and the station run as its users run it.
#pragma once

#include "image.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <string>
#include <vector>

namespace testing_support {

// PgBouncer: the PostgreSQL test server through the PgBouncer beside it,
// in transaction pooling mode, as a large floor reaches its server.
enum class Backend { SQLite, PostgreSQL, PgBouncer };

// "SQLite", "PostgreSQL", "PgBouncer": for test names.
std::string backendName(Backend backend);
inline std::string backendCaseName(const ::testing::TestParamInfo<Backend>& info)
{
    return backendName(info.param);
}
// For GoogleTest's messages and test list.
inline void PrintTo(Backend backend, std::ostream* os)
{
    *os << backendName(backend);
}

// Where a test may create a ledger of its own: an SQLite file in dir that
// does not exist yet, or a new empty PostgreSQL database of the test
// server (through its PgBouncer for Backend::PgBouncer). skipReason says
// why there is none (no server or no PgBouncer here).
struct FreshLedger {
    std::string location;
    std::string skipReason;
};
FreshLedger freshLedger(Backend backend, const TempDir& dir);

// The built idplate-factory.
const std::string& factoryBinary();

// Runs idplate-factory with args (and options' environment and user), the
// way runIdplate runs idplate.
RunResult runFactory(std::vector<std::string> args, RunOptions options = {});

// Starts idplate-factory with args and returns at once, its standard output
// and error going to the files named (created or replaced), its standard
// input from inPath, for the tests that run many stations at once or kill
// them.
pid_t startFactory(const std::vector<std::string>& args, const std::string& outPath,
                   const std::string& errPath, const std::string& inPath = "/dev/null");
// Waits for a started process: its exit status, or 128 + signal number.
int waitFor(pid_t pid);

} // namespace testing_support
