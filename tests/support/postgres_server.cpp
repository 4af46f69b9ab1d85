/*
 * Finds or starts the PostgreSQL server the tests share, and creates databases and roles on it
 * that are dropped at exit. server() settles once per process which server that is: the one in a
 * state file, else one started here through the script. createPostgresDatabase works over one
 * cached superuser connection and records what it made in created(), which dropCreated goes
 * through at exit. Exit handlers run in reverse order of registration, so these drops come before
 * stopOwnServer. A missing server comes back as a reason; a failure on a server that should work
 * ends in die().
 */
#include "postgres_server.h"

#include "fileio.h"
#include "runner.h"

#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#ifndef IDPLATE_POSTGRES_SERVER_SCRIPT
#error "IDPLATE_POSTGRES_SERVER_SCRIPT must name scripts/postgres-server.sh"
#endif
#ifndef IDPLATE_POSTGRES_STATE
#error "IDPLATE_POSTGRES_STATE must name the state file of the CTest fixture's server"
#endif

namespace testing_support {

namespace {

// std::abort runs no exit handlers, so neither dropCreated nor stopOwnServer follows; a server
// started here is then left to the script's watcher.
[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "postgres test support: %s\n", message.c_str());
    std::abort();
}

// The server this process uses: its socket directory, or why there is
// none; and its PgBouncer's port, or why there is none.
struct Server {
    std::string dir;
    std::string skip;
    std::string pgbouncerPort;
    std::string pgbouncerSkip;
};

// key=value lines, as scripts/postgres-server.sh writes them.
std::string stateValue(std::string_view state, std::string_view key)
{
    while (!state.empty()) {
        const auto end = state.find('\n');
        const std::string_view line = state.substr(0, end);
        // The '=' must follow the key directly: for "dir", the line "dir=/tmp/x" gives "/tmp/x",
        // while "directory=/x" is passed over because its fourth character is 'e'. The size test
        // comes first so that the index stays inside the line.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        if (end == std::string_view::npos)
            break;
        state.remove_prefix(end + 1);
    }
    // A missing key and an empty value look the same to the callers, who only ask whether the text
    // is empty.
    return {};
}

std::optional<Server> readState(const std::string& path)
{
    auto file = File::openRead(path);
    if (!file)
        return std::nullopt;
    const auto state = file.value().readAtMost(4096);
    if (!state)
        die(state.error().message());
    Server server{stateValue(state.value(), "dir"), stateValue(state.value(), "skip"),
                  stateValue(state.value(), "pgbouncer_port"),
                  stateValue(state.value(), "pgbouncer_skip")};
    struct stat st;
    // A recorded skip is an answer too, so no second start is tried after it. A recorded directory
    // counts only while it still exists.
    if (!server.skip.empty() || (!server.dir.empty() && ::stat(server.dir.c_str(), &st) == 0))
        return server;
    return std::nullopt; // left by a run that is over
}

// Only the process that started the server cleans up: a forked child
// that exits must not take it with it.
pid_t serverOwner = 0;
// The state file of the server started here, kept at namespace scope because an exit handler takes
// no arguments.
std::string ownState;

void stopOwnServer()
{
    if (::getpid() == serverOwner)
        runProgram({"sh", postgresServerScript(), "stop", ownState}, {});
}

// A server for this process alone, when no fixture started one.
Server startOwnServer()
{
    char name[] = "/tmp/idplate-pg-state-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        die("mkstemp failed");
    ::close(fd);
    ownState = name;
    serverOwner = ::getpid();
    const RunResult run = runProgram({"sh", postgresServerScript(), "start", ownState, "--watch",
                                      std::to_string(serverOwner), "--fast"},
                                     {});
    std::fputs(run.err.c_str(), stderr);
    if (run.status != 0)
        die("scripts/postgres-server.sh start failed with status " + std::to_string(run.status));
    std::atexit(stopOwnServer);
    auto server = readState(ownState);
    if (!server)
        die("scripts/postgres-server.sh wrote no state to " + ownState);
    return *server;
}

const Server& server()
{
    static const Server found = [] {
        const char* env = std::getenv("IDPLATE_POSTGRES_STATE");
        // The environment variable goes before the path built in, and an empty one counts as
        // unset.
        if (auto server = readState(env && *env ? env : IDPLATE_POSTGRES_STATE))
            return *server;
        return startOwnServer();
    }();
    return found;
}

struct PGresultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

PGconn* connectOrDie(const std::string& uri)
{
    // libpq gives a connection object even when connecting fails, so the failed one needs PQfinish
    // too. On success the caller owns the connection.
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the text along with the connection.
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        die("cannot connect to " + uri + ": " + message);
    }
    return conn;
}

