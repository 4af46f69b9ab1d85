// The tests' PostgreSQL server itself: run as an unprivileged user,
// reachable on its Unix socket and nowhere else, a fresh database per test,
// and gone without a trace when it is stopped or its owner dies.
#include "fileio.h"
#include "postgres_server.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

std::string readText(const std::string& path)
{
    auto file = File::openRead(path);
    if (!file)
        return {};
    auto text = file.value().readAtMost(1 << 20);
    return text ? text.value() : std::string();
}

// The server's postmaster, from the first line of its postmaster.pid.
pid_t postmasterPid(const std::string& dir)
{
    const std::string text = readText(dir + "/data/postmaster.pid");
    return static_cast<pid_t>(std::atoi(text.c_str()));
}

bool alive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The inodes of the sockets process pid has open.
std::set<std::string> socketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir)
        return inodes;
    while (const dirent* entry = ::readdir(dir)) {
        char target[256];
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string text(target, static_cast<size_t>(n));
        if (text.rfind("socket:[", 0) == 0)
            inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
    return inodes;
}

// The inode column of /proc/net/tcp, tcp6, unix...: the 10th of tcp's
// lines, the 7th of unix's.
std::set<std::string> inodesIn(const std::string& table, std::size_t column)
{
    std::set<std::string> inodes;
    const std::string text = readText(table);
    std::size_t start = text.find('\n'); // the heading
    while (start != std::string::npos && start + 1 < text.size()) {
        const std::size_t end = text.find('\n', start + 1);
        const std::string line = text.substr(start + 1, end - start - 1);
        std::size_t field = 0, pos = 0;
        while (pos < line.size()) {
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string::npos)
                break;
            const std::size_t stop = line.find(' ', pos);
            if (field++ == column) {
                inodes.insert(line.substr(pos, stop - pos));
                break;
            }
            pos = stop;
        }
        start = end;
    }
    return inodes;
}

std::string stateValue(const std::string& state, const std::string& key)
{
    const auto at = state.find(key + "=");
    if (at == std::string::npos || (at > 0 && state[at - 1] != '\n'))
        return {};
    const auto from = at + key.size() + 1;
    return state.substr(from, state.find('\n', from) - from);
}

// A state file of the test's own for a server it starts itself.
std::string tempStatePath()
{
    char name[] = "/tmp/idplate-pg-test-state-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::unlink(name);
    return name;
}

