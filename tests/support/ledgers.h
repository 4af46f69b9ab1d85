// The factory's ledgers for tests, on every backend: a location where a
// test may create a new ledger, and the station run as its users run it.
#pragma once

#include "error.h"
#include "image.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <string>
#include <utility>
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

// Runs sql on the ledger at location straight, past the station: for what
// the station must meet (an old schema, a constraint); every statement
// must succeed. queryLedger gives the first column of the first row.
void execOnLedger(const std::string& location, const std::string& sql);
std::string queryLedger(const std::string& location, const std::string& sql);

// A listing with every UTC time in it ("2024-05-17T10:11:12Z") as
// "{time}": times change from run to run, the rest must not.
std::string withoutTimes(const std::string& text);

// The built idplate-factory.
const std::string& factoryBinary();

// Runs idplate-factory with args (and options' environment and user), the
// way runIdplate runs idplate.
RunResult runFactory(std::vector<std::string> args, RunOptions options = {});

// Variables of the environment a test gives a program, beside PATH.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts idplate-factory with args and returns at once, its standard output
// and error going to the files named (created or replaced), its standard
// input from inPath, its environment PATH and env, for the tests that run
// many stations at once or kill them.
pid_t startFactory(const std::vector<std::string>& args, const std::string& outPath,
                   const std::string& errPath, const std::string& inPath = "/dev/null",
                   const Environment& env = {});
// Waits for a started process: its exit status, or 128 + signal number.
int waitFor(pid_t pid);

// idplate-factory station, started with args after "station" (and env)
// and fed its lines one at a time, the way a fixture feeds it: its
// standard input a FIFO the test holds open, its output and error files
// in dir.
class StationProcess {
public:
    StationProcess(const std::vector<std::string>& args, const TempDir& dir,
                   const std::string& name, const Environment& env = {});
    ~StationProcess();
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    // Writes one line to the station's input.
    bool feed(const std::string& line);
    // The station's next line of output, waiting for it up to a minute;
    // empty when none came.
    std::string nextLine();
    // Whether the station printed its first line within a minute: it is
    // up, its ledger open.
    bool up() const;
    // Ends the station's input.
    void endInput();
    // Waits for the station to exit: its status.
    int wait();
    // Ends the station's input and waits for it to exit: its status.
    int finish();
    // What it wrote to standard error so far.
    std::string errors() const;
    const std::string& outPath() const { return out_; }
    const std::string& errPath() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    std::string out_;
    std::string err_;
    int input_ = -1;
    pid_t pid_ = -1;
    std::size_t read_ = 0; // bytes of the output taken by nextLine
};

// Rows that give again what the first of a ledger's two boards was given,
// written straight into its tables: its mac0 as another address of the
// second's, its counter or its allocation's id for another board. The
// schema must refuse each, whatever a station's code does.
struct ReusedRow {
    std::string what;
    std::string sql;
    std::string table;  // where the constraint is
    std::string column; // its column
};
const std::vector<ReusedRow>& reusedRows();

// Whether a mark of the outbox was taken: a fault shows its message, a
// mark the ledger did not take says so.
inline ::testing::AssertionResult markTaken(const Result<bool>& mark)
{
    if (!mark)
        return ::testing::AssertionFailure() << mark.error().message();
    if (!mark.value())
        return ::testing::AssertionFailure() << "the ledger did not take the mark";
    return ::testing::AssertionSuccess();
}

} // namespace testing_support
