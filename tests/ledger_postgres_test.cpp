// The PostgreSQL ledger against a real server: what only a server shared by
// many stations brings (connections that fail, passwords, the password
// and service files, locks held by other clients, inits racing, many
// stations allocating at once), and libpq's messages with the password
// kept out of them. The behaviour both backends share is tested on both by
// the ledger's own tests.
#include "cases.h"
#include "ledger/backend.h"
#include "ledger/ledger.h"
#include "ledger/postgres/location.h"
#include "ledger/postgres/postgres_ledger.h"
#include "ledgers.h"
#include "postgres_server.h"
#include "runner.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

struct ScrubCase {
    std::string name;
    std::string message;
    std::string location;
    std::string expected;
};

class ScrubLocation : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubLocation, KeepsThePasswordOutOfLibpqsMessages)
{
    EXPECT_EQ(scrubLocation(GetParam().message, GetParam().location), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ScrubLocation,
    ::testing::Values(
        ScrubCase{"TheWholeUri",
                  "end of string reached when looking for matching \"]\" in IPv6 host address in "
                  "URI: \"postgresql://u:s3cret@[::1/db\"",
                  "postgresql://u:s3cret@[::1/db",
                  "end of string reached when looking for matching \"]\" in IPv6 host address in "
                  "URI: \"postgresql://u:***@[::1/db\""},
        ScrubCase{"ATokenOfThePassword", "invalid percent-encoded token: \"s3%zzcret\"",
                  "postgresql://u:s3%zzcret@h/db", "invalid percent-encoded token: \"***\""},
        ScrubCase{"APasswordParameter", "invalid percent-encoded token: \"s3%zz\"",
                  "postgresql://h/db?password=s3%zz", "invalid percent-encoded token: \"***\""},
        // What the shown name holds stays: it is shown anyway.
        ScrubCase{"ThePort", "invalid port number: \"99999\"", "postgresql://u:s3cret@h:99999/db",
                  "invalid port number: \"99999\""},
        ScrubCase{"TheSocket",
                  "connection to server on socket \"/run/pg/.s.PGSQL.5432\" failed: No such file "
                  "or directory",
                  "postgresql://u:s3cret@/db?host=/run/pg",
                  "connection to server on socket \"/run/pg/.s.PGSQL.5432\" failed: No such file "
                  "or directory"},
        // Quoted texts that are no part of the location stay as they are;
        // one that is the password is hidden wherever it comes from.
        ScrubCase{"TheServersText", "relation \"ledger\" does not exist",
                  "postgresql://u:s3cret@h/db", "relation \"ledger\" does not exist"},
        ScrubCase{"TheServersTextThatIsThePassword", "relation \"ledger\" does not exist",
                  "postgresql://u:ledger@h/db", "relation \"***\" does not exist"},
        ScrubCase{"AnOpenQuote", "odd \"s3cret", "postgresql://u:s3cret@h/db", "odd \"s3cret"},
        ScrubCase{"NoPassword", "invalid port number: \"x\"", "postgresql://h:x/db",
                  "invalid port number: \"x\""}),
    caseName<ScrubCase>);

// What a failure's SQLSTATE says of the connection: gone for a connection
// exception and for a server shutting down, crashed or starting (which then
// closes it); there for everything a live server reports.
TEST(PostgresLedger, TheServersShutdownStatesAreALostConnection)
{
    for (const char* gone : {"08000", "08003", "08006", "08P01", "57P01", "57P02", "57P03"})
        EXPECT_TRUE(connectionGone(gone)) << gone;
    for (const char* live : {"", "40001", "40P01", "55P03", "57014", "25006", "23505"})
        EXPECT_FALSE(connectionGone(live)) << live;
}

// Locations libpq cannot use, each with the password s3cret somewhere:
// whatever goes wrong, the message shows neither it nor a part of it.
struct HiddenCase {
    std::string name;
    std::string location;
};

class PasswordInMessages : public ::testing::TestWithParam<HiddenCase> {};

TEST(SecretParameters, AreTheOnesLibpqMarks)
{
    const auto& secrets = secretParameters();
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), "password"), secrets.end());
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), "sslpassword"), secrets.end());
    EXPECT_EQ(ledgerDisplayName("postgresql://u@h/db?sslmode=require&sslpassword=p&a=b"),
              "postgresql://u@h/db?sslmode=require&sslpassword=***&a=b");
}

