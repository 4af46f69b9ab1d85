// The station that stays up (idplate-factory station), and what program,
// station and rework check about a target before an identity is spent on
// it: exit status, standard output and standard error byte for byte, what
// reaches the targets, and what the ledger holds afterwards.
#include "board_json.h"
#include "cases.h"
#include "fileio.h"
#include "ledger/ledger.h"
#include "ledgers.h"
#include "loop_device.h"
#include "node.h"
#include "output.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

// The line station prints for a programmed DU-KO board of the test ledger,
// whose pool starts at 02:1a:2b:00:00:00: board n (from 1) has addresses
// 2n - 2 and 2n - 1.
std::string programmedLine(const std::string& target, int n)
{
    auto mac = [](int i) {
        char text[18];
        std::snprintf(text, sizeof text, "02:1a:2b:00:00:%02x", i);
        return std::string(text);
    };
    char serial[8];
    std::snprintf(serial, sizeof serial, "SN-%04d", n);
    return "{\"target\":\"" + target + "\",\"outcome\":\"programmed\",\"serial\":\"" + serial +
           "\",\"variant\":\"DU-KO\",\"macs\":[\"" + mac(2 * n - 2) + "\",\"" + mac(2 * n - 1) +
           "\"]}\n";
}

Bytes filled(std::size_t size, std::uint8_t value)
{
    return Bytes(size, std::byte{value});
}

std::string refusedLine(const std::string& target, const std::string& message)
{
    return "{\"target\":\"" + target + "\",\"outcome\":\"refused\",\"message\":\"" + message +
           "\"}\n";
}

// A station's line for a board that got an identity: target, outcome,
// serial number, variant, addresses and message, as outcomeLine writes it.
std::string boardLine(const std::string& target, const std::string& outcome, int n,
                      const std::string& message)
{
    std::string line = programmedLine(target, n);
    line.replace(line.find("\"programmed\""), 12, "\"" + outcome + "\"");
    if (message.empty())
        return line;
    line.resize(line.size() - 2); // "}\n"
    line += ",\"message\":";
    appendJSONString(line, message);
    return line + "}\n";
}

class StationTest : public ::testing::Test {
protected:
    std::string ledger() const { return dir_.path() + "/ledger.db"; }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    void SetUp() override
    {
        const RunResult r = runFactory({"init", "-ledger", ledger(), "-serial", "SN-####",
                                        "-mac-pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"});
        ASSERT_EQ(r.status, 0) << r.err;
        duko_ = dir_.write("duko.json", BoardJSON::duKo().text());
    }

    // idplate-factory station with the lines of input on its standard
    // input.
    RunResult station(const std::string& input, std::vector<std::string> extra = {},
                      RunOptions options = {})
    {
        std::vector<std::string> args = {"station",  "-ledger", ledger(), "-template", duko_,
                                         "-station", "line-1",  "-date",  "01.02.2024"};
        args.insert(args.end(), extra.begin(), extra.end());
        options.stdinPath = dir_.write("input", input);
        options.deadlineSeconds = 60;
        return runFactory(args, options);
    }