ResultPtr execOrDie(PGconn* conn, const std::string& sql)
{
    // PQexec may return null, for instance when memory runs out; PQresultStatus reports that as a
    // fatal error, so the one check below covers it. With several statements in sql, the result is
    // that of the last one run.
    ResultPtr result(PQexec(conn, sql.c_str()));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        die(sql + ": " + PQerrorMessage(conn));
    return result;
}

// What this process created on the server, removed when it exits (by the
// process that created it, not a forked child).
struct Created {
    pid_t creator = 0;
    PGconn* admin = nullptr;
    std::vector<std::string> databases;
    std::vector<std::string> roles;
};

Created& created()
{
    static Created state;
    return state;
}

void dropCreated()
{
    Created& state = created();
    // A forked child shares the connection's socket, so even PQfinish there would end the
    // creator's session.
    if (::getpid() != state.creator)
        return;
    // Databases go before roles, as PostgreSQL refuses to drop a role that still owns one. FORCE
    // ends sessions a test left open, and a drop that fails does not keep the next from being
    // tried.
    for (const auto& name : state.databases)
        PQclear(
            PQexec(state.admin, ("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)").c_str()));
    for (const auto& name : state.roles)
        PQclear(PQexec(state.admin, ("DROP ROLE IF EXISTS \"" + name + "\"").c_str()));
    PQfinish(state.admin);
    state.admin = nullptr;
}

PGconn* admin()
{
    Created& state = created();
    if (!state.admin) {
        // Connected to the database postgres, since a session cannot drop the database it is in.
        state.admin = connectOrDie(postgresAdminUri("postgres"));
        state.creator = ::getpid();
        // created() has built its static object before this registration, so the object is
        // destroyed only after dropCreated has run.
        std::atexit(dropCreated);
    }
    return state.admin;
}

// A name no other test of this run uses: the process, a count, and a
// random part, as process numbers come round again in a long run.
std::string uniqueName()
{
    static unsigned count = 0;
    static std::mt19937 random{std::random_device{}()};
    char name[64];
    // Process 4242, first call, random part 0xab: "t4242_1_0000ab". The longest result has 29
    // characters, well inside the buffer and PostgreSQL's limit of 63 bytes for a name.
    std::snprintf(name, sizeof name, "t%d_%u_%06x", static_cast<int>(::getpid()), ++count,
                  static_cast<unsigned>(random() & 0xffffff));
    return name;
}

} // namespace

const std::string& postgresServerScript()
{
    static const std::string path = IDPLATE_POSTGRES_SERVER_SCRIPT;
    return path;
}