TEST_P(PasswordInMessages, NeverShowsIt)
{
    const auto ledger = openLedger(GetParam().location, {});
    ASSERT_FALSE(ledger);
    const std::string& message = ledger.error().message();
    EXPECT_EQ(message.rfind("ledger postgres", 0), 0u) << message;
    EXPECT_EQ(message.find("s3"), std::string::npos) << message;
    EXPECT_EQ(message.find("cret"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Locations, PasswordInMessages,
    ::testing::Values(
        HiddenCase{"BadPercentEscape", "postgresql://u:s3%zzcret@h/db"},
        HiddenCase{"UnclosedIPv6", "postgresql://u:s3cret@[::1/db"},
        HiddenCase{"BadPort", "postgresql://u:s3cret@h:99999/db"},
        HiddenCase{"UnknownParameter", "postgresql://u:s3cret@/db?bogus=1"},
        HiddenCase{"QuestionMarkInPassword", "postgresql://u:s3?cret@/db?host=/nonexistent"},
        HiddenCase{"HashInPassword", "postgres://u:s3#cret@/db?host=/nonexistent"},
        HiddenCase{"SlashInPassword", "postgresql://u:s3/cret@h/db"},
        HiddenCase{"EscapedParameterName", "postgresql:///db?host=/nonexistent&pass%77ord=s3cret"},
        HiddenCase{"ParameterAfterHash", "postgresql:///db?a=b#c&password=s3cret&host=/x"},
        HiddenCase{"ParameterNameInCapitals", "postgresql:///db?PASSWORD=s3cret"},
        HiddenCase{"BadEscapeInParameter",
                   "postgresql://u@/db?host=/nonexistent&password=s3%zzcret"},
        HiddenCase{"ServerDown", "postgresql://u:s3cret@/db?host=/nonexistent"},
        // Every parameter libpq marks secret, not only the password.
        HiddenCase{"KeyPassphrase", "postgresql://u@/db?host=/nonexistent&sslpassword=s3cret"},
        HiddenCase{"KeyPassphraseAndABadParameter",
                   "postgresql://u@/db?sslpassword=s3cret&sslmode=bogus"}),
    caseName<HiddenCase>);

// Sets an environment variable for the length of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A file of the test's own under /tmp, mode 0600 as libpq wants a password
// file, removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& contents)
    {
        char name[] = "/tmp/idplate-pg-file-XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        ::close(fd);
        path_ = name;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

LedgerSetup setup()
{
    LedgerSetup s;
    s.pattern = parseSerialPattern("SN-####").value();
    s.pools = {parseMacRange("02:00:00:00:00:00-02:00:00:00:ff:ff").value()};
    s.time = "2024-05-17T10:11:12Z";
    return s;
}

AllocationRequest request(std::string variant, std::string station = "station-1")
{
    AllocationRequest r;
    r.variant = std::move(variant);
    r.macCount = macsPerBoard(r.variant);
    r.station = std::move(station);
    r.time = "2024-05-17T10:11:13Z";
    r.date = "17.05.2024";
    r.templateName = "golden.json";
    r.templateText = "{\"common\": {}}";
    r.templateSHA256 = std::string(64, 'a');
    return r;
}

LedgerOptions timeout(std::chrono::milliseconds t)
{
    LedgerOptions options;
    options.lockTimeout = t;
    return options;
}

std::unique_ptr<Ledger> open(const std::string& uri, LedgerOptions options = {})
{
    auto ledger = openLedger(uri, options);
    EXPECT_TRUE(ledger) << ledger.error().message();
    return ledger ? std::move(ledger).value() : nullptr;
}

// A fresh database with the ledger initialised in it, or the test ends.
#define IDPLATE_FRESH_LEDGER(uri)                                                                  \
    std::string uri;                                                                               \
    {                                                                                              \
        std::string reason;                                                                        \
        auto fresh = freshPostgresDatabase(reason);                                                \
        if (!fresh)                                                                                \
            IDPLATE_SKIP_WITHOUT_POSTGRES(reason);                                                 \
        uri = *fresh;                                                                              \
        const auto err = initLedger(uri, setup(), {});                                             \
        ASSERT_FALSE(err) << err->message();                                                       \
    }

TEST(PostgresLedger, ServerDownIsAFaultNamingTheSocket)
{
    char dir[] = "/tmp/idplate-pg-none-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string uri = std::string("postgresql://station:s3cret@/ledger?host=") + dir;
    const auto ledger = openLedger(uri, {});
    ::rmdir(dir);
    ASSERT_FALSE(ledger);
    EXPECT_FALSE(isRefusal(ledger.error()));
    EXPECT_EQ(ledger.error().message(),
              std::string("ledger postgresql://station:***@/ledger?host=") + dir +
                  ": connection to server on socket \"" + dir +
                  "/.s.PGSQL.5432\" failed: No such file or directory");
    const auto init = initLedger(uri, setup(), {});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->message(), ledger.error().message());
}

TEST(PostgresLedger, PasswordsFromTheUriTheFileOrTheServiceFile)
{
    std::string reason;
    const auto db = createPostgresDatabase(reason, "s3cret");
    if (!db)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    const std::string where = "/" + db->name + "?host=" + db->socketDir;
    const ScopedEnv noFile("PGPASSFILE", "/nonexistent");

    // The wrong password: a fault that names the user, never the password.
    const std::string wrong = "postgresql://" + db->owner + ":wrong@" + where;
    const auto refused = openLedger(wrong, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "ledger postgresql://" + db->owner + ":***@" + where +
                  ": connection to server on socket \"" + db->socketDir +
                  "/.s.PGSQL.5432\" failed: FATAL:  password authentication failed for user \"" +
                  db->owner + "\"");
    // No password at all.
    const auto none = openLedger("postgresql://" + db->owner + "@" + where, {});
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("no password supplied"), std::string::npos)
        << none.error().message();

    // In the URI, in the password file, in a service file: the same ledger.
    const auto err = initLedger("postgresql://" + db->owner + ":s3cret@" + where, setup(), {});
    ASSERT_FALSE(err) << err->message();
    const TempFile passwords(db->socketDir + ":5432:" + db->name + ":" + db->owner + ":s3cret\n");
    ::chmod(passwords.path().c_str(), 0600);
    const TempFile services("[factory]\nhost=" + db->socketDir + "\ndbname=" + db->name +
                            "\nuser=" + db->owner + "\n");
    const ScopedEnv passFile("PGPASSFILE", passwords.path());
    const ScopedEnv serviceFile("PGSERVICEFILE", services.path());
    for (const std::string& uri :
         {"postgresql://" + db->owner + "@" + where, std::string("postgresql:///?service=factory"),
          std::string("postgres://?service=factory")}) {
        const auto ledger = open(uri);
        ASSERT_TRUE(ledger) << uri;
        const auto summary = ledger->summary();
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(summary.value().pattern.text(), "SN-####");
    }
}

TEST(PostgresLedger, AnEmptyDatabaseIsNotInitialised)
{
    std::string reason;
    const auto uri = freshPostgresDatabase(reason);
    if (!uri)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    const auto ledger = openLedger(*uri, {});
    ASSERT_FALSE(ledger);
    EXPECT_EQ(ledger.error().message(),
              "ledger " + *uri + " is not initialised: run idplate-factory init");
}

TEST(PostgresLedger, ASchemaFromANewerReleaseIsRefused)
{
    IDPLATE_FRESH_LEDGER(uri);
    PostgresSession(uri).query("UPDATE ledger SET schema_version = 4");
    const auto ledger = openLedger(uri, {});
    ASSERT_FALSE(ledger);
    EXPECT_EQ(ledger.error().message(),
              "ledger " + uri +
                  " has schema version 4, newer than this idplate-factory knows (3): use a "
                  "newer release");
}

TEST(PostgresLedger, InitNeverOverwritesEvenWhenStationsRace)
{
    std::string reason;
    const auto uri = freshPostgresDatabase(reason);
    if (!uri)
        IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
    std::vector<std::optional<Error>> results(4);
    std::vector<std::thread> stations;
    for (auto& result : results)
        stations.emplace_back([&] { result = initLedger(*uri, setup(), {}); });
    for (auto& station : stations)
        station.join();
    int done = 0;
    for (const auto& result : results) {
        if (!result) {
            ++done;
            continue;
        }
        EXPECT_EQ(result->message(),
                  "ledger " + *uri + " exists already; init never overwrites a ledger");
    }
    EXPECT_EQ(done, 1);
    // And once more, after the fact.
    const auto again = initLedger(*uri, setup(), {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message(),
              "ledger " + *uri + " exists already; init never overwrites a ledger");
}

// Another client holds a lock past the station's timeout: the operation
// gives up with the lock message and changes nothing.
TEST(PostgresLedger, ALockHeldPastTheTimeoutIsAFault)
{
    IDPLATE_FRESH_LEDGER(uri);
    const auto board = open(uri)->allocate(request("DU-KO"));
    ASSERT_TRUE(board) << board.error().message();
    const std::string serial = board.value().serial;
    struct Case {
        std::string name;
        std::string hold;
        std::function<std::optional<Error>(const std::string&)> run;
    };
    const auto options = timeout(std::chrono::milliseconds(300));
    const Case cases[] = {
        {"allocate", "SELECT * FROM ledger FOR UPDATE",
         [&](const std::string& u) -> std::optional<Error> {
             auto l = openLedger(u, options);
             if (!l)
                 return l.error();
             auto a = l.value()->allocate(request("WI-ZU"));
             return a ? std::nullopt : std::optional<Error>(a.error());
         }},
        {"add-pool", "SELECT * FROM ledger FOR UPDATE",
         [&](const std::string& u) -> std::optional<Error> {
             auto l = openLedger(u, options);
             if (!l)
                 return l.error();
             return l.value()->addPool(parseMacRange("02:00:00:10:00:00-02:00:00:10:00:ff").value(),
                                       "t");
         }},
        {"record", "SELECT * FROM boards FOR UPDATE",
         [&](const std::string& u) -> std::optional<Error> {
             auto l = openLedger(u, options);
             if (!l)
                 return l.error();
             Outcome outcome;
             outcome.serial = serial;
             outcome.kind = EventKind::Failed;
             outcome.station = "station-2";
             outcome.time = "t";
             outcome.detail = "write failed";
             return l.value()->record(outcome);
         }},
        {"open", "LOCK TABLE ledger IN ACCESS EXCLUSIVE MODE",
         [&](const std::string& u) -> std::optional<Error> {
             auto l = openLedger(u, options);
             return l ? std::nullopt : std::optional<Error>(l.error());
         }},
    };
    for (const auto& c : cases) {
        PostgresSession other(uri);
        other.query("BEGIN");
        other.query(c.hold);
        const auto err = c.run(uri);
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->message(), "ledger " + uri +
                                      " stayed locked by other stations for 300 ms; nothing was "
                                      "changed")
            << c.name;
        other.query("ROLLBACK");
    }
    // Nothing of it reached the ledger.
    const auto summary = open(uri)->summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary.value().nextCounter, 2u);
    ASSERT_EQ(summary.value().pools.size(), 1u);
    EXPECT_EQ(summary.value().pools[0].used(), 2u);
    const auto recorded = open(uri)->board(serial);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded.value().state, BoardState::Allocated);
}