    RunResult program(const std::string& target, std::vector<std::string> extra = {},
                      RunOptions options = {})
    {
        std::vector<std::string> args = {"program",  "-ledger", ledger(), "-template", duko_,
                                         "-station", "line-1",  "-date",  "01.02.2024"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(target);
        options.deadlineSeconds = 60;
        return runFactory(args, options);
    }

    std::string list()
    {
        const RunResult r = runFactory({"list", "-ledger", ledger()});
        EXPECT_EQ(r.status, 0) << r.err;
        return withoutTimes(r.out);
    }

    std::string pools()
    {
        const RunResult r = runFactory({"pools", "-ledger", ledger()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The serial number idplate reads from the image at target.
    static std::string serialOn(const std::string& target)
    {
        return fieldOn(target, "serialNumber");
    }

    // The text field of the common record that idplate reads from the image
    // at target.
    static std::string fieldOn(const std::string& target, const std::string& field)
    {
        const RunResult r = runIdplate({"-sysfs-path", target});
        const std::regex text("\"" + field + "\": \"([^\"]*)\"");
        std::smatch m;
        return std::regex_search(r.out, m, text) ? std::string(m[1]) : "";
    }

    TempDir dir_;
    std::string duko_;
};

// Every line gets its line of output at once, in order; a bad line is
// refused with its reason and never ends the run, and nothing is
// allocated for it.
TEST_F(StationTest, ProgramsEveryLineAndRefusesTheBadOnes)
{
    const std::string a = dir_.write("a.bin", ""), blanks = dir_.write("with blanks.bin", "");
    const std::string crlf = dir_.write("crlf.bin", "");
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(ledger().c_str(), path("ledger-link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    const std::string input = "\xEF\xBB\xBF" + a + "\n" +     // a byte-order mark before the first
                              "\n" +                          // empty
                              path("missing.bin") + "\n" +    // must exist
                              path("dir") + "\n" +            // a directory
                              blanks + "\n" +                 // blanks in the path
                              std::string(5000, 'x') + "\n" + // longer than a path
                              path("\xff\xfe.bin") + "\n" +   // no UTF-8
                              crlf + "\r\n" +                 // a line from another editor
                              a + "\n" +                      // holds SN-0001 now
                              path("ledger-link") + "\n" +    // the ledger, through a link
                              duko_ + "\n" +                  // the template
                              path("fifo");                   // no line end at the end
    const RunResult r = station(input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        withoutTimes(r.out),
        programmedLine(a, 1) + refusedLine("", "empty line") +
            refusedLine(path("missing.bin"),
                        "open " + path("missing.bin") + ": no such file or directory") +
            refusedLine(path("dir"), "open " + path("dir") + ": is a directory") +
            programmedLine(blanks, 2) + refusedLine("", "line longer than 4096 bytes") +
            refusedLine(path("\\ufffd\\ufffd.bin"),
                        "target \\\"" + path("\\\\xff\\\\xfe.bin") + "\\\" is not UTF-8 text") +
            programmedLine(crlf, 3) +
            refusedLine(a, "target " + a +
                               " holds board SN-0001, which the ledger has as programmed "
                               "(station line-1, {time}); idplate-factory rework -serial "
                               "SN-0001 writes that identity again") +
            refusedLine(path("ledger-link"),
                        path("ledger-link") +
                            " is the ledger, which no board's image may overwrite") +
            refusedLine(duko_, duko_ + " is the template, which no board's image may "
                                       "overwrite") +
            refusedLine(path("fifo"), path("fifo") + " is a FIFO: what is written there "
                                                     "cannot be read back"));
    EXPECT_EQ(serialOn(a), "SN-0001");
    EXPECT_EQ(serialOn(blanks), "SN-0002");
    EXPECT_EQ(serialOn(crlf), "SN-0003");
    EXPECT_FALSE(exists(path("missing.bin")));
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0004 free 9996\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 6 free 10\n");
    const RunResult json = runProgram({"jq", "-c", "[.outcome, .serial]"}, r.out);
    EXPECT_EQ(json.status, 0) << json.err;
}

TEST_F(StationTest, EveryBoardProgrammedIsStatusZeroAndEachHasItsLabel)
{
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    const RunResult r = station(a + "\n" + b + "\n", {"-label", path("label-{serial}.zpl")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, programmedLine(a, 1) + programmedLine(b, 2));
    EXPECT_NE(readFile(path("label-SN-0001.zpl")).find("SN-0001"), std::string::npos);
    EXPECT_NE(readFile(path("label-SN-0002.zpl")).find("SN-0002"), std::string::npos);

    // No input at all: nothing to do, nothing done.
    const RunResult none = station("");
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

// A board whose label was not written is programmed, and its line says so
// and how to print the label again; but it is not a board done, and the
// station's status says so even when a later board went well.
TEST_F(StationTest, LabelNotWrittenIsStatusOne)
{
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    // A directory where the first board's label would go.
    const std::string taken = path("label-SN-0001.zpl");
    ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);
    const RunResult r = station(a + "\n" + b + "\n", {"-label", path("label-{serial}.zpl")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, boardLine(a, "programmed", 1,
                               "open " + taken +
                                   ": is a directory; board SN-0001 is programmed, "
                                   "idplate-factory label prints the label again") +
                         programmedLine(b, 2));
    EXPECT_EQ(serialOn(a), "SN-0001");
    EXPECT_NE(readFile(path("label-SN-0002.zpl")).find("SN-0002"), std::string::npos);
}

// A line that begins with { gives the board's target and its fields; the
// board keeps them, with the station's work order and software version,
// and list shows them and finds the board by one. A JSON line that breaks
// a rule is refused with its reason, nothing allocated for it.
TEST_F(StationTest, JSONLinesGiveTheBoardsFields)
{
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    struct Refused {
        std::string line;
        std::string message;
    };
    std::string many;
    for (int i = 0; i < 17; ++i)
        many += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":\"v\"";
    const std::vector<Refused> refused = {
        {"{\"target\": 5}", "target is number, not a string"},
        {"{\"target\": \"" + b + "\", \"slot\": \"3\"}", "unknown key \"slot\""},
        {"{\"target\": \"" + b + "\", \"target\": \"" + b + "\"}", "key \"target\" is given twice"},
        {"{\"fields\": {}}", "no target"},
        {"{\"target\": \"\"}", "target is empty"},
        {"{\"target\": \"" + b + "\", \"fields\": [\"pcb\"]}", "fields is array, not an object"},
        {"{\"target\": \"" + b + "\", \"fields\": {\"pcb\": 1}}",
         "field \"pcb\" is number, not a string"},
        {"{\"target\": \"" + b + "\", \"fields\": {\"PCB\": \"1\"}}",
         "field name \"PCB\" is not 1 to 32 of a-z 0-9 _ -"},
        {"{\"target\": \"" + b + "\", \"fields\": {\"pcb\": \"1\", \"pcb\": \"2\"}}",
         "field pcb is given twice"},
        {"{\"target\": \"" + b + "\", \"fields\": {\"pcb\": \"a\\u0007b\"}}",
         "field pcb \"a\\ab\" holds a control character"},
        {"{\"target\": \"" + b + "\", \"fields\": {\"pcb\": \"" + std::string(129, 'x') + "\"}}",
         "field pcb \"" + std::string(129, 'x') + "\" is longer than 128 bytes"},
        {"{\"target\": \"" + b + "\", \"fields\": {" + many + "}}", "17 fields, more than 16"},
        {"{\"target\": \"" + b + "\"", "not valid JSON: unexpected EOF"},
        {"{\"target\": \"" + b + "\"} x", "not valid JSON: more after the object"},
    };
    std::string input =
        "{\"target\": \"" + a + "\", \"fields\": {\"slot\": \"3\", \"pcb\": \"PCB-778812\"}}\n";
    std::string expected = programmedLine(a, 1);
    for (const Refused& r : refused) {
        input += r.line + "\n";
        expected += "{\"target\":";
        appendJSONString(expected, r.line);
        expected += ",\"outcome\":\"refused\",\"message\":";
        appendJSONString(expected, r.message);
        expected += "}\n";
    }
    input += b + "\n";
    expected += programmedLine(b, 2);
    const RunResult r = station(input, {"-work-order", "WO-2024-0518"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(withoutTimes(r.out), expected);
    EXPECT_EQ(serialOn(a), "SN-0001");
    EXPECT_EQ(serialOn(b), "SN-0002");

    const std::string software = ledgerSoftware();
    const std::string csv = list();
    EXPECT_NE(csv.find(",history,work_order,software,fields\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(" line-1 programmed,WO-2024-0518," + software +
                       ",pcb=PCB-778812; slot=3\nSN-0002,"),
              std::string::npos)
        << csv;
    EXPECT_TRUE(csv.ends_with(" line-1 programmed,WO-2024-0518," + software + ",\n")) << csv;
    const RunResult found =
        runFactory({"list", "-ledger", ledger(), "-format", "json", "-field", "pcb=PCB-778812"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(found.out.starts_with("{\"serial\":\"SN-0001\",")) << found.out;
    EXPECT_TRUE(found.out.ends_with("\"workOrder\":\"WO-2024-0518\",\"software\":\"" + software +
                                    "\",\"fields\":{\"pcb\":\"PCB-778812\",\"slot\":\"3\"}}\n"))
        << found.out;
    EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 1);
}

TEST_F(StationTest, RefusesToStart)
{
    const RunResult noLedger =
        runFactory({"station", "-ledger", path("none.db"), "-template", duko_});
    EXPECT_EQ(noLedger.status, 2);
    EXPECT_EQ(noLedger.out, "");
    EXPECT_EQ(noLedger.err, "Error: ledger " + path("none.db") +
                                " is not initialised: run idplate-factory init\n");
    const RunResult badTemplate =
        runFactory({"station", "-ledger", ledger(), "-template", path("none.json")});
    EXPECT_EQ(badTemplate.status, 2);
    EXPECT_EQ(badTemplate.err,
              "Error: open " + path("none.json") + ": no such file or directory\n");
    const RunResult positional =
        runFactory({"station", "-ledger", ledger(), "-template", duko_, path("a.bin")});
    EXPECT_EQ(positional.status, 2);
    EXPECT_EQ(positional.err.substr(0, positional.err.find('\n')),
              "Error: unexpected positional argument(s): [" + path("a.bin") + "]");
}

// The page's flags are checked before anything starts; an address that is
// taken stops the station before its first board.
TEST_F(StationTest, RefusesToStartItsPage)
{
    const struct {
        std::vector<std::string> args;
        std::string firstLine;
    } cases[] = {
        {{"-target", "/dev/null"}, "Error: -target needs -http"},
        {{"-http-read-only"}, "Error: -http-read-only needs -http"},
        {{"-http-host", "station-1"}, "Error: -http-host needs -http"},
        {{"-warn-free", "10"}, "Error: -warn-free needs -http"},
        {{"-http", "8080"},
         "invalid value \"8080\" for flag -http: not ADDRESS:PORT with a port from 1 to 65535"},
        {{"-http", ":8080"},
         "invalid value \":8080\" for flag -http: no address: 127.0.0.1 for this machine only, "
         "0.0.0.0 for every network it is on"},
        {{"-http", "station.factory:8080"},
         "invalid value \"station.factory:8080\" for flag -http: not an IPv4 address or "
         "localhost"},
        {{"-http", "127.0.0.1:8080", "-http-host", "station-1:8080"},
         "invalid value \"station-1:8080\" for flag -http-host: not a host name: letters, "
         "digits, '-' and '.', without a port"},
        {{"-http", "127.0.0.1:8080", "-http-read-only", "-target", "/dev/null"},
         "Error: -target needs the Program button, which -http-read-only leaves out"},
        {{"-http", "127.0.0.1:8080", "-warn-free", "-1"},
         "invalid value \"-1\" for flag -warn-free: not a number of addresses or serial "
         "numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        std::vector<std::string> args = {"station", "-ledger", ledger(), "-template", duko_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runFactory(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    }

    // A port another program holds.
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
    const std::string before = list();
    const RunResult taken = station(dir_.write("a.bin", "") + "\n", {"-http", listen});
    ::close(held);
    EXPECT_EQ(taken.status, 2);
    EXPECT_EQ(taken.out, "");
    EXPECT_EQ(taken.err, "Error: listen on " + listen + ": address already in use\n");
    EXPECT_EQ(list(), before);
}

// A stop asked for while a board is on its way ends the run once that
// board is recorded; one asked for while the station waits for a line
// ends it at once.
TEST_F(StationTest, StopsAfterTheBoardInHand)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string fifo = path("input-" + std::to_string(signal));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Held open for writing here, so that the station's open does not
        // wait and its input does not end.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const std::string out = path("out"), err = path("err");
        const pid_t pid = startFactory({"station", "-ledger", ledger(), "-template", duko_,
                                        "-station", "line-1", "-date", "01.02.2024"},
                                       out, err, fifo);
        auto feed = [&](const std::string& target) {
            const std::string line = target + "\n";
            return ::write(writer, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        };
        // The first board's line shows the station is up.
        const std::string first = dir_.write("first-" + std::to_string(signal) + ".bin", "");
        ASSERT_TRUE(feed(first));
        for (int i = 0; i < 600 && readFile(out).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(readFile(out), "") << readFile(err);
        // The second one is on its way, or about to be, when the signal
        // comes: the station finishes it or never starts it, and stops.
        const std::string second = dir_.write("second-" + std::to_string(signal) + ".bin", "");
        ASSERT_TRUE(feed(second));
        ::kill(pid, signal);
        EXPECT_EQ(waitFor(pid), 0) << readFile(err);
        ::close(writer);
        EXPECT_EQ(readFile(err), "");
        const std::string lines = readFile(out);
        EXPECT_EQ(serialOn(second).empty(), lines.find(second) == std::string::npos) << lines;
        EXPECT_EQ(
            runFactory({"list", "-ledger", ledger(), "-state", "allocated", "-format", "json"}).out,
            "");
    }
}

// A stop asked for while a board is written, the lines after it read
// already: the board in hand is finished, its line printed and its image
// whole; the next is never started, nothing is allocated for it, and the
// status is that of the boards done.
TEST_F(StationTest, StopDuringABoardIsHonouredBeforeTheNextLine)
{
    IDPLATE_NEED_FAULT_SHIM();
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", ""),
                      c = dir_.write("c.bin", "");
    const RunResult r = station(a + "\n" + b + "\n" + c + "\n", {},
                                withFaultShim({{"IDPLATE_FAULT_SIGNAL_ON_WRITE", a}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, programmedLine(a, 1));
    EXPECT_EQ(serialOn(a), "SN-0001");
    EXPECT_EQ(readFile(b).size(), 0u);
    EXPECT_EQ(readFile(c).size(), 0u);
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0002 free 9998\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 2 free 14\n");
}

// What cannot take a board is refused before anything is allocated, and
// left as it was.
TEST_F(StationTest, TargetsThatCannotTakeTheBoard)
{
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(duko_.c_str(), path("template-link").c_str()), 0);
    const std::string ledgerBefore = readFile(ledger());
    const std::string before = list();
    const struct {
        std::string target;
        std::string err;
    } cases[] = {
        {path("none/b.bin"), "open " + path("none/b.bin") + ": no such file or directory"},
        {path("dir"), "open " + path("dir") + ": is a directory"},
        {path("fifo"), path("fifo") + " is a FIFO: what is written there cannot be read back"},
        {ledger(), ledger() + " is the ledger, which no board's image may overwrite"},
        {path("template-link"),
         path("template-link") + " is the template, which no board's image may overwrite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const RunResult r = program(c.target);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    }
    EXPECT_EQ(list(), before);
    EXPECT_EQ(readFile(duko_), BoardJSON::duKo().text());
    EXPECT_FALSE(exists(path("none")));

    // A user who may not write the target, or the directory where its
    // replacement would be made.
    if (!canRunAsNobody())
        GTEST_SKIP() << "needs root to run the station as another user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(ledger().c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(path("closed").c_str(), 0755), 0);
    const std::string inClosed = path("closed/b.bin");
    ASSERT_EQ(::close(::open(inClosed.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
    ASSERT_EQ(::chmod(inClosed.c_str(), 0666), 0);
    const std::string readOnly = dir_.write("read-only.bin", "", 0444);
    RunOptions nobody;
    nobody.asNobody = true;
    for (const std::string& target : {inClosed, readOnly, path("closed/new.bin")}) {
        SCOPED_TRACE(target);
        const RunResult r = program(target, {}, nobody);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Error: open " + target + ": permission denied\n");
    }
    EXPECT_EQ(list(), before);
}

TEST_F(StationTest, ProgramRefusesABoardTheLedgerKnows)
{
    const std::string a = path("a.bin");
    ASSERT_EQ(program(a).status, 0);
    const std::string image = readFile(a);
    const RunResult again = program(a);
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(withoutTimes(again.err),
              "Error: target " + a +
                  " holds board SN-0001, which the ledger has as programmed (station line-1, "
                  "{time}); idplate-factory rework -serial SN-0001 writes that identity again\n");
    // -overwrite is for boards the ledger does not know.
    EXPECT_EQ(program(a, {"-overwrite"}).status, 2);
    EXPECT_EQ(readFile(a), image);

    // A void board's chip takes a new board with -overwrite only.
    ASSERT_EQ(runFactory({"void", "-ledger", ledger(), "-serial", "SN-0001", "-reason", "scrapped",
                          "-station", "line-1"})
                  .status,
              0);
    const RunResult voided = program(a);
    EXPECT_EQ(voided.status, 2);
    EXPECT_EQ(withoutTimes(voided.err),
              "Error: target " + a +
                  " holds board SN-0001, which the ledger has as void (station line-1, {time}); "
                  "-overwrite gives it a new identity\n");
    const RunResult overwritten = program(a, {"-overwrite"});
    EXPECT_EQ(overwritten.status, 0) << overwritten.err;
    EXPECT_EQ(serialOn(a), "SN-0002");
}

// rework writes a board's identity onto its own chip or a blank one, never
// onto another board's.
TEST_F(StationTest, ReworkRefusesAnotherBoardsChip)
{
    const std::string a = path("a.bin"), b = path("b.bin");
    ASSERT_EQ(program(a).status, 0);
    ASSERT_EQ(program(b).status, 0);
    const std::string imageB = readFile(b);
    const RunResult r =
        runFactory({"rework", "-ledger", ledger(), "-serial", "SN-0001", "-station", "line-2", b});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: target " + b +
                         " holds board SN-0002, not SN-0001; rework writes a board's identity "
                         "onto its own chip or a blank one\n");
    EXPECT_EQ(readFile(b), imageB);

    for (const std::string& target : {a, dir_.write("blank.bin", filled(256, 0xFF))}) {
        const RunResult ok = runFactory(
            {"rework", "-ledger", ledger(), "-serial", "SN-0001", "-station", "line-2", target});
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(serialOn(target), "SN-0001");
    }
}

struct HeldBoardCase {
    std::string name;
    std::function<Bytes()> chip; // what the target holds before the run
    std::vector<std::string> args;
    int status;
    std::string err; // {t}: the target; empty when the board is programmed
};

class HeldBoardTest : public StationTest, public ::testing::WithParamInterface<HeldBoardCase> {};

// A target holding a valid board is never given a second identity unless
// the board is one the ledger does not know (or a void one) and -overwrite
// says so; a blank chip, or one whose records do not check, is programmed.
TEST_P(HeldBoardTest, BoardOnTheTarget)
{
    const HeldBoardCase& c = GetParam();
    const std::string target = dir_.write("chip.bin", c.chip());
    const std::string before = list();
    const RunResult r = program(target, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(serialOn(target), "SN-0001");
        return;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: " + withPlaceholder(withPlaceholder(c.err, "{t}", target), "{l}", ledger()) +
                  "\n");
    EXPECT_EQ(list(), before);
    EXPECT_EQ(readFile(target),
              std::string(reinterpret_cast<const char*>(c.chip().data()), c.chip().size()));
}

// A board of another ledger: a valid image the test's own builder makes.
Bytes otherBoard()
{
    ProductAgnosticEeprom common = validCommon();
    common.SerialNumber = textField<32>("OTHER-7");
    Bytes image = imageOf(common, validDuKo());
    image.resize(512, std::byte{0xFF});
    return image;
}

Bytes brokenBoard()
{
    Bytes image = otherBoard();
    image[20] ^= std::byte{1}; // the common record's CRC-32 no longer matches
    return image;
}

// A valid common record, and a device record whose CRC-32 fails: no board.
Bytes brokenDeviceRecord()
{
    Bytes image = otherBoard();
    image[256 + 8] ^= std::byte{1}; // a byte of its mac1
    return image;
}

INSTANTIATE_TEST_SUITE_P(
    Chips, HeldBoardTest,
    ::testing::Values(HeldBoardCase{"Erased", [] { return filled(512, 0xFF); }, {}, 0, ""},
                      HeldBoardCase{"Zeroed", [] { return filled(512, 0x00); }, {}, 0, ""},
                      HeldBoardCase{"Empty", [] { return Bytes(); }, {}, 0, ""},
                      HeldBoardCase{"RecordsDoNotCheck", brokenBoard, {}, 0, ""},
                      HeldBoardCase{"DeviceRecordDoesNotCheck", brokenDeviceRecord, {}, 0, ""},
                      HeldBoardCase{"UnknownBoard",
                                    otherBoard,
                                    {},
                                    2,
                                    "target {t} holds board OTHER-7, which ledger {l} does not "
                                    "know; -overwrite gives it a new identity"},
                      HeldBoardCase{"UnknownBoardOverwritten", otherBoard, {"-overwrite"}, 0, ""}),
    caseName<HeldBoardCase>);

struct BoardDateCase {
    std::string name;
    std::vector<std::string> args;
    std::string beforeMidnight, afterMidnight; // the dates of the two boards
};

class BoardDateTest : public StationTest, public ::testing::WithParamInterface<BoardDateCase> {};

// A station that runs past midnight: without -date each board takes the
// local day it is allocated on, so the board after midnight the new one;
// with -date every board takes that date. The image and the ledger agree.
TEST_P(BoardDateTest, StationRunsPastMidnight)
{
    IDPLATE_NEED_FAULT_SHIM();
    const BoardDateCase& c = GetParam();
    // The station's clock is the test's moved by what this file says,
    // replaced whole so that the station never reads half of it.
    const std::string clock = path("clock");
    auto setClock = [&](std::time_t to) {
        dir_.write("clock.new", std::to_string(to - std::time(nullptr)));
        return std::rename(path("clock.new").c_str(), clock.c_str()) == 0;
    };
    // 17.05.2024 23:59:30 in the station's zone, three hours east of UTC,
    // where the UTC date is still the 17th after local midnight. The half
    // minute is for the station to start.
    std::tm utc{};
    utc.tm_year = 2024 - 1900;
    utc.tm_mon = 5 - 1;
    utc.tm_mday = 17;
    utc.tm_hour = 20;
    utc.tm_min = 59;
    utc.tm_sec = 30;
    const std::time_t lateEvening = ::timegm(&utc);
    ASSERT_TRUE(setClock(lateEvening));

    std::vector<std::string> args = {"-ledger", ledger(), "-template", duko_, "-station", "line-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    StationProcess station(
        args, dir_, "station",
        withFaultShim({{"IDPLATE_FAULT_CLOCK_FILE", clock}, {"TZ", "EAT-3"}}).env);
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    ASSERT_TRUE(station.feed(a));
    EXPECT_EQ(station.nextLine(), programmedLine(a, 1)) << station.errors();
    // 00:00:05 on the 18th.
    ASSERT_TRUE(setClock(lateEvening + 35));
    ASSERT_TRUE(station.feed(b));
    EXPECT_EQ(station.nextLine(), programmedLine(b, 2)) << station.errors();
    EXPECT_EQ(station.finish(), 0) << station.errors();
    EXPECT_EQ(station.errors(), "");

    EXPECT_EQ(fieldOn(a, "date"), c.beforeMidnight);
    EXPECT_EQ(fieldOn(b, "date"), c.afterMidnight);
    const std::string boards = list();
    for (const auto& [serial, date] :
         {std::pair{"SN-0001", c.beforeMidnight}, {"SN-0002", c.afterMidnight}})
        EXPECT_NE(boards.find(std::string("\n") + serial +
                              ",DU-KO,programmed,line-1,{time},{time}," + date + ","),
                  std::string::npos)
            << boards;
}

INSTANTIATE_TEST_SUITE_P(
    Dates, BoardDateTest,
    ::testing::Values(BoardDateCase{"Today", {}, "17.05.2024", "18.05.2024"},
                      BoardDateCase{"Given", {"-date", "01.02.2024"}, "01.02.2024", "01.02.2024"}),
    caseName<BoardDateCase>);

// A process that has ended: its PID is no running process, until the
// kernel gives it again, which it does only after going through all the
// others.
pid_t endedProcess()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    waitFor(pid);
    return pid;
}

// What a file named like a temporary one is.
enum class Leftover {
    Image,          // a board's image
    LargestImage,   // a PNG label of 1 MiB
    TooLarge,       // a byte more
    Link,           // a symbolic link to a file of the test's
    Directory,      // an empty directory
    OtherUsersFile, // an image owned by nobody
    Data,           // 144 bytes that are no image or label
    Locked,         // an image that the test holds locked, as a live writer does
};

// What a station's temporary file holds: a board's image, or a label of
// size bytes, of the form its name says.
std::string leftoverContents(const std::string& name, std::size_t size = 0)
{
    std::string start;
    if (name.find(".png") != std::string::npos)
        start = "\x89PNG\r\n\x1a\n";
    else if (name.find(".zpl") != std::string::npos)
        start = "^XA\n";
    else if (name.find(".svg") != std::string::npos)
        start = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg>";
    else
        return std::string(reinterpret_cast<const char*>(duKoBoard().bytes().data()),
                           duKoBoard().bytes().size());
    start.resize(std::max(size, start.size()), ' ');
    return start;
}

struct LeftoverCase {
    std::string name; // {ended}: an ended process's PID, {running}: the test's own
    Leftover kind;
    bool removed;
};

// The temporary files that a station's earlier runs left beside its
// targets, killed before they renamed them, are removed; anything else is
// left as it was: what a running process is writing, what is not a
// regular file of the station's user of an image's size, and names only
// like theirs.
TEST_F(StationTest, RemovesTheTemporaryFilesOfItsEndedRuns)
{
    const LeftoverCase cases[] = {
        {"a.bin.tmp{ended}-0", Leftover::Image, true},
        {"cut-to-fit.tmp{ended}-42", Leftover::Image, true},
        {"label-SN-0007.png.tmp{ended}-1", Leftover::LargestImage, true},
        {"b.bin.tmp{running}-0", Leftover::Image, false},
        {"c.bin.tmp{ended}-0", Leftover::TooLarge, false},
        {"d.bin.tmp{ended}-0", Leftover::Link, false},
        {"e.bin.tmp{ended}-0", Leftover::Directory, false},
        {"f.bin.tmp{ended}-0", Leftover::OtherUsersFile, false},
        {"a.tmp12x-3", Leftover::Image, false},
        {"a.tmp", Leftover::Image, false},
        {".tmp{ended}-0", Leftover::Image, false},
        {"a.tmp{ended}-", Leftover::Image, false},
        {"a.tmp{ended}", Leftover::Image, false},
        {"g.bin.tmp{ended}-0", Leftover::Data, false},
        {"h.bin.tmp{ended}-0", Leftover::Locked, false},
        {"label-SN-0008.svg.tmp{ended}-0", Leftover::Image, true},
        {"label-SN-0009.zpl.tmp{ended}-0", Leftover::Image, true},
    };
    std::vector<Descriptor> held;
    const std::string ended = std::to_string(endedProcess());
    const std::string running = std::to_string(::getpid());
    ASSERT_EQ(::mkdir(path("lines").c_str(), 0755), 0);
    const std::string target = dir_.write("lines/target.bin", "");
    const std::string linked = dir_.write("linked.bin", "the test's");
    std::vector<std::string> left = {"target.bin"};
    for (const LeftoverCase& c : cases) {
        const std::string name =
            withPlaceholder(withPlaceholder(c.name, "{ended}", ended), "{running}", running);
        const std::string file = path("lines/" + name);
        switch (c.kind) {
        case Leftover::Image: dir_.write("lines/" + name, leftoverContents(name)); break;
        case Leftover::LargestImage:
            dir_.write("lines/" + name, leftoverContents(name, 1 << 20));
            break;
        case Leftover::TooLarge:
            dir_.write("lines/" + name, leftoverContents(name + ".png", (1 << 20) + 1));
            break;
        case Leftover::Data: dir_.write("lines/" + name, filled(144, 0xA5)); break;
        case Leftover::Locked:
            dir_.write("lines/" + name, leftoverContents(name));
            held.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
            break;
        case Leftover::Link: ASSERT_EQ(::symlink(linked.c_str(), file.c_str()), 0); break;
        case Leftover::Directory: ASSERT_EQ(::mkdir(file.c_str(), 0755), 0); break;
        case Leftover::OtherUsersFile:
            // Only root may give a file to another user.
            if (!canRunAsNobody())
                continue;
            dir_.write("lines/" + name, leftoverContents(name));
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            break;
        }
        if (!c.removed)
            left.push_back(name);
    }
    std::sort(left.begin(), left.end());

    const RunResult r = station(target + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, programmedLine(target, 1));
    EXPECT_EQ(listing(path("lines")), left);
    EXPECT_EQ(readFile(linked), "the test's");
}

// Where and when a station looks for them: at its start, in its label
// pattern's directory; in a target's directory the first time a line
// names a target there, before that board, and never again in that run.
// program never looks.
TEST_F(StationTest, LooksForTemporaryFilesOnceInEachDirectory)
{
    const std::string ended = std::to_string(endedProcess());
    for (const char* directory : {"labels", "lines", "other"})
        ASSERT_EQ(::mkdir(path(directory).c_str(), 0755), 0);
    auto leftover = [&](const std::string& directory, const std::string& name) {
        return dir_.write(directory + "/" + name + ".tmp" + ended + "-0", leftoverContents(name));
    };

    const std::string label = leftover("labels", "SN-0042.zpl");
    const RunResult noBoard = station("", {"-label", path("labels/{serial}.zpl")});
    EXPECT_EQ(noBoard.status, 0) << noBoard.err;
    EXPECT_EQ(noBoard.out, "");
    EXPECT_FALSE(exists(label));

    const std::string a = dir_.write("lines/a.bin", ""), b = dir_.write("lines/b.bin", ""),
                      c = dir_.write("other/c.bin", "");
    const std::string early = leftover("lines", "x.bin");
    StationProcess station(
        {"-ledger", ledger(), "-template", duko_, "-station", "line-1", "-date", "01.02.2024"},
        dir_, "station");
    ASSERT_TRUE(station.feed(a));
    EXPECT_EQ(station.nextLine(), programmedLine(a, 1)) << station.errors();
    EXPECT_FALSE(exists(early));
    const std::string late = leftover("lines", "y.bin"), elsewhere = leftover("other", "z.bin");
    ASSERT_TRUE(station.feed(b));
    EXPECT_EQ(station.nextLine(), programmedLine(b, 2)) << station.errors();
    EXPECT_TRUE(exists(late));
    ASSERT_TRUE(station.feed(c));
    EXPECT_EQ(station.nextLine(), programmedLine(c, 3)) << station.errors();
    EXPECT_FALSE(exists(elsewhere));
    EXPECT_EQ(station.finish(), 0);
    EXPECT_EQ(station.errors(), "");

    EXPECT_EQ(program(dir_.write("lines/d.bin", "")).status, 0);
    EXPECT_TRUE(exists(late));
}

// A line whose target is refused (here a text file, in a directory of
// files that are not the station's) has nothing of its directory removed:
// only a target that passed its checks has its directory cleaned.
TEST_F(StationTest, TheDirectoryOfARefusedTargetIsLeftAlone)
{
    ASSERT_EQ(::mkdir(path("etc").c_str(), 0755), 0);
    const std::string refused = dir_.write("etc/shadow", "root:*:19000:0:99999:7:::\n");
    const std::string left = dir_.write("etc/shadow.tmp" + std::to_string(endedProcess()) + "-0",
                                        leftoverContents("board.bin"));
    const RunResult r = station(refused + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, refusedLine(refused, "target " + refused +
                                              " is not a board's image: it seems to hold text "
                                              "(26 bytes); -overwrite replaces it"));
    EXPECT_TRUE(exists(left));
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0001 free 9999\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 free 16\n");
}

// refusedLine, with the message escaped as JSON escapes it.
std::string refusedAt(const std::string& target, const std::string& message)
{
    std::string line = "{\"target\":";
    appendJSONString(line, target);
    line += ",\"outcome\":\"refused\",\"message\":";
    appendJSONString(line, message);
    return line + "}\n";
}

enum class Command { Program, Station };

// A case's name and its command's, for a test of both.
template <typename Case>
std::string caseAndCommand(const ::testing::TestParamInfo<std::tuple<Case, Command>>& param)
{
    return std::get<0>(param.param).name +
           (std::get<1>(param.param) == Command::Program ? "Program" : "Station");
}

const std::string kUntouchedPools =
    "serial SN-#### next SN-0001 free 9999\n"
    "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 "
    "free 16\n";

// What a target is before the run, and how program and station take it.
struct KindCase {
    std::string name;
    // Makes the target in dir (template: the -template's path) and returns
    // its path.
    std::function<std::string(const TempDir& dir, const std::string& templ)> make;
    std::vector<std::string> args;
    std::string refusal; // {t}: the target; empty: it takes the board
    bool node = false;   // the fault shim makes it an EEPROM node
};

class TargetKindTest : public StationTest,
                       public ::testing::WithParamInterface<std::tuple<KindCase, Command>> {};

// Only chips are written: whatever else the target is, the board is
// refused before anything is allocated, and the file stays as it was.
TEST_P(TargetKindTest, OnlyChipsAreWritten)
{
    const auto& [c, command] = GetParam();
    if (c.node)
        IDPLATE_NEED_FAULT_SHIM();
    const std::string target = c.make(dir_, duko_);
    // What a file holds; a device's bytes (/dev/zero's never end) are not read.
    auto held = [&] {
        struct stat st {};
        return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? readFile(target) : "";
    };
    const std::string before = held();
    const RunOptions options = c.node ? onNode(target) : RunOptions();
    const RunResult r = command == Command::Program ? program(target, c.args, options)
                                                    : station(target + "\n", c.args, options);
    const std::string refusal = withPlaceholder(c.refusal, "{t}", target);
    if (refusal.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, command == Command::Program ? runIdplate({"-sysfs-path", target}).out
                                                     : programmedLine(target, 1));
        EXPECT_EQ(serialOn(target), "SN-0001");
        return;
    }
    if (command == Command::Program) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + refusal + "\n");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, refusedAt(target, refusal));
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(pools(), kUntouchedPools);
    EXPECT_EQ(held(), before);
}

// A file of n bytes, each its offset's low byte: data, not text.
std::string foreignData(std::size_t n)
{
    std::string data;
    for (std::size_t i = 0; i < n; ++i)
        data += static_cast<char>(i & 0xFF);
    return data;
}

std::function<std::string(const TempDir&, const std::string&)> file(std::string name,
                                                                    std::string contents)
{
    return [=](const TempDir& dir, const std::string&) { return dir.write(name, contents); };
}

std::function<std::string(const TempDir&, const std::string&)> device(std::string path)
{
    return [=](const TempDir&, const std::string&) { return path; };
}

const std::string kNote = "a note for the operator\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetKindTest,
    ::testing::Combine(::testing::Values(
        KindCase{"Text", file("note.txt", kNote), {},
                 "target {t} is not a board's image: it seems to hold text (24 bytes); "
                 "-overwrite replaces it"},
        // The sample template's copy, which is not the -template.
        KindCase{"TemplateCopy",
                 [](const TempDir& dir, const std::string& templ) {
                     return dir.write("golden-copy.json", readFile(templ));
                 },
                 {},
                 "target {t} is not a board's image: it seems to hold JSON text (" +
                     std::to_string(BoardJSON::duKo().text().size()) +
                     " bytes); -overwrite replaces it"},
        KindCase{"ForeignData", file("firmware.bin", foreignData(300)), {},
                 "target {t} is not a board's image: it seems to hold data (300 bytes); "
                 "-overwrite replaces it"},
        // Larger than any EEPROM, zeroed or not.
        KindCase{"PastAnyEEPROM", file("disk.img", std::string(65537, '\0')), {},
                 "target {t} is not a board's image: it holds 65537 bytes, more than the 65536 "
                 "of the largest EEPROM a board's records address; -overwrite replaces it"},
        KindCase{"DevNull", device("/dev/null"), {},
                 "target {t} is a character device: the station writes EEPROM nodes and image "
                 "files only"},
        KindCase{"DevZero", device("/dev/zero"), {},
                 "target {t} is a character device: the station writes EEPROM nodes and image "
                 "files only"},
        // -overwrite is for files, never for devices.
        KindCase{"DevFullOverwritten", device("/dev/full"), {"-overwrite"},
                 "target {t} is a character device: the station writes EEPROM nodes and image "
                 "files only"},
        KindCase{"Empty", file("empty.bin", ""), {}, ""},
        KindCase{"Erased", file("erased.bin", std::string(512, '\xFF')), {}, ""},
        KindCase{"Zeroed", file("zeroed.bin", std::string(512, '\0')), {}, ""},
        KindCase{"LargestEEPROM", file("24c512.bin", std::string(65536, '\xFF')), {}, ""},
        KindCase{"TextOverwritten", file("note.txt", kNote), {"-overwrite"}, ""},
        KindCase{"PastAnyEEPROMOverwritten", file("disk.img", std::string(65537, 'x')),
                 {"-overwrite"}, ""},
        // An EEPROM node takes the board whatever it holds.
        KindCase{"NodeHoldingText", file("eeprom", kNote + std::string(488, ' ')), {}, "", true}),
        ::testing::Values(Command::Program, Command::Station)),
    caseAndCommand<KindCase>);
// clang-format on

// Regular files that are no chip, refused before anything is allocated: a
// file of a kernel file system, which looks empty (a process's name in
// proc), and an image file mounted on its own (a bind mount, in the test's
// own mount namespace), whose replacement could not take its name.
TEST_F(StationTest, FilesThatAreNoChipAreRefusedBeforeAllocating)
{
    const std::string source = dir_.write("source.bin", "");
    const std::string mounted = dir_.write("mounted.bin", "");
    RunOptions bound;
    bound.binds = {{source, mounted}};
    // A cgroup2 hierarchy of the test's own, in a mount namespace of the
    // test process's own, which the programs it starts inherit.
    const std::string cgroups = path("cgroups");
    ASSERT_EQ(::mkdir(cgroups.c_str(), 0755), 0);
    const bool haveCgroups = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("none", cgroups.c_str(), "cgroup2", 0, nullptr) == 0;
    const struct {
        std::string target;
        RunOptions options;
        std::string err;
    } cases[] = {
        {"/proc/self/comm", {}, "target /proc/self/comm is on proc, a kernel file system"},
        // Its directory takes new files, as far as access(2) tells.
        {cgroups + "/cgroup.procs",
         {},
         "target " + cgroups + "/cgroup.procs is on cgroup2, a kernel file system"},
        {mounted, bound,
         "target " + mounted +
             " is a file mounted on its own, which a new image cannot replace: write the image "
             "file of the mounted directory instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.target.starts_with(cgroups) && !haveCgroups)
            continue; // no cgroup2 hierarchy can be mounted here
        const RunResult r = program(c.target, {}, c.options);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string kernel = ": the station writes EEPROM nodes and image files only";
        EXPECT_EQ(r.err, "Error: " + c.err + (c.err.ends_with("file system") ? kernel : "") + "\n");
    }
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0001 free 9999\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 free 16\n");
    EXPECT_EQ(readFile(source), "");
    if (haveCgroups)
        ::umount2(cgroups.c_str(), MNT_DETACH);
}

// Of sysfs, only an EEPROM's contents (a file named eeprom or nvmem, as
// the kernel names them) is written: any other attribute, under its own
// name or through a link named eeprom, is refused before anything is
// allocated (the fault shim makes the test's files stand for sysfs ones).
TEST_F(StationTest, OnlyAnEepromsContentsIsWrittenOnSysfs)
{
    IDPLATE_NEED_FAULT_SHIM();
    for (const char* directory : {"sda", "0-0050", "nvmem0"})
        ASSERT_EQ(::mkdir(path(directory).c_str(), 0755), 0);
    const std::string erased(512, '\xFF');
    const std::string remove = dir_.write("sda/delete", erased);
    const std::string unbind = dir_.write("0-0050/unbind", erased);
    ASSERT_EQ(::symlink("unbind", path("0-0050/eeprom").c_str()), 0);
    const struct {
        std::string node;
        std::string refusal; // empty: programmed
    } cases[] = {
        {remove, "target " + remove + " is a sysfs attribute, not an EEPROM's contents"},
        {path("0-0050/eeprom"),
         "target " + path("0-0050/eeprom") + " is a sysfs attribute, not an EEPROM's contents"},
        {dir_.write("nvmem0/nvmem", erased), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const RunResult r = program(c.node, {}, onNode(c.node));
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(serialOn(c.node), "SN-0001");
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + c.refusal + "\n");
    }
    EXPECT_EQ(readFile(remove), erased);
    EXPECT_EQ(readFile(unbind), erased);
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0002 free 9998\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 2 free 14\n");
}

// A block device is no chip either, -overwrite or not: a loop device over
// a file of the test's, as root.
TEST_F(StationTest, ABlockDeviceIsRefused)
{
    const LoopDevice loop(dir_, 512);
    IDPLATE_NEED_LOOP_DEVICE(loop);
    const std::string refusal = "target " + loop.path() +
                                " is a block device: the station writes EEPROM nodes and image "
                                "files only";
    const RunResult programmed = program(loop.path(), {"-overwrite"});
    EXPECT_EQ(programmed.status, 2);
    EXPECT_EQ(programmed.out, "");
    EXPECT_EQ(programmed.err, "Error: " + refusal + "\n");
    const RunResult stationed = station(loop.path() + "\n");
    EXPECT_EQ(stationed.status, 1);
    EXPECT_EQ(stationed.out, refusedAt(loop.path(), refusal));
    EXPECT_EQ(pools(), kUntouchedPools);
    EXPECT_EQ(readFile(loop.path()), std::string(512, '\xA5'));
}

// A rework takes the chip of program's rules, but must find it there, and
// has no -overwrite to replace another file.
TEST_F(StationTest, ReworkTakesOnlyAChipThatIsThere)
{
    const std::string a = dir_.write("a.bin", "");
    ASSERT_EQ(program(a).status, 0);
    const std::string before = list();
    const std::string note = dir_.write("note.txt", kNote);
    const struct {
        std::string target;
        std::string err;
    } cases[] = {
        {path("new.bin"), "open " + path("new.bin") + ": no such file or directory"},
        {note, "target " + note + " is not a board's image: it seems to hold text (24 bytes)"},
        {"/dev/zero",
         "target /dev/zero is a character device: the station writes EEPROM nodes "
         "and image files only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const RunResult r = runFactory(
            {"rework", "-ledger", ledger(), "-serial", "SN-0001", "-station", "line-2", c.target});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    }
    EXPECT_FALSE(exists(path("new.bin")));
    EXPECT_EQ(readFile(note), kNote);
    EXPECT_EQ(list(), before);
}

// The station's own standard output and error, as files, are never a
// board's target, under any name.
TEST_F(StationTest, TheStationsOwnOutputIsNoTarget)
{
    const std::string out = path("station.out"), err = path("station.err");
    auto refusal = [](const std::string& target, const std::string& stream) {
        return target + " is the station's standard " + stream +
               ", which no board's image may overwrite";
    };
    // program, its output and errors going to the files it is given.
    for (const auto& [target, stream] :
         {std::pair{out, "output"}, {err, "error"}, {"/dev/stdout", "output"}}) {
        SCOPED_TRACE(target);
        const pid_t pid = startFactory(
            {"program", "-ledger", ledger(), "-template", duko_, "-station", "line-1", target}, out,
            err);
        EXPECT_EQ(waitFor(pid), 2);
        EXPECT_EQ(readFile(out), "");
        EXPECT_EQ(readFile(err), "Error: " + refusal(target, stream) + "\n");
    }
    // station, fed both, and its own input, with -overwrite.
    const std::string input = dir_.write("lines", out + "\n" + err + "\n/dev/stderr\n/dev/stdin\n");
    const std::string inputBefore = readFile(input);
    const pid_t pid = startFactory(
        {"station", "-ledger", ledger(), "-template", duko_, "-station", "line-1", "-overwrite"},
        out, err, input);
    EXPECT_EQ(waitFor(pid), 1);
    EXPECT_EQ(readFile(out), refusedAt(out, refusal(out, "output")) +
                                 refusedAt(err, refusal(err, "error")) +
                                 refusedAt("/dev/stderr", refusal("/dev/stderr", "error")) +
                                 refusedAt("/dev/stdin", refusal("/dev/stdin", "input")));
    EXPECT_EQ(readFile(input), inputBefore);
    EXPECT_EQ(readFile(err), "");
    EXPECT_EQ(pools(), kUntouchedPools);
}

// One writer per chip: a target another process holds locked is refused
// before anything is allocated, an image file and an EEPROM node alike.
TEST_F(StationTest, ATargetInUseIsRefused)
{
    IDPLATE_NEED_FAULT_SHIM();
    const std::string image = dir_.write("a.bin", "");
    const std::string node = dir_.write("eeprom", std::string(512, '\xFF'));
    for (const std::string& target : {image, node}) {
        SCOPED_TRACE(target);
        const Descriptor held(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        const std::string refusal = "target " + target + " is in use by another station";
        const RunOptions options = target == node ? onNode(node) : RunOptions();
        const RunResult programmed = program(target, {}, options);
        EXPECT_EQ(programmed.status, 2);
        EXPECT_EQ(programmed.out, "");
        EXPECT_EQ(programmed.err, "Error: " + refusal + "\n");
        const RunResult stationed = station(target + "\n", {}, options);
        EXPECT_EQ(stationed.status, 1);
        EXPECT_EQ(stationed.out, refusedAt(target, refusal));
        EXPECT_EQ(pools(), kUntouchedPools);
    }
    EXPECT_EQ(readFile(image), "");
    EXPECT_EQ(readFile(node), std::string(512, '\xFF'));
    // Free again, the target takes the board.
    EXPECT_EQ(program(image).status, 0);
}

// A target swapped, or removed, right after its check (the fault shim does
// it right after the target's first read): the image never reaches what
// took its place, and a target that is gone is not made again.
struct SwapCase {
    std::string name;
    bool toLedger;      // swapped for a link to the ledger; otherwise removed
    bool holdsBoard;    // the target holds SN-0001, programmed before
    std::string result; // {t}: the target; {time}: a time
};

class SwappedTargetTest : public StationTest,
                          public ::testing::WithParamInterface<std::tuple<SwapCase, Command>> {};

TEST_P(SwappedTargetTest, IsNeverWritten)
{
    const auto& [c, command] = GetParam();
    IDPLATE_NEED_FAULT_SHIM();
    const std::string target = dir_.write("chip.bin", "");
    int board = 1;
    if (c.holdsBoard) {
        ASSERT_EQ(program(target).status, 0);
        board = 2;
    }
    const std::string link = path("link");
    ASSERT_EQ(::symlink(ledger().c_str(), link.c_str()), 0);
    const std::string listBefore = list();
    const std::string poolsBefore = pools();
    const RunOptions options = withFaultShim(
        {{"IDPLATE_FAULT_SWAP_PATH", target}, {"IDPLATE_FAULT_SWAP_TO", c.toLedger ? link : ""}});
    const RunResult r = command == Command::Program ? program(target, {}, options)
                                                    : station(target + "\n", {}, options);
    const std::string result = withPlaceholder(c.result, "{t}", target);
    EXPECT_EQ(r.status, command == Command::Program ? (c.holdsBoard ? 2 : 1) : 1);
    if (command == Command::Program) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(withoutTimes(r.err), "Error: " + result + "\n");
    } else {
        EXPECT_EQ(withoutTimes(r.out), c.holdsBoard ? refusedAt(target, result)
                                                    : boardLine(target, "failed", board, result));
        EXPECT_EQ(r.err, "");
    }
    // The ledger whole, the board that failed recorded so.
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(readFile(ledger()).starts_with("SQLite format 3"));
    if (c.holdsBoard) {
        EXPECT_EQ(list(), listBefore);
        EXPECT_EQ(pools(), poolsBefore);
    } else {
        EXPECT_NE(list().find("\nSN-0001,DU-KO,failed,line-1,"), std::string::npos) << list();
    }
    if (c.toLedger)
        EXPECT_EQ(readFile(target), readFile(ledger())); // the link, as it was made
    else
        EXPECT_FALSE(exists(target));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedTargetTest,
    ::testing::Combine(::testing::Values(
        SwapCase{"ForALinkToTheLedger", true, false,
                 "board SN-0001 failed: target {t} changed under the station after its check "
                 "(another file is there now); the image was not written there"},
        SwapCase{"Removed", false, false,
                 "board SN-0001 failed: target {t} changed under the station after its check "
                 "(it is gone); the image was not written there"},
        // Refused for the board it holds, the swap changes nothing either.
        SwapCase{"AfterARefusal", true, true,
                 "target {t} holds board SN-0001, which the ledger has as programmed (station "
                 "line-1, {time}); idplate-factory rework -serial SN-0001 writes that identity "
                 "again"}),
        ::testing::Values(Command::Program, Command::Station)),
    caseAndCommand<SwapCase>);
// clang-format on

// program onto a new name that a link to the ledger takes once the board
// is allocated (the fault shim makes the link right after the ledger's
// commit): the image is not written through it.
TEST_F(StationTest, ANewNameTakenAfterItsCheckIsNotWritten)
{
    IDPLATE_NEED_FAULT_SHIM();
    const std::string target = path("new.bin"), link = path("link");
    ASSERT_EQ(::symlink(ledger().c_str(), link.c_str()), 0);
    const RunResult r = program(target, {},
                                withFaultShim({{"IDPLATE_FAULT_SWAP_PATH", target},
                                               {"IDPLATE_FAULT_SWAP_TO", link},
                                               {"IDPLATE_FAULT_SWAP_AFTER", "fsync"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: board SN-0001 failed: target " + target +
                         " changed under the station after its check (another file is there now); "
                         "the image was not written there\n");
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
    EXPECT_NE(list().find("\nSN-0001,DU-KO,failed,line-1,"), std::string::npos) << list();
    EXPECT_EQ(readFile(target), readFile(ledger())); // the link, as it was made
}

// A link planted where a board's label goes, to the ledger: the label is
// refused, the ledger untouched, and the board stays programmed; the
// station ends with status 1, as for any label not written.
TEST_F(StationTest, ALinkWhereALabelGoesIsNotFollowedIntoTheLedger)
{
    ASSERT_EQ(::mkdir(path("labels").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../ledger.db", path("labels/SN-0002.png").c_str()), 0);
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    RunOptions inDir;
    inDir.workDir = dir_.path();
    const RunResult r = station(a + "\n" + b + "\n", {"-label", "labels/{serial}.png"}, inDir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, programmedLine(a, 1) +
                         boardLine(b, "programmed", 2,
                                   "label labels/SN-0002.png is the ledger, which no label may "
                                   "overwrite; board SN-0002 is programmed, idplate-factory "
                                   "label prints the label again"));
    EXPECT_TRUE(readFile(path("labels/SN-0001.png")).starts_with("\x89PNG"));
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
    EXPECT_NE(list().find("\nSN-0002,DU-KO,programmed,"), std::string::npos);

    // Nor does label write it there, or through another link to the ledger;
    // nor onto anything that is not a file of data, or another board's
    // image, under any name or link (a FIFO without a reader would hold
    // its open for ever).
    ASSERT_EQ(::symlink(ledger().c_str(), path("again.zpl").c_str()), 0);
    ASSERT_EQ(::symlink("../a.bin", path("labels/chip.png").c_str()), 0);
    ASSERT_EQ(::link(a.c_str(), path("chip.svg").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo.zpl").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("../fifo.zpl", path("labels/fifo.zpl").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("zero.zpl").c_str()), 0);
    // Dangling: SQLite makes a ledger's -journal only while it writes one.
    ASSERT_FALSE(exists(ledger() + "-journal"));
    ASSERT_EQ(::symlink((ledger() + "-journal").c_str(), path("journal.zpl").c_str()), 0);
    ASSERT_EQ(::symlink("/sys/kernel/uevent_seqnum", path("sysfs.svg").c_str()), 0);
    const std::string chipBefore = readFile(a);
    const bool blockNode =
        ::mknod(path("disk.png").c_str(), S_IFBLK | 0600, ::makedev(7, 250)) == 0;
    const struct {
        std::string file;
        std::string why;
    } refusals[] = {
        {path("labels/SN-0002.png"), "is the ledger, which no label may overwrite"},
        {path("again.zpl"), "is the ledger, which no label may overwrite"},
        {path("journal.zpl"), "is the ledger, which no label may overwrite"},
        {path("labels/chip.png"), "is a board's image, which no label may overwrite"},
        {path("chip.svg"), "is a board's image, which no label may overwrite"},
        {path("fifo.zpl"), "is a FIFO: labels are files"},
        {path("labels/fifo.zpl"), "is a FIFO: labels are files"},
        {path("zero.zpl"), "is a character device: labels are files"},
        {path("sysfs.svg"), "is on sysfs, a kernel file system: labels are files"},
        {path("disk.png"), blockNode ? "is a block device: labels are files" : ""},
    };
    RunOptions bounded;
    bounded.deadlineSeconds = 20;
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.file);
        if (c.why.empty())
            continue; // no block device node can be made here
        const RunResult again =
            runFactory({"label", "-ledger", ledger(), "-serial", "SN-0002", c.file}, bounded);
        EXPECT_EQ(again.status, 2);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "Error: label " + c.file + " " + c.why + "\n");
    }
    EXPECT_EQ(readFile(a), chipBefore);
    EXPECT_EQ(serialOn(a), "SN-0001");
    EXPECT_FALSE(exists(ledger() + "-journal"));

    // A label linked to the board's own target.
    const std::string c = dir_.write("c.bin", "");
    ASSERT_EQ(::symlink("../c.bin", path("labels/SN-0003.png").c_str()), 0);
    const RunResult own = program(c, {"-label", "labels/{serial}.png"}, inDir);
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.err,
              "Error: label labels/SN-0003.png is the board's target, which no label may "
              "overwrite; board SN-0003 is programmed, idplate-factory label prints the "
              "label again\n");
    EXPECT_EQ(serialOn(c), "SN-0003");
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
}

// A ledger named through a symbolic link: SQLite keeps its log and index
// beside the file the link leads to, and neither takes a board's image nor
// a label, named as they are or through a link of their own.
TEST_F(StationTest, TheLogAndIndexOfALedgerNamedByALinkAreKept)
{
    const std::string link = path("link.db");
    ASSERT_EQ(::symlink("ledger.db", link.c_str()), 0);
    const std::string wal = ledger() + "-wal", shm = ledger() + "-shm";
    ASSERT_EQ(::symlink("ledger.db-shm", path("index.png").c_str()), 0);
    ASSERT_EQ(::symlink("ledger.db-wal", path("log.zpl").c_str()), 0);
    const RunResult listed = runFactory({"list", "-ledger", link});
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_TRUE(exists(wal) && exists(shm));
    const std::vector<std::string> onLink = {"-ledger", link,    "-template",
                                             duko_,     "-date", "01.02.2024"};
    for (const std::string& target : {wal, shm, path("index.png")}) {
        SCOPED_TRACE(target);
        std::vector<std::string> args = {"program"};
        args.insert(args.end(), onLink.begin(), onLink.end());
        args.insert(args.end(), {"-overwrite", target});
        const RunResult r = runFactory(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Error: " + target + " is the ledger, which no board's image may overwrite\n");
    }
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0001 free 9999\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 free 16\n");

    // As a label, of program and of the label command.
    const std::string a = dir_.write("a.bin", "");
    std::vector<std::string> args = {"program"};
    args.insert(args.end(), onLink.begin(), onLink.end());
    args.insert(args.end(), {"-label", path("index.png"), a});
    const RunResult r = runFactory(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: label " + path("index.png") +
                         " is the ledger, which no label may overwrite; board SN-0001 is "
                         "programmed, idplate-factory label prints the label again\n");
    for (const std::string& label : {path("index.png"), path("log.zpl")}) {
        SCOPED_TRACE(label);
        const RunResult again = runFactory({"label", "-ledger", link, "-serial", "SN-0001", label});
        EXPECT_EQ(again.status, 2);
        EXPECT_EQ(again.err,
                  "Error: label " + label + " is the ledger, which no label may overwrite\n");
    }
    EXPECT_EQ(queryLedger(ledger(), "PRAGMA integrity_check"), "ok");
    EXPECT_NE(list().find("\nSN-0001,DU-KO,programmed,"), std::string::npos) << list();
}

// A serial number holds no '/', which would make its label's name a
// directory's: init refuses such a pattern, and a label of an older
// ledger's is not written, its board programmed all the same.
TEST_F(StationTest, ASerialNumberWithASlashNamesNoLabel)
{
    const RunResult init = runFactory({"init", "-ledger", path("other.db"), "-serial", "A/###",
                                       "-mac-pool", "02:1a:2b:00:00:00/44"});
    EXPECT_EQ(init.status, 2);
    EXPECT_EQ(init.out, "");
    EXPECT_EQ(init.err.substr(0, init.err.find('\n')),
              "invalid value \"A/###\" for flag -serial: a serial number is part of its label's "
              "file name, which holds no '/'");
    EXPECT_FALSE(exists(path("other.db")));

    execOnLedger(ledger(), "UPDATE ledger SET serial_pattern = 'A/####'");
    const std::string a = dir_.write("a.bin", "");
    const RunResult r = station(a + "\n", {"-label", path("{serial}.zpl")});
    EXPECT_EQ(r.status, 1);
    std::string line = boardLine(a, "programmed", 1,
                                 "label " + path("A/0001.zpl") +
                                     " not written: the serial number A/0001 holds a '/', which "
                                     "a label's file name cannot take; board A/0001 is "
                                     "programmed, idplate-factory label prints the label again");
    line.replace(line.find("\"SN-0001\""), 9, "\"A/0001\"");
    EXPECT_EQ(r.out, line);
    EXPECT_FALSE(exists(path("A")));
    EXPECT_EQ(serialOn(a), "A/0001");
}

// A chip that does not keep what it is given fails its read-back: one that
// keeps an older valid image (write-protected) by the byte comparison, one
// that flips a bit by the record's CRC-32; the board is recorded failed.
struct ReadBackCase {
    std::string name;
    Faults faults;
    // The node holds a valid older image of this board's identity, from a
    // template since changed (8 GB of RAM, now 4).
    bool olderImage;
    // {t}: the node; {at}, {read}, {written}: the first byte where the
    // older image differs from the new one, and its two values;
    // {stored}, {computed}: the CRC-32s of the record at crcAt as the node
    // holds it.
    std::string message;
    std::size_t crcAt = 0;
};

class ReadBackTest : public StationTest, public ::testing::WithParamInterface<ReadBackCase> {};

// The image the station programs onto a new file from templateText, with
// the test ledger's first identity, by a ledger of its own in dir.
std::string imageFrom(const TempDir& dir, const std::string& name, const std::string& templateText)
{
    const std::string ledger = dir.path() + "/" + name + ".db";
    const std::string image = dir.path() + "/" + name + ".bin";
    const RunResult init = runFactory(
        {"init", "-ledger", ledger, "-serial", "SN-####", "-mac-pool", "02:1a:2b:00:00:00/44"});
    const RunResult r = runFactory({"program", "-ledger", ledger, "-template",
                                    dir.write(name + ".json", templateText), "-station", "s",
                                    "-date", "01.02.2024", image});
    EXPECT_EQ(init.status + r.status, 0) << init.err << r.err;
    return readFile(image);
}

std::string byteText(char c)
{
    char text[5];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned char>(c));
    return text;
}

TEST_P(ReadBackTest, AChipThatDoesNotKeepTheImageFails)
{
    const ReadBackCase& c = GetParam();
    IDPLATE_NEED_FAULT_SHIM();
    std::string chip(512, '\xFF');
    std::string message = c.message;
    std::vector<std::string> args;
    if (c.olderImage) {
        const TempDir other;
        const std::string older = imageFrom(
            other, "older", BoardJSON::duKo().set("deviceSpecific", "ramSizeGB", "8").text());
        const std::string now = imageFrom(other, "now", BoardJSON::duKo().text());
        ASSERT_EQ(older.size(), now.size());
        std::size_t at = 0;
        while (at < now.size() && older[at] == now[at])
            ++at;
        ASSERT_LT(at, now.size());
        message =
            withPlaceholder(withPlaceholder(withPlaceholder(message, "{at}", std::to_string(at)),
                                            "{read}", byteText(older[at])),
                            "{written}", byteText(now[at]));
        chip.replace(0, older.size(), older);
        // It holds a board this ledger does not know.
        args = {"-overwrite"};
    }
    const std::string node = dir_.write("eeprom", chip);
    const RunResult r = program(node, args, onNode(node, c.faults));
    const std::string held = readFile(node);
    Bytes record;
    for (std::size_t i = c.crcAt; i < c.crcAt + (c.crcAt == 0 ? 104 : 16); ++i)
        record.push_back(static_cast<std::byte>(held[i]));
    std::uint32_t stored = 0;
    for (std::size_t i = 4; i-- > 0;)
        stored = stored << 8 | std::to_integer<std::uint32_t>(record[i]);
    message = withPlaceholder(
        withPlaceholder(withPlaceholder(message, "{t}", node), "{stored}", hexCRC(stored)),
        "{computed}", hexCRC(crcOf(record)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: board SN-0001 failed: read back " + message + "\n");
    EXPECT_NE(list().find("\nSN-0001,DU-KO,failed,line-1,"), std::string::npos) << list();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Chips, ReadBackTest,
    ::testing::Values(
        ReadBackCase{"KeepsAnOlderValidImage", {{"IDPLATE_FAULT_DISCARD", "1"}}, true,
                     "{t}: the device record differs from the image at byte {at}: read {read}, "
                     "written {written}"},
        ReadBackCase{"FlipsADeviceRecordBit", {{"IDPLATE_FAULT_FLIP", "264"}}, false,
                     "{t}: the CRC of the device record at byte 256 does not match: stored "
                     "{stored}, computed {computed}", 256},
        ReadBackCase{"FlipsACommonRecordBit", {{"IDPLATE_FAULT_FLIP", "60"}}, false,
                     "{t}: the CRC of the common record does not match: stored {stored}, "
                     "computed {computed}", 0}),
    caseName<ReadBackCase>);
// clang-format on

} // namespace
