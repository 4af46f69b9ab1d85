// idplate-factory on a PostgreSQL ledger, run as a station runs it. Every
// fault of a shared server (down, refusing the password, a lock held past
// the timeout, a schema from a newer release, no ledger yet, closed for
// writing) is status 1 with its message and nothing written to the target.
// The password reaches the server from the URI, IDPLATE_LEDGER, the
// password file or a service file, and no output ever shows it.
#include "board_json.h"
#include "cases.h"
#include "ledgers.h"
#include "postgres_server.h"
#include "text.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// The server process of the station's connection that waits for a lock,
// waiting up to ten seconds for one; 0 when there is none.
int waitingBackend(PostgresSession& observer)
{
    for (int i = 0; i < 1000; ++i) {
        const std::string pid = observer.value(
            "SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE datname = "
            "current_database() AND application_name = 'idplate-factory' AND wait_event_type = "
            "'Lock'");
        if (pid != "0")
            return std::stoi(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

constexpr const char* kPassword = "s3cret";

class FactoryPostgresTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        auto db = createPostgresDatabase(reason, kPassword);
        if (!db)
            IDPLATE_SKIP_WITHOUT_POSTGRES(reason);
        db_ = *db;
    }

    // The ledger's URI with the password, and as messages show it.
    std::string uri() const { return uriWith(kPassword); }
    std::string shown() const { return uriWith("***"); }
    std::string uriWith(const std::string& password) const
    {
        return "postgresql://" + db_.owner + ":" + password + "@/" + db_.name +
               "?host=" + db_.socketDir;
    }

    // No password file of the machine's to fall back on, unless a case
    // brings its own.
    RunResult run(std::vector<std::string> args, RunOptions options = {})
    {
        options.env.emplace_back("PGPASSFILE", dir_.path() + "/no-such-file");
        return runFactory(std::move(args), options);
    }

    void init()
    {
        const RunResult r = run({"init", "-ledger", uri(), "-serial", "SN-####", "-mac-pool",
                                 "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    RunResult program(const std::string& ledger, const std::string& target,
                      std::vector<std::string> extra = {}, RunOptions options = {})
    {
        std::vector<std::string> args = {"program", "-template",  duko(),    "-station", "line-1",
                                         "-date",   "01.02.2024", "-ledger", ledger};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(target);
        return run(args, options);
    }

    std::string duko() const { return dir_.write("duko.json", BoardJSON::duKo().text()); }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    PostgresDatabase db_;
    TempDir dir_;
};

TEST_F(FactoryPostgresTest, LedgerFaultsWriteNothing)
{
    char downDir[] = "/tmp/idplate-pg-down-XXXXXX";
    ASSERT_TRUE(::mkdtemp(downDir));
    const std::string down =
        std::string("postgresql://station:") + kPassword + "@/ledger?host=" + downDir;
    // Another client's transaction, for the cases that need one held open.
    std::unique_ptr<PostgresSession> other;

    struct Fault {
        std::string name;
        std::function<std::string()> prepare; // the location to program with
        std::function<std::string()> message;
    };
    const std::vector<Fault> faults = {
        {"server down", [&] { return down; },
         [&] {
             return std::string("ledger postgresql://station:***@/ledger?host=") + downDir +
                    ": connection to server on socket \"" + downDir +
                    "/.s.PGSQL.5432\" failed: No such file or directory";
         }},
        {"wrong password", [&] { return uriWith("wrong"); },
         [&] {
             return "ledger " + shown() + ": connection to server on socket \"" + db_.socketDir +
                    "/.s.PGSQL.5432\" failed: FATAL:  password authentication failed for user \"" +
                    db_.owner + "\"";
         }},
        {"not initialised", [&] { return uri(); },
         [&] { return "ledger " + shown() + " is not initialised: run idplate-factory init"; }},
        {"newer schema",
         [&] {
             init();
             PostgresSession(uri()).query("UPDATE ledger SET schema_version = 4");
             return uri();
         },
         [&] {
             return "ledger " + shown() +
                    " has schema version 4, newer than this idplate-factory knows (3): use a "
                    "newer release";
         }},
        {"lock held",
         [&] {
             PostgresSession(uri()).query("UPDATE ledger SET schema_version = 3");
             other = std::make_unique<PostgresSession>(uri());
             other->query("BEGIN");
             other->query("SELECT * FROM ledger FOR UPDATE");
             return uri();
         },
         [&] {
             return "ledger " + shown() +
                    " stayed locked by other stations for 1 s; nothing was changed";
         }},
        {"closed for writing",
         [&] {
             other.reset();
             PostgresSession(uri()).query("ALTER DATABASE \"" + db_.name +
                                          "\" SET default_transaction_read_only = on");
             return uri();
         },
         [&] { return "ledger " + shown() + " is read-only"; }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        const std::string location = f.prepare();
        const RunResult r = program(location, path("b.bin"), {"-ledger-timeout", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + f.message() + "\n");
        EXPECT_FALSE(exists(path("b.bin")));
    }
    ::rmdir(downDir);
    // The ledger holds no board: nothing was allocated on any of the ways.
    const RunResult pools = run({"pools", "-ledger", uri()});
    EXPECT_EQ(pools.status, 0) << pools.err;
    EXPECT_EQ(pools.out,
              "serial SN-#### next SN-0001 free 9999\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 free 16\n");
}

// However the password reaches libpq, the station programs boards from the
// one ledger, and neither its output nor its messages show the password.
TEST_F(FactoryPostgresTest, PasswordComesFromAnywhereAndIsNeverShown)
{
    init();
    const std::string passwords = dir_.write(
        "pgpass", db_.socketDir + ":5432:" + db_.name + ":" + db_.owner + ":" + kPassword + "\n",
        0600);
    const std::string services =
        dir_.write("services", "[floor]\nhost=" + db_.socketDir + "\ndbname=" + db_.name +
                                   "\nuser=" + db_.owner + "\n");
    const std::string withoutPassword =
        "postgresql://" + db_.owner + "@/" + db_.name + "?host=" + db_.socketDir;
    struct Way {
        std::string name;
        std::vector<std::string> ledger; // -ledger and its value, or nothing
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Way ways[] = {
        {"in the URI", {"-ledger", uri()}, {}},
        {"in IDPLATE_LEDGER", {}, {{"IDPLATE_LEDGER", uri()}}},
        {"from the password file", {"-ledger", withoutPassword}, {{"PGPASSFILE", passwords}}},
        {"from a service file",
         {"-ledger", "postgresql:///?service=floor"},
         {{"PGPASSFILE", passwords}, {"PGSERVICEFILE", services}}},
    };
    std::string everything; // every output of every run
    int board = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        RunOptions options;
        options.env = way.env;
        const std::string target = path("board" + std::to_string(++board) + ".bin");
        std::vector<std::string> args = {"program", "-template", duko(),      "-station",
                                         "line-1",  "-date",     "01.02.2024"};
        args.insert(args.end(), way.ledger.begin(), way.ledger.end());
        args.push_back(target);
        const RunResult r = runFactory(args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"serialNumber\": \"SN-000" + std::to_string(board) + "\""),
                  std::string::npos)
            << r.out;
        everything += r.out + r.err;

        // A refusal names the ledger: shown with the password hidden.
        std::vector<std::string> voidArgs = {"void", "-serial", "SN-9999", "-reason", "scrapped"};
        voidArgs.insert(voidArgs.end(), way.ledger.begin(), way.ledger.end());
        const RunResult refused = runFactory(voidArgs, options);
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find(" holds no board SN-9999"), std::string::npos) << refused.err;
        everything += refused.out + refused.err;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "-ledger", uri()},
          std::vector<std::string>{"list", "-ledger", uri(), "-format", "json"},
          std::vector<std::string>{"pools", "-ledger", uri()}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        everything += r.out + r.err;
    }
    EXPECT_NE(everything.find("SN-0004,DU-KO,programmed,line-1"), std::string::npos);
    EXPECT_NE(everything.find("ledger " + shown() + " holds no board SN-9999"), std::string::npos);
    EXPECT_EQ(everything.find(kPassword), std::string::npos) << everything;
}

// Every wait is bounded by -ledger-timeout, the same on both backends:
// 0 does not wait for a lock at all, and a server that stops answering (its
// process stopped while the station waits on a lock) is given up, the board
// failing with one clear message and nothing written.
TEST_F(FactoryPostgresTest, WaitsAreBounded)
{
    init();
    PostgresSession holder(uri()), observer(uri());
    holder.query("BEGIN");
    holder.query("SELECT * FROM ledger FOR UPDATE");
    const std::string locked = "Error: ledger " + shown() +
                               " stayed locked by other stations for {t} s; nothing was changed\n";

    RunOptions deadline;
    deadline.deadlineSeconds = 60;
    const RunResult now = program(uri(), path("a.bin"), {"-ledger-timeout", "0"}, deadline);
    EXPECT_EQ(now.status, 1);
    EXPECT_EQ(now.err, withPlaceholder(locked, "{t}", "0"));
    EXPECT_FALSE(exists(path("a.bin")));

    const pid_t station = startFactory(
        {"program", "-ledger", uri(), "-template", duko(), "-ledger-timeout", "2", path("b.bin")},
        path("b.out"), path("b.err"));
    const int backend = waitingBackend(observer);
    ASSERT_NE(backend, 0);
    ASSERT_EQ(::kill(backend, SIGSTOP), 0);
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && ::kill(station, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(station, SIGKILL);
    });
    const int status = waitFor(station);
    watchdog.join();
    ::kill(backend, SIGCONT);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readFile(path("b.err")), withPlaceholder(locked, "{t}", "2"));
    EXPECT_EQ(readFile(path("b.out")), "");
    EXPECT_FALSE(exists(path("b.bin")));
    holder.query("COMMIT");
    const RunResult pools = run({"pools", "-ledger", uri()});
    EXPECT_EQ(pools.out,
              "serial SN-#### next SN-0001 free 9999\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 free 16\n");
}