TEST(PostgresLedger, AReadOnlyDatabaseSaysSo)
{
    IDPLATE_FRESH_LEDGER(uri);
    {
        // As a standby, or a database an administrator has closed for
        // writing, would be.
        PostgresSession owner(uri);
        owner.query("ALTER DATABASE " + owner.value("SELECT quote_ident(current_database())") +
                    " SET default_transaction_read_only = on");
    }
    const auto ledger = open(uri);
    ASSERT_TRUE(ledger);
    const auto board = ledger->allocate(request("DU-KO"));
    ASSERT_FALSE(board);
    EXPECT_EQ(board.error().message(), "ledger " + uri + " is read-only");
    // Reading still works.
    EXPECT_TRUE(ledger->summary());
}

// The writes of an allocation go out with its commit. When one of them
// fails (here the pool's next address, taken by hand), the error is the
// allocation's, nothing of it is committed, and the connection serves the
// next transaction.
TEST(PostgresLedger, AnAllocationWhoseWriteFailsCommitsNothing)
{
    IDPLATE_FRESH_LEDGER(uri);
    const auto ledger = open(uri);
    ASSERT_TRUE(ledger);
    const auto first = ledger->allocate(request("DU-KO"));
    ASSERT_TRUE(first) << first.error().message();
    const MacNumber next = first.value().macs.back() + 1;
    PostgresSession owner(uri);
    owner.query("INSERT INTO macs (mac, serial, idx) VALUES (" + std::to_string(next) + ", '" +
                first.value().serial + "', 2)");

    const auto refused = ledger->allocate(request("DU-KO"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("duplicate key value"), std::string::npos)
        << refused.error().message();
    const auto summary = ledger->summary();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary.value().nextCounter, 2u);
    EXPECT_EQ(summary.value().pools[0].used(), 2u);
    const auto boards = ledger->boards(std::nullopt);
    ASSERT_TRUE(boards) << boards.error().message();
    EXPECT_EQ(boards.value().size(), 1u);

    owner.query("DELETE FROM macs WHERE mac = " + std::to_string(next));
    const auto second = ledger->allocate(request("DU-KO"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second.value().counter, 2u);
    EXPECT_EQ(second.value().macs.front(), next);
}

// A transaction the server gives up for another one's sake (a
// serialization failure, a deadlock) is run again, within the ledger's
// timeout, and commits once; past the timeout it is the lock timeout's
// message. The server here gives up the first allocations by a trigger,
// counted by a sequence, which no rollback takes back.
TEST(PostgresLedger, ATransactionTheServerGivesUpIsRunAgain)
{
    IDPLATE_FRESH_LEDGER(uri);
    PostgresSession owner(uri);
    owner.query("CREATE SEQUENCE given_up");
    owner.query(
        "CREATE FUNCTION give_up() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF nextval('given_up') <= 2 THEN "
        "RAISE EXCEPTION 'could not serialize access' USING ERRCODE = '40001'; END IF; "
        "IF currval('given_up') <= 3 THEN "
        "RAISE EXCEPTION 'deadlock detected' USING ERRCODE = '40P01'; END IF; "
        "RETURN NEW; END $$");
    owner.query(
        "CREATE TRIGGER give_up BEFORE INSERT ON boards FOR EACH ROW "
        "EXECUTE FUNCTION give_up()");
    const auto ledger = open(uri, timeout(std::chrono::seconds(5)));
    ASSERT_TRUE(ledger);
    const auto allocation = ledger->allocate(request("DU-KO"));
    ASSERT_TRUE(allocation) << allocation.error().message();
    EXPECT_EQ(allocation.value().serial, "SN-0001");
    EXPECT_EQ(owner.value("SELECT last_value FROM given_up"), "4");
    EXPECT_EQ(owner.value("SELECT count(*) FROM boards"), "1");

    // Given up on every try: the ledger's timeout ends it, nothing taken.
    owner.query("ALTER SEQUENCE given_up RESTART");
    owner.query(
        "CREATE OR REPLACE FUNCTION give_up() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN PERFORM nextval('given_up'); "
        "RAISE EXCEPTION 'could not serialize access' USING ERRCODE = '40001'; END $$");
    const auto impatient = open(uri, timeout(std::chrono::milliseconds(200)));
    ASSERT_TRUE(impatient);
    const auto refused = impatient->allocate(request("DU-KO"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ledger " + impatient->name() +
                                             " stayed locked by other stations for 200 ms; "
                                             "nothing was changed");
    EXPECT_GT(std::stoi(owner.value("SELECT last_value FROM given_up")), 2);
    EXPECT_EQ(owner.value("SELECT count(*) FROM boards"), "1");
}

// What docs/factory.md tells an administrator: a station's role of its own
// needs SELECT, INSERT and UPDATE on the ledger's tables, nothing more.
TEST(PostgresLedger, AStationRoleNeedsSelectInsertUpdateOnly)
{
    IDPLATE_FRESH_LEDGER(uri);
    PostgresSession owner(uri);
    const std::string database = owner.value("SELECT current_database()");
    const std::string role = database + "_line2";
    PostgresSession(postgresAdminUri(database)).query("CREATE ROLE " + role + " LOGIN");
    const std::string line2 = "postgresql://" + role + uri.substr(uri.find("@/"));

    const auto denied = openLedger(line2, {});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "ledger " + line2 + ": permission denied for table ledger");

    owner.query(
        "GRANT SELECT, INSERT, UPDATE ON ledger, pools, templates, boards, macs, events, "
        "fields, outbox TO " +
        role);
    const auto ledger = open(line2);
    ASSERT_TRUE(ledger);
    const auto board = ledger->allocate(request("WI-ZU", "line2"));
    ASSERT_TRUE(board) << board.error().message();
    Outcome outcome;
    outcome.serial = board.value().serial;
    outcome.kind = EventKind::Programmed;
    outcome.station = "line2";
    outcome.time = "2024-05-17T10:11:14Z";
    outcome.commonCRC = "0x01234567";
    outcome.deviceCRC = "0x89abcdef";
    outcome.sha256 = std::string(64, 'b');
    EXPECT_FALSE(ledger->record(outcome));
    outcome.kind = EventKind::Voided;
    outcome.detail = "scrapped";
    EXPECT_FALSE(ledger->record(outcome));
    EXPECT_FALSE(
        ledger->addPool(parseMacRange("02:00:00:10:00:00-02:00:00:10:00:ff").value(), "t"));
    const auto entry = ledger->board(board.value().serial);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry.value().state, BoardState::Void);
    EXPECT_EQ(entry.value().history.size(), 3u);
    EXPECT_TRUE(ledger->boards(BoardState::Void));
    const auto summary = ledger->summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary.value().pools.size(), 2u);
}

