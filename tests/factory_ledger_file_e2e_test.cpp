// An SQLite ledger is one file under one name, as every station sees it.
// SQLite keeps its log and locks beside the name it opens, so a second name
// of the file (a hard link, the file mounted at another path) makes two
// logs and two locks for one database, and a file deleted under a station
// takes boards nobody else sees. Each is refused before anything is
// allocated, the station that finds it stops, and the ledger stays whole.
#include "board_json.h"
#include "ledgers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

std::string secondName(const std::string& ledger, int names)
{
    return "ledger " + ledger + " has " + std::to_string(names) +
           " names (hard links to one file): SQLite keeps a ledger's log and locks beside the "
           "name it is opened by, so stations using two names would give every identity twice; "
           "remove the other names and give every station the same path";
}

std::string mountedOnItsOwn(const std::string& ledger)
{
    return "ledger " + ledger +
           " is a file mounted on its own (as a container's volume of one file is): SQLite keeps "
           "a ledger's log and locks beside the name it is opened by, so stations using it by "
           "another name would give every identity twice; mount the directory that holds it "
           "instead, and give every station the same path";
}

std::string refusedLine(const std::string& target, const std::string& message)
{
    return "{\"target\":\"" + target + "\",\"outcome\":\"refused\",\"message\":\"" + message +
           "\"}\n";
}

class LedgerFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RunResult r = runFactory({"init", "-ledger", ledger(), "-serial", "SN-####",
                                        "-mac-pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"});
        ASSERT_EQ(r.status, 0) << r.err;
        duko_ = dir_.write("duko.json", BoardJSON::duKo().text());
    }

    std::string ledger() const { return dir_.path() + "/ledger.db"; }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    std::vector<std::string> stationArgs(const std::string& location) const
    {
        return {"-ledger",  location, "-template", duko_,
                "-station", "line-1", "-date",     "01.02.2024"};
    }

    RunResult program(const std::string& location, const std::string& target,
                      const RunOptions& options = {})
    {
        std::vector<std::string> args = stationArgs(location);
        args.insert(args.begin(), "program");
        args.push_back(target);
        return runFactory(args, options);
    }

    // The boards of the ledger at location, by serial number and state.
    static std::string boards(const std::string& location)
    {
        const RunResult r = runFactory({"list", "-ledger", location});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string shown;
        for (std::size_t line = r.out.find('\n'); line != std::string::npos;) {
            const std::size_t end = r.out.find('\n', line + 1);
            if (end == std::string::npos)
                break;
            const std::string row = r.out.substr(line + 1, end - line - 1);
            const std::size_t variant = row.find(',');
            const std::size_t state = row.find(',', variant + 1) + 1;
            shown += row.substr(0, variant) + " " +
                     row.substr(state, row.find(',', state) - state) + "\n";
            line = end;
        }
        return shown;
    }

    TempDir dir_;
    std::string duko_;
};

// A second name, made before the station starts: every command through
// either name is refused at once (status 1; the station's 2, "did not
// start"); once the other name is gone, the ledger is as it was.
TEST_F(LedgerFileTest, AHardLinkIsRefused)
{
    ASSERT_EQ(program(ledger(), dir_.write("a.bin", "")).status, 0);
    const std::string link = path("second.db");
    ASSERT_EQ(::link(ledger().c_str(), link.c_str()), 0);
    const std::string target = dir_.write("b.bin", "");
    for (const std::string& name : {link, ledger()}) {
        SCOPED_TRACE(name);
        const RunResult r = program(name, target);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + secondName(name, 2) + "\n");
        const RunResult list = runFactory({"list", "-ledger", name});
        EXPECT_EQ(list.status, 1);
        EXPECT_EQ(list.err, r.err);
        RunOptions input;
        input.stdinPath = dir_.write("input", target + "\n");
        std::vector<std::string> args = stationArgs(name);
        args.insert(args.begin(), "station");
        const RunResult station = runFactory(args, input);
        EXPECT_EQ(station.status, 2);
        EXPECT_EQ(station.out, "");
        EXPECT_EQ(station.err, r.err);
    }
    EXPECT_EQ(readFile(target), "");
    ASSERT_EQ(::unlink(link.c_str()), 0);
    EXPECT_EQ(boards(ledger()), "SN-0001 programmed\n");
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(program(ledger(), target).status, 0);
    EXPECT_EQ(boards(ledger()), "SN-0001 programmed\nSN-0002 programmed\n");
}