// A station whose connection the server ends between boards connects
// again for the next board; one that cannot says why, in its line for the
// board, with what the server said when it ended the connection, and
// nothing goes to standard error.
TEST_F(FactoryPostgresTest, StationConnectsAgainBetweenBoards)
{
    init();
    StationProcess station({"-ledger", uri(), "-template", duko(), "-station", "line-1", "-date",
                            "01.02.2024", "-ledger-timeout", "2"},
                           dir_, "station");
    PostgresSession admin(postgresAdminUri("postgres"));
    auto terminate = [&] {
        return admin.value(
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
            db_.name + "' AND application_name = 'idplate-factory'");
    };
    auto target = [&](int n) { return dir_.write("t" + std::to_string(n) + ".bin", ""); };

    ASSERT_TRUE(station.feed(target(1)));
    EXPECT_NE(station.nextLine().find("\"outcome\":\"programmed\",\"serial\":\"SN-0001\""),
              std::string::npos);
    EXPECT_EQ(terminate(), "1");
    ASSERT_TRUE(station.feed(target(2)));
    EXPECT_NE(station.nextLine().find("\"outcome\":\"programmed\",\"serial\":\"SN-0002\""),
              std::string::npos);

    admin.query("ALTER DATABASE \"" + db_.name + "\" ALLOW_CONNECTIONS false");
    EXPECT_EQ(terminate(), "1");
    ASSERT_TRUE(station.feed(target(3)));
    const std::string failed = station.nextLine();
    EXPECT_EQ(failed.rfind("{\"target\":\"" + target(3) +
                               "\",\"outcome\":\"failed\",\"message\":\"ledger " + shown() + ": ",
                           0),
              0u)
        << failed;
    EXPECT_NE(failed.find("terminating connection due to administrator command"), std::string::npos)
        << failed;
    EXPECT_NE(failed.find("; connecting again: "), std::string::npos) << failed;
    EXPECT_NE(failed.find("is not currently accepting connections"), std::string::npos) << failed;

    admin.query("ALTER DATABASE \"" + db_.name + "\" ALLOW_CONNECTIONS true");
    ASSERT_TRUE(station.feed(target(4)));
    EXPECT_NE(station.nextLine().find("\"outcome\":\"programmed\",\"serial\":\"SN-0003\""),
              std::string::npos);
    EXPECT_EQ(station.finish(), 1);
    EXPECT_EQ(station.errors(), "");
}