// The server crashes (an immediate shutdown: what it held in memory is
// gone) right after allocate has returned, when the station may already be
// writing the chip: the allocation is there when the server comes back, so
// its identity is never given again. The server writes its log out as late
// as it may (every 10 s), so a commit that allocate had not seen synced
// would be lost.
TEST(PostgresLedger, AnAllocationSurvivesACrashOfTheServer)
{
    const OwnPostgresServer server;
    if (!server.running())
        IDPLATE_SKIP_WITHOUT_POSTGRES(server.reason());
    const std::string uri = server.createDatabase("ledger", false);
    {
        PostgresSession admin(server.adminUri("postgres"));
        admin.query("ALTER SYSTEM SET wal_writer_delay = '10s'");
        admin.query("SELECT pg_reload_conf()");
    }
    ASSERT_FALSE(initLedger(uri, setup(), {}));

    std::vector<std::string> serials;
    {
        const auto ledger = open(uri);
        ASSERT_TRUE(ledger);
        for (const char* variant : {"DU-KO", "WI-ZU", "DU-KO"}) {
            const auto board = ledger->allocate(request(variant));
            ASSERT_TRUE(board) << board.error().message();
            serials.push_back(board.value().serial);
        }
        // A void, an operator's decision, is on the disk when it returns
        // too.
        Outcome voided;
        voided.serial = serials[1];
        voided.kind = EventKind::Voided;
        voided.station = "station-1";
        voided.time = "2024-05-17T10:11:14Z";
        voided.detail = "scrapped";
        ASSERT_FALSE(ledger->record(voided));
    }
    const auto crash = server.crash();
    EXPECT_EQ(crash.status, 0) << crash.err;

    const auto ledger = open(uri);
    ASSERT_TRUE(ledger);
    for (const auto& serial : serials) {
        const auto board = ledger->board(serial);
        ASSERT_TRUE(board) << serial << ": " << board.error().message();
        EXPECT_EQ(board.value().state,
                  serial == serials[1] ? BoardState::Void : BoardState::Allocated)
            << serial;
    }
    const auto next = ledger->allocate(request("DU-KO"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next.value().serial, "SN-0004");
    EXPECT_EQ(next.value().macs.front(), 0x020000000008u);
}

// allocate commits without waiting for the disk, then makes the commit
// durable with a transaction of its own. When the server crashes in
// between, the commit is lost, and that transaction must say so instead of
// finding nothing to sync: the station would write an identity the ledger
// no longer holds, and the next station would get it again. Through
// PgBouncer the station's connection even outlives the crash.
TEST(PostgresLedger, AnAllocationLostInACrashIsNeverTakenForDurable)
{
    const OwnPostgresServer server;
    if (!server.running())
        IDPLATE_SKIP_WITHOUT_POSTGRES(server.reason());
    if (!server.pgbouncer())
        IDPLATE_SKIP_WITHOUT_POSTGRES(server.pgbouncerReason());
    {
        PostgresSession admin(server.adminUri("postgres"));
        admin.query("ALTER SYSTEM SET wal_writer_delay = '10s'");
        admin.query("SELECT pg_reload_conf()");
    }
    struct Case {
        std::string name;
        bool pooled;
        std::string uri = {};
        std::unique_ptr<LedgerBackend> backend = {};
    };
    Case cases[] = {{"direct", false}, {"pgbouncer", true}};
    const AllocationRequest board = request("DU-KO");
    Allocation allocation;
    allocation.id = "0123456789abcdef0123456789abcdef";
    allocation.serial = "SN-0001";
    allocation.counter = 1;
    allocation.macs = {0x020000000000u, 0x020000000001u};
    for (Case& c : cases) {
        c.uri = server.createDatabase("ledger_" + c.name, c.pooled);
        ASSERT_FALSE(initLedger(c.uri, setup(), {}));
        auto backend = openPostgresLedger(c.uri, {});
        ASSERT_TRUE(backend) << backend.error().message();
        c.backend = std::move(backend).value();
    }
    // Nothing that syncs the server's log after these commits.
    for (Case& c : cases) {
        const auto err = c.backend->transaction(Access::Write, Commit::Deferred, [&] {
            return c.backend->insertBoard({board, allocation, allocation.macs.front()});
        });
        ASSERT_FALSE(err) << c.name << ": " << err->message();
    }
    const auto crash = server.crash();
    ASSERT_EQ(crash.status, 0) << crash.err;

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto err = c.backend->durable(allocation.serial);
        ASSERT_TRUE(err);
        // As for a connection that broke: the ledger settles under the
        // counter's lock whether it holds the allocation.
        EXPECT_EQ(err->kind(), ErrorKind::ConnectionLost) << err->message();
        const auto ledger = open(c.uri);
        ASSERT_TRUE(ledger);
        EXPECT_FALSE(ledger->board(allocation.serial));
        const auto next = ledger->allocate(request("WI-ZU"));
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(next.value().serial, "SN-0001");
    }
}

