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

enum class Backend { SQLite, PostgreSQL };

// "SQLite", "PostgreSQL": for test names.
std::string backendName(Backend backend);
inline std::string backendCaseName(const ::testing::TestParamInfo<Backend>& info)
{
    return backendName(info.param);
}

// Where a test may create a ledger of its own: an SQLite file in dir that
// does not exist yet, or a new empty PostgreSQL database of the test
// server. skipReason says why there is none (no server here).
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
// and error going to the files named (created or replaced), for the tests
// that run many stations at once or kill them.
pid_t startFactory(const std::vector<std::string>& args, const std::string& outPath,
                   const std::string& errPath);
// Waits for a started process: its exit status, or 128 + signal number.
int waitFor(pid_t pid);

// Rows that give again what the first of a ledger's two boards was given,
// written straight into its tables: its mac0 as another address of the
// second's, its counter for another board. The schema must refuse each,
// whatever a station's code does.
struct ReusedRow {
    std::string what;
    std::string sql;
    std::string table;  // where the constraint is
    std::string column; // its column
};
const std::vector<ReusedRow>& reusedRows();

} // namespace testing_support