bool postgresRequired()
{
    // Any text that is not empty counts: CI=0 requires the server just as CI=1 does.
    for (const char* name : {"CI", "IDPLATE_POSTGRES_REQUIRED"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

std::optional<std::string> postgresSocketDir(std::string& reason)
{
    const Server& found = server();
    // readState accepts a state without a directory only when it has a skip text, so reason is not
    // empty here.
    if (found.dir.empty()) {
        reason = found.skip;
        return std::nullopt;
    }
    return found.dir;
}

std::string postgresAdminUri(const std::string& database)
{
    // The host part is left empty and the socket directory goes into the query, where libpq takes
    // a value starting with a slash as a directory. Without a server that directory is empty, so
    // postgresSocketDir must be asked first.
    return "postgresql://postgres@/" + database + "?host=" + server().dir;
}

std::optional<PostgresDatabase> createPostgresDatabase(std::string& reason,
                                                       std::string_view password)
{
    const auto dir = postgresSocketDir(reason);
    if (!dir)
        return std::nullopt;
    PGconn* conn = admin();
    PostgresDatabase db;
    db.name = uniqueName();
    db.socketDir = *dir;
    db.owner = "station";
    if (!password.empty()) {
        // The role takes the database's name and is thereby just as unique.
        db.owner = db.name;
        // The literal comes back with its quotes, so none are added in the statement below, and it
        // must be freed with PQfreemem.
        char* literal = PQescapeLiteral(conn, password.data(), password.size());
        if (!literal)
            die(PQerrorMessage(conn));
        const std::string sql =
            "CREATE ROLE \"" + db.owner + "\" LOGIN PASSWORD " + literal + " IN ROLE password_auth";
        PQfreemem(literal);
        execOrDie(conn, sql);
        created().roles.push_back(db.owner);
    }
    // FILE_COPY: with fsync off, copying the template's files is quicker
    // than writing them through the WAL.
    execOrDie(conn,
              "CREATE DATABASE \"" + db.name + "\" OWNER \"" + db.owner + "\" STRATEGY FILE_COPY");
    created().databases.push_back(db.name);
    db.uri = "postgresql://" + db.owner + "@/" + db.name + "?host=" + db.socketDir;
    return db;
}

std::optional<std::string> freshPostgresDatabase(std::string& reason)
{
    if (auto db = createPostgresDatabase(reason))
        return db->uri;
    return std::nullopt;
}

std::optional<std::string> pgbouncerPort(std::string& reason)
{
    const Server& found = server();
    if (found.pgbouncerPort.empty()) {
        // With a server but no PgBouncer the second reason is set; with no server at all it may be
        // empty, and the server's own reason takes its place.
        reason = found.pgbouncerSkip.empty() ? found.skip : found.pgbouncerSkip;
        return std::nullopt;
    }
    return found.pgbouncerPort;
}

std::optional<std::string> viaPgBouncer(const PostgresDatabase& db, std::string& reason)
{
    // The parameter can simply be appended, because db.uri already has a query part with the host.
    if (auto port = pgbouncerPort(reason))
        return db.uri + "&port=" + *port;
    return std::nullopt;
}

OwnPostgresServer::OwnPostgresServer()
{
    // A directory here, where startOwnServer hands the script a file; the state is then read from
    // a fixed name inside it.
    char state[] = "/tmp/idplate-pg-own-XXXXXX";
    if (!::mkdtemp(state))
        die("mkdtemp failed");
    state_ = state;
    const RunResult start = runProgram({"sh", postgresServerScript(), "start", state_}, {});
    const auto written = readState(state_ + "/postgres-server.state");
    if (start.status != 0 || !written || written->dir.empty()) {
        // The script may have failed before it wrote a state, so written is tested before its skip
        // text is used.
        reason_ = written && !written->skip.empty()
                      ? written->skip
                      : "no server of the test's own: status " + std::to_string(start.status) +
                            ": " + start.err;
        return;
    }
    dir_ = written->dir;
    pgbouncerSkip_ = written->pgbouncerPort.empty() ? written->pgbouncerSkip : "";
}

OwnPostgresServer::~OwnPostgresServer()
{
    // Run even when the start failed, since the directory exists in either case. rmdir removes
    // only an empty directory and so relies on the script having emptied it.
    runProgram({"sh", postgresServerScript(), "stop", state_}, {});
    ::rmdir(state_.c_str());
}

std::string OwnPostgresServer::adminUri(const std::string& database) const
{
    return "postgresql://postgres@/" + database + "?host=" + dir_;
}

std::string OwnPostgresServer::createDatabase(const std::string& name, bool throughPgBouncer) const
{
    std::vector<std::string> argv = {"sh", postgresServerScript(), "createdb", state_, name};
    if (throughPgBouncer)
        argv.push_back("--pgbouncer");
    const RunResult created = runProgram(argv, {});
    // The URI is the script's output without its final newline; output that does not end in one
    // counts as a failure.
    if (created.status != 0 || created.out.empty() || created.out.back() != '\n')
        die("createdb " + name + " failed with status " + std::to_string(created.status) + ": " +
            created.err);
    return created.out.substr(0, created.out.size() - 1);
}

RunResult OwnPostgresServer::crash() const
{
    return runProgram({"sh", postgresServerScript(), "crash", state_}, {});
}

PostgresSession::PostgresSession(const std::string& uri) : conn_(connectOrDie(uri)) {}

PostgresSession::~PostgresSession()
{
    // Closing the session also rolls back a transaction still open and releases its locks.
    PQfinish(conn_);
}

std::vector<std::vector<std::string>> PostgresSession::query(const std::string& sql)
{
    const ResultPtr result = execOrDie(conn_, sql);
    std::vector<std::vector<std::string>> rows;
    // A statement that returns no rows, such as an INSERT, gives zero tuples and so an empty list.
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        auto& columns = rows.emplace_back();
        for (int column = 0; column < PQnfields(result.get()); ++column)
            columns.emplace_back(PQgetvalue(result.get(), row, column));
    }
    return rows;
}

std::string PostgresSession::value(const std::string& sql)
{
    const auto rows = query(sql);
    // No row at all ends the process, while a NULL in the first column is returned as "".
    if (rows.empty() || rows[0].empty())
        die(sql + ": no value");
    return rows[0][0];
}

} // namespace testing_support