// How many of the station's connections wait for a lock now.
int waitingStations(PostgresSession& observer)
{
    return std::stoi(
        observer.value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND application_name = 'idplate-factory' AND wait_event_type = 'Lock'"));
}

// Events on one board take their turns on its row: a void and a
// programmed queued behind another client's lock on the row, in that
// order, are decided one after the other, the second seeing the first's
// state. The board ends void, and its history says so.
TEST(PostgresLedger, EventsOnOneBoardTakeTheirTurns)
{
    IDPLATE_FRESH_LEDGER(uri);
    const auto first = open(uri);
    const auto board = first->allocate(request("DU-KO"));
    ASSERT_TRUE(board) << board.error().message();
    const std::string serial = board.value().serial;
    const auto second = open(uri);

    PostgresSession holder(uri), observer(uri);
    holder.query("BEGIN");
    holder.query("SELECT * FROM boards WHERE serial = '" + serial + "' FOR UPDATE");
    auto outcome = [&](EventKind kind) {
        Outcome o;
        o.serial = serial;
        o.kind = kind;
        o.station = "station-1";
        o.time = "2024-05-17T10:11:15Z";
        if (kind == EventKind::Voided)
            o.detail = "scrapped";
        else
            o.commonCRC = "0x01234567", o.deviceCRC = "0x89abcdef", o.sha256 = std::string(64, 'b');
        return o;
    };
    auto waitFor = [&](int stations) {
        for (int i = 0; i < 500 && waitingStations(observer) < stations; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return waitingStations(observer);
    };
    std::optional<Error> voidResult, programmedResult;
    std::thread voiding([&] { voidResult = first->record(outcome(EventKind::Voided)); });
    ASSERT_EQ(waitFor(1), 1);
    std::thread programming(
        [&] { programmedResult = second->record(outcome(EventKind::Programmed)); });
    ASSERT_EQ(waitFor(2), 2);
    holder.query("COMMIT");
    voiding.join();
    programming.join();

    EXPECT_FALSE(voidResult) << voidResult->message();
    ASSERT_TRUE(programmedResult);
    EXPECT_EQ(programmedResult->message(), "board " + serial + " is void, no longer allocated");
    const auto entry = first->board(serial);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry.value().state, BoardState::Void);
    ASSERT_EQ(entry.value().history.size(), 2u);
    EXPECT_EQ(entry.value().history.back().kind, EventKind::Voided);
}

// Templates are bytes: whatever the file held comes back, zero bytes and
// invalid UTF-8 included.
TEST(PostgresLedger, KeepsTheTemplatesBytes)
{
    IDPLATE_FRESH_LEDGER(uri);
    auto r = request("WI-ZU");
    r.templateText = std::string("{\"a\": \"\xff\xfe\"}\0tail", 17);
    const auto ledger = open(uri);
    const auto board = ledger->allocate(r);
    ASSERT_TRUE(board) << board.error().message();
    EXPECT_EQ(board.value().macs.size(), 4u);
    const auto entry = ledger->board(board.value().serial);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry.value().templateText, r.templateText);
    EXPECT_EQ(entry.value().macs, board.value().macs);
}