// The ledger's file mounted at a second path, as a container's volume of
// one file is, in a mount namespace of the test's own: the station that
// uses that path is refused before anything is allocated, the one that uses
// the file's own name carries on, and the ledger stays whole.
TEST_F(LedgerFileTest, AFileMountedOnItsOwnIsRefused)
{
    ASSERT_EQ(program(ledger(), dir_.write("a.bin", "")).status, 0);
    const TempDir container;
    const std::string mounted = container.write("ledger.db", "");
    RunOptions volume;
    volume.binds = {{ledger(), mounted}};
    const std::string target = dir_.write("b.bin", "");
    const RunResult r = program(mounted, target, volume);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + mountedOnItsOwn(mounted) + "\n");
    EXPECT_EQ(readFile(target), "");
    // Under the file's own name, inside the same namespace, it is fine.
    const RunResult own = program(ledger(), target, volume);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(readFile(mounted), "");
    EXPECT_EQ(boards(ledger()), "SN-0001 programmed\nSN-0002 programmed\n");
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
}

// What happens to a running station's ledger between two boards: the next
// board is refused before anything is allocated, the station prints its
// line and stops with status 2 and the reason, and the ledger it had holds
// what it held.
TEST_F(LedgerFileTest, AStationWhoseLedgerIsGoneStops)
{
    const std::string old = path("old.db");
    auto moveAway = [&] {
        for (const std::string suffix : {"", "-wal", "-shm"})
            ASSERT_EQ(::rename((ledger() + suffix).c_str(), (old + suffix).c_str()), 0) << suffix;
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string message;
        std::string oldLedger; // where the station's ledger is afterwards
    };
    const Case cases[] = {
        {"hard link", [&] { ASSERT_EQ(::link(ledger().c_str(), old.c_str()), 0); },
         secondName(ledger(), 2), ledger()},
        {"moved away", moveAway,
         "ledger " + ledger() +
             " is no longer at its name (moved away while it was open): nothing more is "
             "allocated from it, as no other station finds its boards",
         old},
        {"replaced",
         [&] {
             moveAway();
             const RunResult r = runFactory({"init", "-ledger", ledger(), "-serial", "X-####",
                                             "-mac-pool", "02:1a:2b:00:01:00/40"});
             ASSERT_EQ(r.status, 0) << r.err;
         },
         "ledger " + ledger() +
             " is another file than the one opened (replaced while it was open): nothing more "
             "is allocated from the old one, whose boards no other station sees",
         old},
    };
    std::string held; // what the ledger holds after each case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationProcess station(stationArgs(ledger()), dir_,
                               "station-" + std::to_string(held.size()));
        const std::string first = dir_.write("first.bin", "");
        const std::string next = dir_.write("next.bin", "");
        ASSERT_TRUE(station.feed(first));
        const std::string line = station.nextLine();
        ASSERT_NE(line.find("\"outcome\":\"programmed\""), std::string::npos) << line;
        c.change();
        ASSERT_TRUE(station.feed(next));
        EXPECT_EQ(station.nextLine(), refusedLine(next, c.message));
        EXPECT_EQ(station.finish(), 2); // stopped on its own, before its input ended
        EXPECT_EQ(station.errors(), "Error: " + c.message + "\n");
        EXPECT_EQ(readFile(next), "");
        if (c.name == "hard link") {
            ASSERT_EQ(::unlink(old.c_str()), 0);
        }
        held += line.substr(line.find("SN-"), 7) + " programmed\n";
        EXPECT_EQ(boards(c.oldLedger), held);
        EXPECT_EQ(queryLedger(c.oldLedger, "PRAGMA integrity_check"), "ok");
        // Back to one ledger at the name for the next case.
        if (c.oldLedger == old) {
            // The integrity check's own connection took the log in.
            for (const std::string suffix : {"", "-wal", "-shm"}) {
                ::unlink((ledger() + suffix).c_str());
                if (exists(old + suffix)) {
                    ASSERT_EQ(::rename((old + suffix).c_str(), (ledger() + suffix).c_str()), 0);
                }
            }
        }
    }
    EXPECT_EQ(held, "SN-0001 programmed\nSN-0002 programmed\nSN-0003 programmed\n");
}

std::string inUseUnderAnotherName(const std::string& ledger)
{
    return "ledger " + ledger +
           " is in use under another name (moved or linked while a station has it open): SQLite "
           "keeps a ledger's log and locks beside the name it is opened by, so a station using "
           "this name would give every identity twice; give every station the name the running "
           "ones use, or stop them first";
}