// Waits (up to a minute: the watcher polls once a second, the server shuts
// down in a few) until the server in dir has stopped and its directory is
// gone.
bool gone(const std::string& dir, pid_t postmaster)
{
    for (int i = 0; i < 600; ++i) {
        if (!alive(postmaster) && !exists(dir))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The PgBouncer beside the server, from its pid file.
pid_t pgbouncerPid(const std::string& dir)
{
    return static_cast<pid_t>(std::atoi(readText(dir + "/pgbouncer.pid").c_str()));
}

// The server and PgBouncer each: run as the unprivileged user, listening
// on their Unix socket in the server's directory and on nothing else.
TEST(PostgresServer, RunsUnprivilegedOnItsUnixSocketOnly)
{
    std::string reason;
    const auto dir = postgresSocketDir(reason);
    if (!dir)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    const auto port = pgbouncerPort(reason);
    if (!port)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);

    struct stat st;
    ASSERT_EQ(::stat((*dir + "/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Under /tmp, with a name short enough for sun_path (108 bytes).
    EXPECT_EQ(dir->rfind("/tmp/idplate-pg-", 0), 0u);
    PostgresSession admin(postgresAdminUri("postgres"));
    EXPECT_EQ(admin.value("SHOW listen_addresses"), "");
    // PgBouncer's console: its settings as a floor's are.
    PostgresSession console(postgresAdminUri("pgbouncer") + "&port=" + *port);
    std::map<std::string, std::string> config;
    for (const auto& row : console.query("SHOW CONFIG"))
        config[row.at(0)] = row.at(1);
    EXPECT_EQ(config["pool_mode"], "transaction");
    EXPECT_EQ(config["listen_addr"], "");
    EXPECT_EQ(config["unix_socket_dir"], *dir);

    const struct {
        std::string name;
        pid_t pid;
        std::string socket;
    } processes[] = {
        {"postmaster", postmasterPid(*dir), *dir + "/.s.PGSQL.5432"},
        {"pgbouncer", pgbouncerPid(*dir), *dir + "/.s.PGSQL." + *port},
    };
    const uid_t expectedUid = ::geteuid() == 0 ? 65534 : ::geteuid();
    const std::string unixTable = readText("/proc/net/unix");
    for (const auto& process : processes) {
        SCOPED_TRACE(process.name);
        ASSERT_EQ(::stat(process.socket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        ASSERT_TRUE(alive(process.pid));
        const std::string status = readText("/proc/" + std::to_string(process.pid) + "/status");
        EXPECT_NE(status.find("\nUid:\t" + std::to_string(expectedUid) + "\t"), std::string::npos)
            << status;

        // Every socket the process holds is a Unix one: its listening
        // socket is in /proc/net/unix under the socket's path, and none is
        // a TCP socket of either family.
        const auto held = socketInodes(process.pid);
        ASSERT_FALSE(held.empty());
        bool listening = false;
        for (const auto& inode : inodesIn("/proc/net/unix", 6))
            listening |= held.count(inode) > 0;
        EXPECT_TRUE(listening);
        EXPECT_NE(unixTable.find(process.socket), std::string::npos);
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
            for (const auto& inode : inodesIn(table, 9))
                EXPECT_EQ(held.count(inode), 0u) << "TCP socket " << inode << " in " << table;
    }
}

TEST(PostgresServer, GivesEachTestAFreshDatabaseOwnedByAnOrdinaryRole)
{
    std::string reason;
    const auto first = createPostgresDatabase(reason);
    if (!first)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    const auto second = createPostgresDatabase(reason);
    ASSERT_TRUE(second);
    EXPECT_NE(first->name, second->name);
    EXPECT_EQ(first->uri, "postgresql://station@/" + first->name + "?host=" + first->socketDir);

    PostgresSession a(first->uri);
    EXPECT_EQ(a.value("SELECT current_user || ' ' || current_database()"),
              "station " + first->name);
    EXPECT_EQ(a.value("SELECT rolsuper FROM pg_roles WHERE rolname = current_user"), "f");
    const std::string userTables =
        "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')";
    EXPECT_EQ(a.value(userTables), "0");
    a.query("CREATE TABLE t (x INTEGER)");
    EXPECT_EQ(a.value(userTables), "1");

    PostgresSession b(second->uri);
    EXPECT_EQ(b.value(userTables), "0");

    // The same database through PgBouncer, one transaction at a time: what
    // a transaction commits is there, and nothing of a session outlives
    // its transaction.
    const auto pooled = viaPgBouncer(*first, reason);
    if (!pooled)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    EXPECT_EQ(*pooled, first->uri + "&port=" + pooled->substr(pooled->rfind('=') + 1));
    PostgresSession c(*pooled);
    EXPECT_EQ(c.value("SELECT current_user || ' ' || current_database()"),
              "station " + first->name);
    EXPECT_EQ(c.value(userTables), "1");
}

TEST(PostgresServer, PasswordRolesMustGiveTheirPassword)
{
    std::string reason;
    const auto db = createPostgresDatabase(reason, "s3cret 'x'");
    if (!db)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    const auto pooled = viaPgBouncer(*db, reason);
    if (!pooled)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    const std::string base = "/" + db->name + "?host=" + db->socketDir;
    const std::string pooledBase = "/" + db->name + pooled->substr(pooled->find('?'));
    struct Case {
        std::string uri;
        std::string expectedError; // empty: connects
    };
    // PgBouncer checks the password itself, against the server's secret,
    // and says less about a wrong one.
    const Case cases[] = {
        {"postgresql://" + db->owner + ":s3cret%20%27x%27@" + base, ""},
        {"postgresql://" + db->owner + ":wrong@" + base,
         "password authentication failed for user \"" + db->owner + "\""},
        {"postgresql://" + db->owner + "@" + base, "no password supplied"},
        {"postgresql://" + db->owner + ":s3cret%20%27x%27@" + pooledBase, ""},
        {"postgresql://" + db->owner + ":wrong@" + pooledBase, "SASL authentication failed"},
        {"postgresql://" + db->owner + "@" + pooledBase, "no password supplied"},
    };
    // No password file to fall back on.
    ::setenv("PGPASSFILE", "/nonexistent", 1);
    for (const auto& c : cases) {
        PGconn* conn = PQconnectdb(c.uri.c_str());
        const std::string error = PQerrorMessage(conn);
        if (c.expectedError.empty()) {
            EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << c.uri << ": " << error;
            PGresult* user = PQexec(conn, "SELECT current_user");
            EXPECT_EQ(std::string(PQgetvalue(user, 0, 0)), db->owner) << c.uri;
            PQclear(user);
        } else {
            EXPECT_NE(error.find(c.expectedError), std::string::npos) << c.uri << ": " << error;
        }
        PQfinish(conn);
    }
    ::unsetenv("PGPASSFILE");
    // Neither the server nor PgBouncer writes the password anywhere.
    for (const char* log : {"/server.log", "/pgbouncer.log", "/pgbouncer.ini"})
        EXPECT_EQ(readText(db->socketDir + log).find("s3cret"), std::string::npos) << log;
}

TEST(PostgresServerScript, StopsTheServerAndLeavesNothing)
{
    const std::string state = tempStatePath();
    const auto start = runProgram({"sh", postgresServerScript(), "start", state}, {});
    if (start.status == 0 && !stateValue(readText(state), "skip").empty())
        IDPLATE_SKIP_WITHOUT_POSTGRES(stateValue(readText(state), "skip"));
    ASSERT_EQ(start.status, 0) << start.err;
    const std::string text = readText(state);
    const std::string dir = stateValue(text, "dir");
    ASSERT_FALSE(dir.empty()) << text;
    const std::string port = stateValue(text, "pgbouncer_port");
    if (port.empty())
        IDPLATE_SKIP_WITHOUT_POSTGRES(stateValue(text, "pgbouncer_skip"));
    EXPECT_EQ(stateValue(text, "uri"), "postgresql://postgres@/postgres?host=" + dir);
    EXPECT_EQ(stateValue(text, "pgbouncer_uri"),
              "postgresql://postgres@/postgres?host=" + dir + "&port=" + port);
    for (const char* key : {"uri", "pgbouncer_uri"}) {
        PostgresSession session(stateValue(text, key));
        EXPECT_EQ(session.value("SELECT 1"), "1") << key;
    }
    // A database for a benchmark's row, directly and through PgBouncer, and
    // a name that is no plain one.
    const struct {
        std::vector<std::string> extra;
        std::string name;
        std::string uri;
    } databases[] = {
        {{}, "row_1", "postgresql://station@/row_1?host=" + dir},
        {{"--pgbouncer"}, "row_2", "postgresql://station@/row_2?host=" + dir + "&port=" + port},
    };
    for (const auto& db : databases) {
        std::vector<std::string> argv = {"sh", postgresServerScript(), "createdb", state, db.name};
        argv.insert(argv.end(), db.extra.begin(), db.extra.end());
        const auto created = runProgram(argv, {});
        EXPECT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(created.out, db.uri + "\n");
        PostgresSession session(db.uri);
        EXPECT_EQ(session.value("SELECT current_user || ' ' || current_database()"),
                  "station " + db.name);
    }
    const auto refused =
        runProgram({"sh", postgresServerScript(), "createdb", state, "x\"; DROP"}, {});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "postgres-server: database name x\"; DROP: only a-z, 0-9 and _\n");

    const pid_t pid = postmasterPid(dir);
    ASSERT_TRUE(alive(pid));
    const pid_t pooler = pgbouncerPid(dir);
    ASSERT_TRUE(alive(pooler));

    const auto stop = runProgram({"sh", postgresServerScript(), "stop", state}, {});
    EXPECT_EQ(stop.status, 0) << stop.err;
    // stop waits for the server: everything is gone when it returns.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(pooler));
    EXPECT_FALSE(exists(dir));
    EXPECT_FALSE(exists(state));
    // A second stop finds nothing to do.
    EXPECT_EQ(runProgram({"sh", postgresServerScript(), "stop", state}, {}).status, 0);
}

TEST(PostgresServerScript, StopsTheServerWhenItsOwnerIsKilled)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string state = tempStatePath();
    const auto start = runProgram(
        {"sh", postgresServerScript(), "start", state, "--watch", std::to_string(child)}, {});
    const std::string text = readText(state);
    if (start.status == 0 && !stateValue(text, "skip").empty()) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        IDPLATE_SKIP_WITHOUT_POSTGRES(stateValue(text, "skip"));
    }
    ASSERT_EQ(start.status, 0) << start.err;
    const std::string dir = stateValue(text, "dir");
    const pid_t pid = postmasterPid(dir);
    ASSERT_TRUE(alive(pid));
    const pid_t pooler = pgbouncerPid(dir);
    EXPECT_TRUE(stateValue(text, "pgbouncer_port").empty() || alive(pooler));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(gone(dir, pid)) << dir;
    EXPECT_FALSE(alive(pooler));
    EXPECT_FALSE(exists(state));
}

TEST(PostgresServerScript, WithoutPostgresSkipsOrFailsWhereRequired)
{
    struct Case {
        std::vector<std::string> env;
        int status;
        std::string expectedErr;
        bool stateWritten;
    };
    const std::string reason =
        "no PostgreSQL server installed (initdb not found under "
        "/usr/lib/postgresql/*/bin; Debian package postgresql)";
    const Case cases[] = {
        {{}, 0, "postgres-server: " + reason + "; the PostgreSQL tests are skipped\n", true},
        {{"IDPLATE_POSTGRES_REQUIRED=1"}, 1, "postgres-server: " + reason + "\n", false},
        {{"CI=1"}, 1, "postgres-server: " + reason + "\n", false},
    };
    for (const auto& c : cases) {
        const std::string state = tempStatePath();
        std::vector<std::string> argv = {
            "env", "-u", "CI", "-u", "IDPLATE_POSTGRES_REQUIRED", "IDPLATE_PG_BINDIR=/nonexistent"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {"sh", postgresServerScript(), "start", state});
        const auto run = runProgram(argv, {});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.expectedErr);
        EXPECT_EQ(readText(state), c.stateWritten ? "skip=" + reason + "\n" : "");
        ::unlink(state.c_str());
    }
}

// A server without PgBouncer runs all the same where PgBouncer is not
// required, and says why it is missing; where it is required, no server
// starts.
TEST(PostgresServerScript, WithoutPgBouncerSkipsItOrFailsWhereRequired)
{
    const std::string reason =
        "no PgBouncer installed (/nonexistent/pgbouncer not found; Debian package pgbouncer)";
    struct Case {
        std::vector<std::string> env;
        int status;
        std::string expectedErr;
    };
    const Case cases[] = {
        {{}, 0, "postgres-server: " + reason + "; the PgBouncer tests are skipped\n"},
        {{"IDPLATE_POSTGRES_REQUIRED=1"}, 1, "postgres-server: " + reason + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string state = tempStatePath();
        std::vector<std::string> argv = {"env",
                                         "-u",
                                         "CI",
                                         "-u",
                                         "IDPLATE_POSTGRES_REQUIRED",
                                         "IDPLATE_PGBOUNCER=/nonexistent/pgbouncer"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {"sh", postgresServerScript(), "start", state});
        const auto run = runProgram(argv, {});
        const std::string text = readText(state);
        if (c.status == 0 && !stateValue(text, "skip").empty())
            IDPLATE_SKIP_WITHOUT_POSTGRES(stateValue(text, "skip"));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.expectedErr);
        if (c.status == 0) {
            EXPECT_EQ(stateValue(text, "pgbouncer_skip"), reason);
            EXPECT_EQ(stateValue(text, "pgbouncer_port"), "");
            PostgresSession session(stateValue(text, "uri"));
            EXPECT_EQ(session.value("SELECT 1"), "1");
            const auto pooled = runProgram(
                {"sh", postgresServerScript(), "createdb", state, "x", "--pgbouncer"}, {});
            EXPECT_EQ(pooled.status, 1);
            EXPECT_EQ(pooled.err,
                      "postgres-server: no PgBouncer beside the server in " + state + "\n");
        } else {
            EXPECT_EQ(text, "");
        }
        EXPECT_EQ(runProgram({"sh", postgresServerScript(), "stop", state}, {}).status, 0);
    }
}

} // namespace