// What the schema itself refuses, whatever a station's code does: an
// address or a counter given twice, written straight into the tables by a
// client of the test's own, fails on the constraint on that column.
TEST(PostgresLedger, SchemaRefusesAReusedAddressOrCounter)
{
    IDPLATE_FRESH_LEDGER(uri);
    {
        const auto ledger = open(uri);
        ASSERT_TRUE(ledger);
        ASSERT_TRUE(ledger->allocate(request("DU-KO")));
        ASSERT_TRUE(ledger->allocate(request("DU-KO")));
    }
    PGconn* conn = PQconnectdb(uri.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    for (const ReusedRow& row : reusedRows()) {
        SCOPED_TRACE(row.what);
        PGresult* result = PQexec(conn, row.sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_FATAL_ERROR);
        const auto field = [result](int code) {
            const char* value = PQresultErrorField(result, code);
            return std::string(value ? value : "");
        };
        EXPECT_EQ(field(PG_DIAG_SQLSTATE), "23505"); // unique_violation
        EXPECT_EQ(field(PG_DIAG_TABLE_NAME), row.table);
        const std::string constraint = field(PG_DIAG_CONSTRAINT_NAME);
        PQclear(result);
        ASSERT_FALSE(constraint.empty());
        // A unique index (the allocation's id) is no constraint of its
        // own: its definition is the index's.
        const std::string definition = PostgresSession(uri).value(
            "SELECT COALESCE((SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE "
            "conname = '" +
            constraint + "'), pg_get_indexdef('" + constraint + "'::regclass))");
        EXPECT_TRUE(definition.ends_with("(" + row.column + ")")) << definition;
    }
    PQfinish(conn);
    const auto boards = open(uri)->boards(std::nullopt);
    ASSERT_TRUE(boards) << boards.error().message();
    ASSERT_EQ(boards.value().size(), 2u);
    EXPECT_EQ(boards.value()[0].counter, 1u);
    EXPECT_EQ(boards.value()[1].macs.size(), 2u);
}

// Stations at once, each with a connection of its own: the serial numbers
// and addresses are all different, none is skipped, and the pool and
// counter say how many went.
TEST(PostgresLedger, StationsAllocatingAtOnceNeverShareAnything)
{
    IDPLATE_FRESH_LEDGER(uri);
    constexpr std::size_t kStations = 8;
    constexpr std::size_t kBoards = 30;
    std::vector<std::vector<Allocation>> given(kStations);
    std::vector<std::string> errors(kStations);
    std::vector<std::thread> stations;
    for (std::size_t s = 0; s < kStations; ++s)
        stations.emplace_back([&, s] {
            auto ledger = openLedger(uri, {});
            if (!ledger) {
                errors[s] = ledger.error().message();
                return;
            }
            for (std::size_t b = 0; b < kBoards; ++b) {
                auto board = ledger.value()->allocate(
                    request(b % 2 ? "DU-KO" : "WI-ZU", "station-" + std::to_string(s)));
                if (!board) {
                    errors[s] = board.error().message();
                    return;
                }
                given[s].push_back(std::move(board).value());
            }
        });
    for (auto& station : stations)
        station.join();
    std::set<std::string> serials;
    std::set<std::uint64_t> counters;
    std::set<MacNumber> macs;
    std::size_t macCount = 0;
    for (std::size_t s = 0; s < kStations; ++s) {
        EXPECT_EQ(errors[s], "") << "station " << s;
        for (const auto& board : given[s]) {
            serials.insert(board.serial);
            counters.insert(board.counter);
            macs.insert(board.macs.begin(), board.macs.end());
            macCount += board.macs.size();
        }
    }
    EXPECT_EQ(serials.size(), kStations * kBoards);
    EXPECT_EQ(macs.size(), macCount);
    EXPECT_EQ(*counters.begin(), 1u);
    EXPECT_EQ(*counters.rbegin(), kStations * kBoards);
    const auto summary = open(uri)->summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary.value().nextCounter, kStations * kBoards + 1);
    EXPECT_EQ(summary.value().pools[0].used(), macCount);
    const auto listed = open(uri)->boards(std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed.value().size(), kStations * kBoards);
}

