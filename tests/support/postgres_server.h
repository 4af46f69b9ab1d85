// The tests' PostgreSQL server, started by scripts/postgres-server.sh:
// initdb in a directory of its own under /tmp, run as an unprivileged user,
// listening only on a Unix socket there, with a PgBouncer in transaction
// pooling mode beside it on a socket of its own. Under CTest the fixture
// postgres_server starts one for the whole run and stops it at the end; a
// test executable run by hand starts one of its own on first use, stopped
// when the process exits (or, if it is killed, by the script's watcher).
//
// Each test gets a database of its own, dropped when the process exits.
#pragma once

#include "runner.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn; // libpq's PGconn

namespace testing_support {

struct PostgresDatabase {
    std::string uri;       // postgresql://OWNER@/NAME?host=DIR, without a password
    std::string name;      // the database
    std::string owner;     // the role that owns it (no superuser) and that uri logs in as
    std::string socketDir; // the server's socket directory
};

// A fresh, empty database owned by a role that is no superuser: the shared
// role "station", or with a password, a role of its own that must log in
// with it (SCRAM). Without a server: nothing, and why in reason. A server
// that cannot create one ends the process: no test can use it.
std::optional<PostgresDatabase> createPostgresDatabase(std::string& reason,
                                                       std::string_view password = {});

// The same, only the URI: a ledger location for the tests.
std::optional<std::string> freshPostgresDatabase(std::string& reason);

// db through the PgBouncer beside the server: its URI with PgBouncer's
// port, postgresql://OWNER@/NAME?host=DIR&port=PORT. Nothing, and why in
// reason, where there is no PgBouncer.
std::optional<std::string> viaPgBouncer(const PostgresDatabase& db, std::string& reason);
// That port (its socket is DIR/.s.PGSQL.PORT), or nothing and why.
std::optional<std::string> pgbouncerPort(std::string& reason);

// For the factory's ledger tests (tests/support/ledgers.h): the URI of a
// fresh database as a ledger location, directly or through PgBouncer, or
// the reason to skip, recorded as a failure of the test where PostgreSQL
// is required.
struct FreshLedger;
FreshLedger freshPostgresLedger(bool throughPgBouncer);

// Whether a missing server fails the tests instead of skipping them: in CI
// (CI set) or with IDPLATE_POSTGRES_REQUIRED set.
bool postgresRequired();

// scripts/postgres-server.sh, which starts and stops the servers.
const std::string& postgresServerScript();

// The test server's socket directory and its superuser's URI for
// database, or nothing (and why) without a server.
std::optional<std::string> postgresSocketDir(std::string& reason);
std::string postgresAdminUri(const std::string& database);

// A server of the test's own (scripts/postgres-server.sh start), with
// PostgreSQL's durability settings, for what must not happen to the shared
// one: crashes and restarts. Stopped, and its directory removed, when it
// goes out of scope; by the script's watcher if the test is killed.
class OwnPostgresServer {
public:
    OwnPostgresServer();
    ~OwnPostgresServer();
    OwnPostgresServer(const OwnPostgresServer&) = delete;
    OwnPostgresServer& operator=(const OwnPostgresServer&) = delete;

    // Whether it runs; if not, why (no PostgreSQL here, or it failed).
    bool running() const { return !dir_.empty(); }
    const std::string& reason() const { return reason_; }
    // Whether its PgBouncer runs; if not, why.
    bool pgbouncer() const { return pgbouncerSkip_.empty(); }
    const std::string& pgbouncerReason() const { return pgbouncerSkip_; }

    const std::string& dir() const { return dir_; }
    // The superuser's URI for database, on the server's own socket.
    std::string adminUri(const std::string& database) const;
    // A new database owned by the role station: its URI, directly or
    // through PgBouncer. Every failure ends the process.
    std::string createDatabase(const std::string& name, bool throughPgBouncer) const;
    // Stops the server as a crash would and starts it again on its data:
    // the script's status and standard error.
    RunResult crash() const;

private:
    std::string state_;
    std::string dir_;
    std::string reason_;
    std::string pgbouncerSkip_;
};

// A connection of the test's own, for what the station must meet: a lock
// held by another client, a schema from a newer release. Every statement
// must succeed, or the process ends with the server's message.
class PostgresSession {
public:
    explicit PostgresSession(const std::string& uri);
    ~PostgresSession();
    PostgresSession(const PostgresSession&) = delete;
    PostgresSession& operator=(const PostgresSession&) = delete;

    // Runs sql (no parameters: the tests' own text); the rows, each a list
    // of the columns' texts ("" for NULL).
    std::vector<std::vector<std::string>> query(const std::string& sql);
    // The first column of the first row.
    std::string value(const std::string& sql);

private:
    ::pg_conn* conn_;
};

} // namespace testing_support

// In a test (or a fixture's SetUp): ends it when there is no server,
// skipped with the reason, or failed where PostgreSQL is required.
#define IDPLATE_SKIP_WITHOUT_POSTGRES(reason)                                                      \
    do {                                                                                           \
        if (::testing_support::postgresRequired())                                                 \
            FAIL() << "PostgreSQL is required here (CI or IDPLATE_POSTGRES_REQUIRED): "            \
                   << (reason);                                                                    \
        GTEST_SKIP() << (reason);                                                                  \
    } while (false)