// The ledger renamed under a running station, which keeps its log and
// index under the old name: a second station on the new name is refused
// before anything is allocated, and the first stops at its next board. The
// ledger, its files brought together again, holds the first's board alone.
TEST_F(LedgerFileTest, ALedgerMovedUnderARunningStationIsRefusedUnderItsNewName)
{
    StationProcess station(stationArgs(ledger()), dir_, "station");
    const std::string first = dir_.write("first.bin", ""), next = dir_.write("next.bin", "");
    ASSERT_TRUE(station.feed(first));
    ASSERT_NE(station.nextLine().find("\"serial\":\"SN-0001\""), std::string::npos);
    const std::string moved = path("moved.db");
    ASSERT_EQ(::rename(ledger().c_str(), moved.c_str()), 0);
    const std::string target = dir_.write("b.bin", "");
    const RunResult r = program(moved, target);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + inUseUnderAnotherName(moved) + "\n");
    EXPECT_EQ(readFile(target), "");
    ASSERT_TRUE(station.feed(next));
    EXPECT_EQ(station.nextLine(),
              refusedLine(next, "ledger " + ledger() +
                                    " is no longer at its name (moved away while it was open): "
                                    "nothing more is allocated from it, as no other station "
                                    "finds its boards"));
    EXPECT_EQ(station.finish(), 2);
    ASSERT_EQ(::rename(moved.c_str(), ledger().c_str()), 0);
    EXPECT_EQ(boards(ledger()), "SN-0001 programmed\n");
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
}

// What shares a running station's ledger under the same files: a second
// station by the same name, by a link to the file or through a linked
// directory, and a station's own two connections, its loop's and its
// page's (that station then stops at its page's address, which another
// socket holds, once both are open).
TEST_F(LedgerFileTest, AStationsLedgerIsSharedUnderItsOwnName)
{
    StationProcess running(stationArgs(ledger()), dir_, "running");
    ASSERT_TRUE(running.feed(dir_.write("first.bin", "")));
    ASSERT_NE(running.nextLine().find("\"serial\":\"SN-0001\""), std::string::npos);
    ASSERT_EQ(::symlink("ledger.db", path("link.db").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.path().c_str(), path("linked-dir").c_str()), 0);
    int n = 1;
    for (const std::string& name : {ledger(), path("link.db"), path("linked-dir/ledger.db")}) {
        SCOPED_TRACE(name);
        const RunResult r = program(name, dir_.write("b" + std::to_string(++n) + ".bin", ""));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }

    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::vector<std::string> args = stationArgs(ledger());
    args.insert(args.begin(), "station");
    args.insert(args.end(), {"-http", listen});
    RunOptions input;
    input.stdinPath = dir_.write("input", "");
    const RunResult paged = runFactory(args, input);
    ::close(held);
    EXPECT_EQ(paged.status, 2);
    EXPECT_EQ(paged.err, "Error: listen on " + listen + ": address already in use\n");

    EXPECT_EQ(running.finish(), 0);
    EXPECT_EQ(boards(ledger()),
              "SN-0001 programmed\nSN-0002 programmed\nSN-0003 programmed\nSN-0004 programmed\n");
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
}