// The server ends the station's connection between two transactions (an
// administrator's pg_terminate_backend; a restart does the same): the next
// transaction meets the end on its first round trip, which committed
// nothing, and runs again on a new connection, reading or writing alike.
TEST(PostgresLedger, AConnectionEndedSinceItsLastUseIsRenewed)
{
    IDPLATE_FRESH_LEDGER(uri);
    auto opened = openPostgresLedger(uri, {});
    ASSERT_TRUE(opened) << opened.error().message();
    LedgerBackend& backend = *opened.value();
    const std::string database = PostgresSession(uri).value("SELECT current_database()");
    PostgresSession admin(postgresAdminUri("postgres"));
    for (const Access access : {Access::Read, Access::Write}) {
        SCOPED_TRACE(access == Access::Read ? "read" : "write");
        // Waits until the server process has gone, its goodbye (57P01) and
        // the end of the connection on their way to the station.
        ASSERT_EQ(admin.value("SELECT count(pg_terminate_backend(pid, 10000)) FROM "
                              "pg_stat_activity WHERE datname = '" +
                              database + "' AND application_name = 'idplate-factory'"),
                  "1");
        std::uint64_t next = 0;
        const auto err =
            backend.transaction(access, Commit::Durable, [&]() -> std::optional<Error> {
                auto summary = backend.readSummary(access == Access::Write);
                if (!summary)
                    return summary.error();
                next = summary.value().nextCounter;
                return std::nullopt;
            });
        EXPECT_FALSE(err) << err->message();
        EXPECT_EQ(next, 1u);
    }
}