// Every form of location libpq reads reaches the ledger, and every message
// shows it with its password hidden; what only looks like a database's URI
// is refused, never made into an SQLite file named after the password.
TEST_F(FactoryPostgresTest, EveryLocationFormIsTakenForWhatLibpqReads)
{
    init();
    const std::string where = "@/" + db_.name + "?host=" + db_.socketDir;
    const std::string keywords =
        "host=" + db_.socketDir + " dbname=" + db_.name + " user=" + db_.owner;
    const std::string password = kPassword;
    struct Form {
        std::string name;
        std::string location;
        std::string shown;
        std::string refusedBecause; // empty: a PostgreSQL ledger
    };
    const Form forms[] = {
        {"URI", uri(), shown(), ""},
        {"short URI, password parameter",
         "postgres://" + db_.owner + where + "&password=" + password,
         "postgres://" + db_.owner + where + "&password=***", ""},
        {"key=value", keywords + " password=" + password, keywords + " password=***", ""},
        {"key=value after blanks, password quoted",
         "  " + keywords + " password = '" + password + "'", "  " + keywords + " password = ***",
         ""},
        {"URI in capitals", "POSTGRESQL://" + db_.owner + ":" + password + where,
         "POSTGRESQL://" + db_.owner + ":***" + where, "its scheme is not in lower case"},
        {"URI with one slash", "postgresql:/" + db_.owner + ":" + password + where,
         "postgresql:/" + db_.owner + ":***" + where, "postgresql: is not followed by //"},
        {"URI after a blank", " " + uri(), " " + shown(), "it begins with a blank"},
    };
    std::string everything; // every output of every run
    int programmed = 0;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        RunOptions inDir;
        inDir.workDir = dir_.path();
        const std::vector<std::string> before = listing(dir_.path());
        const std::string target = path("board" + std::to_string(programmed + 1) + ".bin");
        const RunResult board = program(form.location, target, {}, inDir);
        const RunResult voided = run({"void", "-ledger", form.location, "-serial", "SN-9999",
                                      "-reason", "scrapped", "-station", "line-1"},
                                     inDir);
        everything += board.out + board.err + voided.out + voided.err;
        if (form.refusedBecause.empty()) {
            EXPECT_EQ(board.status, 0) << board.err;
            EXPECT_NE(board.out.find("\"serialNumber\": \"SN-000" + std::to_string(++programmed)),
                      std::string::npos)
                << board.out;
            EXPECT_EQ(voided.status, 2);
            EXPECT_EQ(voided.err, "Error: ledger " + form.shown + " holds no board SN-9999\n");
            continue;
        }
        const std::string refused =
            "Error: ledger " + quote(form.shown) + " is no location libpq reads (" +
            form.refusedBecause +
            "): a PostgreSQL ledger is a URI that begins with postgresql:// or postgres:// or a "
            "key=value connection string, an SQLite ledger the path of its file\n";
        EXPECT_EQ(board.status, 1);
        EXPECT_EQ(board.err, refused);
        EXPECT_EQ(voided.status, 1);
        EXPECT_EQ(voided.err, refused);
        const RunResult made = run({"init", "-ledger", form.location, "-serial", "X-####",
                                    "-mac-pool", "02:1a:2b:00:01:00-02:1a:2b:00:01:0f"},
                                   inDir);
        everything += made.out + made.err;
        EXPECT_EQ(made.status, 1);
        EXPECT_EQ(made.err, refused);
        // Nothing made beside the test's files: no ledger, no target.
        EXPECT_EQ(listing(dir_.path()), before);
    }
    const RunResult pools = run({"pools", "-ledger", uri()});
    EXPECT_EQ(pools.out,
              "serial SN-#### next SN-0005 free 9995\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 8 free 8\n");
    EXPECT_EQ(everything.find(kPassword), std::string::npos) << everything;
}

} // namespace
