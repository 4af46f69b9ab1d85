// idplate-factory on a PostgreSQL ledger, run as a station runs it. Every
// fault of a shared server (down, refusing the password, a lock held past
// the timeout, a schema from a newer release, no ledger yet, closed for
// writing) is status 1 with its message and nothing written to the target.
// The password reaches the server from the URI, IDPLATE_LEDGER, the
// password file or a service file, and no output ever shows it.
#include "board_json.h"
#include "ledgers.h"
#include "postgres_server.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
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
             PostgresSession(uri()).query("UPDATE ledger SET schema_version = 3");
             return uri();
         },
         [&] {
             return "ledger " + shown() +
                    " has schema version 3, newer than this idplate-factory knows (2): use a "
                    "newer release";
         }},
        {"lock held",
         [&] {
             PostgresSession(uri()).query("UPDATE ledger SET schema_version = 2");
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

} // namespace