// What a descriptor's link in /proc names: "PATH (deleted)" for a file
// deleted since it was opened.
std::string linkOf(const std::string& fd)
{
    char link[PATH_MAX];
    const ssize_t n = ::readlink(fd.c_str(), link, sizeof link);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The ledger's files deleted under a running station: init at the same
// path is refused while the station still has them open, saying where they
// can be copied from; the station's next board is refused and the station
// stops; then init makes a new ledger.
TEST_F(LedgerFileTest, ALedgerDeletedUnderAStationStopsIt)
{
    StationProcess station(stationArgs(ledger()), dir_, "station");
    const std::string first = dir_.write("first.bin", "");
    const std::string next = dir_.write("next.bin", "");
    ASSERT_TRUE(station.feed(first));
    ASSERT_NE(station.nextLine().find("\"serial\":\"SN-0001\""), std::string::npos);
    for (const std::string suffix : {"", "-wal", "-shm"})
        ASSERT_EQ(::unlink((ledger() + suffix).c_str()), 0);

    const std::vector<std::string> init = {
        "init", "-ledger", ledger(), "-serial", "SN-####", "-mac-pool", "02:1a:2b:00:00:00/44"};
    const RunResult refused = runFactory(init);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const std::string pid = std::to_string(station.pid());
    const std::string said = "Error: ledger " + ledger() + " was deleted, but process " + pid +
                             " still has it open, and a new ledger here would give its serial "
                             "numbers and addresses again: stop that station first; until it "
                             "stops, the old ledger can be copied out of /proc/" +
                             pid + "/fd/";
    ASSERT_EQ(refused.err.substr(0, said.size()), said) << refused.err;
    // The descriptors it names are the station's ledger and log.
    const std::string rest = refused.err.substr(said.size());
    const std::string ledgerFd = rest.substr(0, rest.find(' '));
    const std::string logFd =
        rest.substr(rest.rfind('/') + 1, rest.rfind(')') - rest.rfind('/') - 1);
    EXPECT_EQ(rest, ledgerFd + " (and its log, " + ledger() + "-wal, out of /proc/" + pid + "/fd/" +
                        logFd + ")\n");
    EXPECT_EQ(linkOf("/proc/" + pid + "/fd/" + ledgerFd), ledger() + " (deleted)");
    EXPECT_EQ(linkOf("/proc/" + pid + "/fd/" + logFd), ledger() + "-wal (deleted)");
    EXPECT_FALSE(exists(ledger()));
    // As the message says: the station's ledger as it is now, copied out.
    const TempDir copy;
    copy.write("ledger.db", readFile("/proc/" + pid + "/fd/" + ledgerFd));
    copy.write("ledger.db-wal", readFile("/proc/" + pid + "/fd/" + logFd));
    EXPECT_EQ(boards(copy.path() + "/ledger.db"), "SN-0001 programmed\n");

    const std::string gone = "ledger " + ledger() +
                             " was deleted while it was open: nothing more is allocated from it, "
                             "as no other station sees its boards and they are lost when it is "
                             "closed";
    ASSERT_TRUE(station.feed(next));
    EXPECT_EQ(station.nextLine(), refusedLine(next, gone));
    EXPECT_EQ(station.finish(), 2); // stopped on its own, before its input ended
    EXPECT_EQ(station.errors(), "Error: " + gone + "\n");
    EXPECT_EQ(readFile(next), "");

    const RunResult made = runFactory(init);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(runFactory({"pools", "-ledger", ledger()})
                    .out.starts_with("serial SN-#### next SN-0001 free 9999\n"));
}

#ifdef IDPLATE_FAULT_SHIM
// The log of the ledger at ledger, as the fault shim's trace of a run
// names the ledger's files: an SQLite ledger's commit that must survive a
// power cut is followed by a sync of its log (the -wal file), since
// synchronous=NORMAL leaves the log in the page cache.
struct Trace {
    std::vector<std::string> lines;

    // Whether the log is synced after its last write before line end (the
    // whole trace: npos).
    bool logSyncedBefore(const std::string& ledger, std::size_t end = std::string::npos) const
    {
        end = std::min(end, lines.size());
        std::size_t written = end;
        for (std::size_t i = 0; i < end; ++i)
            if (lines[i] == "write " + ledger + "-wal")
                written = i;
        if (written == end)
            return false;
        for (std::size_t i = written + 1; i < end; ++i)
            if (lines[i] == "fsync " + ledger + "-wal")
                return true;
        return false;
    }

    // The first write to a file that is none of the ledger's.
    std::size_t firstWriteOutside(const std::string& ledger) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with("write ") && !lines[i].starts_with("write " + ledger))
                return i;
        return std::string::npos;
    }
};

TEST_F(LedgerFileTest, EveryDurableCommitIsSyncedBeforeWhatFollowsIt)
{
    const std::string trace = path("trace");
    auto traced = [&](std::vector<std::string> args) {
        ::unlink(trace.c_str());
        RunOptions options;
        options.env = {{"LD_PRELOAD", stagedCopy(IDPLATE_FAULT_SHIM)},
                       {"IDPLATE_FAULT_TRACE", trace},
                       {"IDPLATE_FAULT_TRACE_WRITES", "1"}};
        const RunResult r = runFactory(std::move(args), options);
        EXPECT_EQ(r.status, 0) << r.err;
        Trace t;
        std::string all = readFile(trace);
        for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            t.lines.push_back(all.substr(at, end - at));
        return t;
    };

    // The allocation, before the first byte of the board's image goes
    // anywhere.
    const std::string target = path("b.bin");
    std::vector<std::string> args = stationArgs(ledger());
    args.insert(args.begin(), "program");
    args.push_back(target);
    const Trace program = traced(args);
    const std::size_t image = program.firstWriteOutside(ledger());
    ASSERT_NE(image, std::string::npos) << "the image was not written";
    EXPECT_TRUE(program.lines[image].starts_with("write " + target)) << program.lines[image];
    EXPECT_TRUE(program.logSyncedBefore(ledger(), image))
        << "the allocation was not synced before the image was written";

    // A void and a new pool, once their commits are made.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"void", "-ledger", ledger(), "-serial", "SN-0001", "-reason",
                                   "cracked", "-station", "line-1"},
          std::vector<std::string>{"add-pool", "-ledger", ledger(), "02:1a:2b:00:01:00/40"}}) {
        SCOPED_TRACE(command[0]);
        const Trace t = traced(command);
        EXPECT_TRUE(t.logSyncedBefore(ledger())) << "not synced after its commit";
    }
    EXPECT_EQ(boards(ledger()), "SN-0001 void\n");
}
#endif

} // namespace
