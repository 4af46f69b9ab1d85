#include "ledgers.h"

#include <cerrno>
#include <chrono>
#include <sqlite3.h>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if IDPLATE_TEST_POSTGRES
#include "postgres_server.h"
#endif

namespace testing_support {

std::string backendName(Backend backend)
{
    switch (backend) {
    case Backend::SQLite: return "SQLite";
    case Backend::PostgreSQL: return "PostgreSQL";
    case Backend::PgBouncer: break;
    }
    return "PgBouncer";
}

FreshLedger freshLedger(Backend backend, const TempDir& dir)
{
    if (backend == Backend::SQLite)
        return {dir.path() + "/ledger.db", ""};
#if IDPLATE_TEST_POSTGRES
    return freshPostgresLedger(backend == Backend::PgBouncer);
#else
    return {"", "this build has no PostgreSQL test server"};
#endif
}

namespace {

// The rows of sql on an SQLite file, each column as text.
std::vector<std::vector<std::string>> sqliteRows(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + path);
    std::vector<std::vector<std::string>> rows;
    char* message = nullptr;
    const int rc = sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int n, char** values, char**) {
            auto& all = *static_cast<std::vector<std::vector<std::string>>*>(out);
            all.emplace_back();
            for (int i = 0; i < n; ++i)
                all.back().emplace_back(values[i] ? values[i] : "");
            return 0;
        },
        &rows, &message);
    const std::string why = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(sql + ": " + why);
    return rows;
}

} // namespace

std::string withoutTimes(const std::string& text)
{
    static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    return std::regex_replace(text, time, "{time}");
}

void execOnLedger(const std::string& location, const std::string& sql)
{
#if IDPLATE_TEST_POSTGRES
    if (location.starts_with("postgresql://")) {
        PostgresSession(location).query(sql);
        return;
    }
#endif
    sqliteRows(location, sql);
}

std::string queryLedger(const std::string& location, const std::string& sql)
{
#if IDPLATE_TEST_POSTGRES
    if (location.starts_with("postgresql://"))
        return PostgresSession(location).value(sql);
#endif
    const auto rows = sqliteRows(location, sql);
    return rows.empty() || rows.front().empty() ? "" : rows.front().front();
}

const std::vector<ReusedRow>& reusedRows()
{
    static const std::vector<ReusedRow> rows = {
        {"an address given twice",
         "INSERT INTO macs (mac, serial, idx) SELECT mac, (SELECT serial FROM boards ORDER BY "
         "counter DESC LIMIT 1), 9 FROM macs WHERE idx = 0 AND serial = (SELECT serial FROM "
         "boards ORDER BY counter LIMIT 1)",
         "macs", "mac"},
        {"a counter given twice",
         "INSERT INTO boards (serial, counter, variant, state, station, allocated, updated, "
         "board_date, pool, template_name, template_sha256) SELECT 'another', counter, variant, "
         "state, station, allocated, updated, board_date, pool, template_name, template_sha256 "
         "FROM boards ORDER BY counter LIMIT 1",
         "boards", "counter"},
        // A station that lost its connection as it committed finds its
        // allocation by this id: two boards with one would make it take
        // another's.
        {"an allocation id given twice",
         "INSERT INTO boards (serial, counter, variant, state, station, allocated, updated, "
         "board_date, pool, template_name, template_sha256, allocation) SELECT 'another', "
         "(SELECT MAX(counter) + 1 FROM boards), variant, state, station, allocated, updated, "
         "board_date, pool, template_name, template_sha256, allocation FROM boards ORDER BY "
         "counter LIMIT 1",
         "boards", "allocation"},
    };
    return rows;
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

pid_t startFactory(const std::vector<std::string>& args, const std::string& outPath,
                   const std::string& errPath, const std::string& inPath, const Environment& env)
{
    std::vector<std::string> argv = targetCommand(stagedCopy(factoryBinary()));
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cArgs;
    for (std::string& arg : argv)
        cArgs.push_back(arg.data());
    cArgs.push_back(nullptr);
    std::vector<std::string> variables = {std::string("PATH=") +
                                          (std::getenv("PATH") ? std::getenv("PATH") : "")};
    for (const auto& [name, value] : env)
        variables.push_back(name + "=" + value);
    std::vector<char*> cEnv;
    for (std::string& variable : variables)
        cEnv.push_back(variable.data());
    cEnv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, cArgs[0], &actions, nullptr, cArgs.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

StationProcess::StationProcess(const std::vector<std::string>& args, const TempDir& dir,
                               const std::string& name, const Environment& env)
        : out_(dir.path() + "/" + name + ".out"), err_(dir.path() + "/" + name + ".err")
{
    const std::string fifo = dir.path() + "/" + name + ".in";
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make " + fifo);
    // Open for reading and writing here, so that neither this open nor the
    // station's waits for the other end.
    input_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (input_ < 0)
        throw std::runtime_error("cannot open " + fifo);
    std::vector<std::string> all = {"station"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = startFactory(all, out_, err_, fifo, env);
}

StationProcess::~StationProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_);
    }
    if (input_ >= 0)
        ::close(input_);
}

bool StationProcess::feed(const std::string& line)
{
    const std::string text = line + "\n";
    return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string StationProcess::nextLine()
{
    for (int tries = 0; tries < 1200; ++tries) {
        const std::string all = readFile(out_);
        if (const auto end = all.find('\n', read_); end != std::string::npos) {
            std::string line = all.substr(read_, end + 1 - read_);
            read_ = end + 1;
            return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

bool StationProcess::up() const
{
    for (int tries = 0; tries < 1200 && readFile(out_).empty(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !readFile(out_).empty();
}

void StationProcess::endInput()
{
    if (input_ >= 0)
        ::close(std::exchange(input_, -1));
}

int StationProcess::wait()
{
    return waitFor(std::exchange(pid_, -1));
}

int StationProcess::finish()
{
    endInput();
    return wait();
}

std::string StationProcess::errors() const
{
    return readFile(err_);
}

} // namespace testing_support