// Boards, each with its programmed event in the outbox.
void programmedBoards(Ledger& ledger, int count)
{
    for (int i = 0; i < count; ++i) {
        const auto board = ledger.allocate(request("DU-KO"));
        ASSERT_TRUE(board) << board.error().message();
        Outcome outcome;
        outcome.serial = board.value().serial;
        outcome.kind = EventKind::Programmed;
        outcome.station = "station-1";
        outcome.time = "2024-05-17T10:11:14Z";
        outcome.sha256 = std::string(64, 'b');
        ASSERT_FALSE(ledger.record(outcome));
    }
}

// A sender does not wait for the outbox rows another sender's claim holds
// locked: it claims the others at once (a claim that waited would run into
// the lock timeout).
TEST(PostgresOutbox, AClaimPassesOverRowsAnotherClaimHolds)
{
    IDPLATE_FRESH_LEDGER(uri);
    const auto ledger = open(uri, timeout(std::chrono::milliseconds(500)));
    ASSERT_TRUE(ledger);
    programmedBoards(*ledger, 3);
    PostgresSession other(uri);
    other.query("BEGIN");
    const std::string held =
        other.value("SELECT event_id FROM outbox ORDER BY id LIMIT 1 FOR UPDATE");
    const auto claimed =
        ledger->claimOutbox("s", 10, std::chrono::seconds(60), "2024-05-17T10:11:20Z");
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed.value().size(), 2u);
    for (const OutboxEvent& event : claimed.value())
        EXPECT_NE(event.id, held);
    other.query("ROLLBACK");
}

// Two senders claiming at once, each on a connection of its own, never
// get the same event, and between them get every one.
TEST(PostgresOutbox, TwoSendersAtOnceNeverClaimTheSameEvent)
{
    IDPLATE_FRESH_LEDGER(uri);
    constexpr int kEvents = 60;
    {
        const auto ledger = open(uri);
        ASSERT_TRUE(ledger);
        programmedBoards(*ledger, kEvents);
    }
    std::vector<std::string> got[2];
    std::string errors[2];
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s)
        senders.emplace_back([&, s] {
            const auto ledger = openLedger(uri, {});
            if (!ledger) {
                errors[s] = ledger.error().message();
                return;
            }
            // Bounded: a claim that took leased events again would never
            // run dry.
            for (int claim = 0; claim < kEvents; ++claim) {
                const auto claimed =
                    ledger.value()->claimOutbox("sender-" + std::to_string(s), 3,
                                                std::chrono::seconds(60), "2024-05-17T10:11:20Z");
                if (!claimed) {
                    errors[s] = claimed.error().message();
                    return;
                }
                if (claimed.value().empty())
                    return;
                for (const OutboxEvent& event : claimed.value())
                    got[s].push_back(event.id);
            }
        });
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    std::set<std::string> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    EXPECT_EQ(all.size(), got[0].size() + got[1].size()) << "an event claimed twice";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kEvents));
}

} // namespace
