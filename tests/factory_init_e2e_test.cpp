// idplate-factory init on an SQLite ledger as a station runs it: the new
// ledger takes its name only when it is whole and on the disk, and two
// inits of one path at once make one ledger.
#include "board_json.h"
#include "ledgers.h"

#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace testing_support;

namespace {

std::vector<std::string> initArgs(const std::string& ledger, const std::string& pattern)
{
    return {"init", "-ledger", ledger, "-serial", pattern, "-mac-pool", "02:1a:2b:00:00:00/44"};
}

#ifdef IDPLATE_FAULT_SHIM
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The ledger is made under a name of its own, synced, and linked to its
// name; then the directory is synced, so that after a power cut the name
// is there whenever init said it was done (a file synced is not a name
// synced). The fault shim traces the syncs and the link.
TEST(LedgerInit, WholeOnTheDiskThenNamedThenTheNameOnTheDisk)
{
    TempDir dir;
    const std::string ledger = dir.path() + "/ledger.db";
    const std::string trace = dir.path() + "/trace";
    RunOptions options;
    options.env = {{"LD_PRELOAD", stagedCopy(IDPLATE_FAULT_SHIM)}, {"IDPLATE_FAULT_TRACE", trace}};
    const RunResult r = runFactory(initArgs(ledger, "SN-####"), options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    const std::vector<std::string> calls = lines(readFile(trace));
    std::size_t link = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].starts_with("link ")) {
            EXPECT_EQ(link, calls.size()) << "linked twice:\n" << readFile(trace);
            link = i;
        }
    ASSERT_LT(link, calls.size()) << "no link:\n" << readFile(trace);
    const std::string temp = calls[link].substr(5, calls[link].find(' ', 5) - 5);
    EXPECT_TRUE(temp.starts_with(ledger + ".init-")) << calls[link];
    EXPECT_EQ(calls[link], "link " + temp + " " + ledger);
    bool synced = false;
    for (std::size_t i = 0; i < link; ++i)
        synced = synced || calls[i] == "fsync " + temp;
    EXPECT_TRUE(synced) << "the new ledger was not synced before its link:\n" << readFile(trace);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(link) + 1, calls.end()),
              std::vector<std::string>{"fsync " + dir.path() + "/"})
        << readFile(trace);
}
#endif

// Two inits of one path started together, many times over: whichever
// finishes its ledger first names it, the other finds the name taken and
// says so, and the ledger is the first one's. A rename in place of the link
// would let the second replace the first's ledger, a ledger a station may
// already have taken boards from.
TEST(LedgerInit, TwoAtOnceMakeOneLedger)
{
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string ledger = dir.path() + "/ledger.db";
        const pid_t a =
            startFactory(initArgs(ledger, "A-####"), dir.path() + "/a.out", dir.path() + "/a.err");
        const pid_t b =
            startFactory(initArgs(ledger, "B-####"), dir.path() + "/b.out", dir.path() + "/b.err");
        const int statusA = waitFor(a), statusB = waitFor(b);
        ASSERT_EQ((statusA == 0) + (statusB == 0), 1)
            << "statuses " << statusA << " and " << statusB << "\n"
            << readFile(dir.path() + "/a.err") << readFile(dir.path() + "/b.err");
        EXPECT_EQ(statusA + statusB, 1);
        const std::string winner = statusA == 0 ? "A" : "B";
        const std::string loser = statusA == 0 ? "b" : "a";
        EXPECT_EQ(readFile(dir.path() + "/" + loser + ".err"),
                  "Error: ledger " + ledger + " exists already; init never overwrites a ledger\n");
        // Nothing of the other init is left beside the ledger.
        EXPECT_EQ(listing(dir.path()),
                  (std::vector<std::string>{"a.err", "a.out", "b.err", "b.out", "ledger.db"}));

        const RunResult pools = runFactory({"pools", "-ledger", ledger});
        EXPECT_EQ(pools.status, 0) << pools.err;
        EXPECT_TRUE(pools.out.starts_with("serial " + winner + "-#### next " + winner + "-0001"))
            << pools.out;
    }
}

// A ledger deleted without its log: the log is left for the operator to
// move away, and init makes nothing beside it, since SQLite would play the
// old ledger's pages into the new file and leave it malformed. Once the
// old files are gone, init goes ahead.
TEST(LedgerInit, RefusesTheLogOfALedgerDeletedWithoutIt)
{
    for (const std::string suffix : {"-wal", "-journal"}) {
        SCOPED_TRACE(suffix);
        TempDir dir;
        const std::string ledger = dir.path() + "/ledger.db";
        ASSERT_EQ(runFactory(initArgs(ledger, "SN-####")).status, 0);
        const std::string target = dir.write("a.bin", "");
        const RunResult program = runFactory({"program", "-ledger", ledger, "-template",
                                              dir.write("duko.json", BoardJSON::duKo().text()),
                                              "-date", "01.02.2024", target});
        ASSERT_EQ(program.status, 0) << program.err;
        const std::string log = ledger + suffix;
        if (suffix == "-wal")
            ASSERT_EQ(readFile(log).empty(), false) << "the station left no log to test with";
        else {
            // A journal instead of a log: what a ledger in SQLite's other
            // journal mode would leave.
            ::unlink((ledger + "-wal").c_str());
            ::unlink((ledger + "-shm").c_str());
            dir.write("ledger.db-journal", readFile(ledger));
        }
        ASSERT_EQ(::unlink(ledger.c_str()), 0);
        const std::string before = readFile(log);

        const RunResult refused = runFactory(initArgs(ledger, "SN-####"));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "Error: ledger " + ledger + ": " + log +
                                   " is left from a ledger that was deleted without it, and "
                                   "would be taken for the new ledger's log: move it away" +
                                   (suffix == "-wal" ? " (with " + ledger + "-shm)" : "") +
                                   " first\n");
        EXPECT_EQ(readFile(log), before);
        EXPECT_FALSE(exists(ledger));

        ::unlink(log.c_str());
        ::unlink((ledger + "-shm").c_str());
        const RunResult fresh = runFactory(initArgs(ledger, "SN-####"));
        EXPECT_EQ(fresh.status, 0) << fresh.err;
        const RunResult pools = runFactory({"pools", "-ledger", ledger});
        EXPECT_EQ(pools.status, 0) << pools.err;
        EXPECT_TRUE(pools.out.starts_with("serial SN-#### next SN-0001")) << pools.out;
    }
}

} // namespace
