// Each programmed board's label on the station's printer (-label-printer),
// end to end: program, station and rework printing to a print listener of
// the test's own on a loopback port, and through a CUPS queue of the tests'
// scheduler; a printer that is off or does not answer, which never fails a
// board nor holds the next one; the reprint of label -print; the events
// label-printed in the boards' history; bad -label-printer values refused at start.
#include "board_json.h"
#include "cases.h"
#include "cups_server.h"
#include "fileio.h"
#include "ledgers.h"
#include "output.h"
#include "print_listener.h"
#include "required.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr std::chrono::seconds kWait{20};

// The line station prints for a programmed DU-KO board of the test ledger
// (board n from 1 has addresses 2n - 2 and 2n - 1), its print's key last.
std::string printedLine(const std::string& target, int n, const std::string& print)
{
    auto mac = [](int i) {
        char text[18];
        std::snprintf(text, sizeof text, "02:1a:2b:00:00:%02x", i);
        return std::string(text);
    };
    char serial[8];
    std::snprintf(serial, sizeof serial, "SN-%04d", n);
    std::string line = "{\"target\":\"" + target + "\",\"outcome\":\"programmed\",\"serial\":\"" +
                       serial + "\",\"variant\":\"DU-KO\",\"macs\":[\"" + mac(2 * n - 2) + "\",\"" +
                       mac(2 * n - 1) + "\"],\"print\":";
    appendJSONString(line, print);
    return line + "}\n";
}

// The labels a printer printed: the listener's jobs but the connections
// that sent nothing (a station asking a printer that was down whether it
// answers again prints nothing on it).
std::vector<std::string> labels(const std::vector<PrintJob>& jobs)
{
    std::vector<std::string> printed;
    for (const PrintJob& job : jobs) {
        EXPECT_TRUE(job.whole);
        if (!job.data.empty())
            printed.push_back(job.data);
    }
    return printed;
}

// A printer on the network that does not answer: a port whose listener
// takes no connection (its queue full with one it never accepts), so that
// a connection to it waits until the connect timeout.
class SilentPrinter {
public:
    SilentPrinter()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        // Connections the queue keeps until it is full; the listener never
        // accepts them.
        for (Descriptor& filler : fillers_) {
            filler = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    unsigned short port() const { return port_; }

private:
    Descriptor listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    Descriptor fillers_[2];
    unsigned short port_ = 0;
};

class LabelPrintingTest : public ::testing::Test {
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

    std::vector<std::string> stationArgs(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> args = {"-ledger",  ledger(), "-template", duko_,
                                         "-station", "line-1", "-date",     "01.02.2024"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    RunResult station(const std::string& input, const std::vector<std::string>& extra,
                      RunOptions options = {})
    {
        std::vector<std::string> args = stationArgs(extra);
        args.insert(args.begin(), "station");
        options.stdinPath = dir_.write("input", input);
        options.deadlineSeconds = 60;
        return runFactory(args, options);
    }

    RunResult program(const std::string& target, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = stationArgs(extra);
        args.insert(args.begin(), "program");
        args.push_back(target);
        RunOptions options;
        options.deadlineSeconds = 60;
        return runFactory(args, options);
    }

    // Each board's history, one line per board: "SN-0001: allocated
    // line-1, programmed line-1, label-printed line-1 tcp://...".
    std::string history()
    {
        const RunResult r = runFactory({"list", "-ledger", ledger(), "-format", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        const RunResult events =
            runProgram({"jq", "-r",
                        R"(.serial + ": " + ([.history[] | .event + " " + .station + )"
                        R"((if .detail == "" then "" else " " + .detail end)] | join(", ")))"},
                       r.out);
        EXPECT_EQ(events.status, 0) << events.err;
        return events.out;
    }

    static std::string tcp(const PrintListener& listener)
    {
        return "tcp://127.0.0.1:" + std::to_string(listener.port());
    }

    TempDir dir_;
    std::string duko_;
};

// Every board's label reaches the printer once, in the order of the
// boards, as the ZPL file -label writes for it; the ledger records each
// print.
TEST_F(LabelPrintingTest, StationPrintsEachBoardsLabelOnceInOrder)
{
    PrintListener listener;
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", ""),
                      c = dir_.write("c.bin", "");
    const RunResult r = station(a + "\n" + b + "\n" + c + "\n",
                                {"-label-printer", tcp(listener), "-label", path("{serial}.zpl")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, printedLine(a, 1, "printed") + printedLine(b, 2, "printed") +
                         printedLine(c, 3, "printed"));
    const auto printed = labels(listener.waitForJobs(3, kWait));
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], readFile(path("SN-0001.zpl")));
    EXPECT_EQ(printed[1], readFile(path("SN-0002.zpl")));
    EXPECT_EQ(printed[2], readFile(path("SN-0003.zpl")));
    const std::string printer = tcp(listener);
    EXPECT_EQ(history(), "SN-0001: allocated line-1, programmed line-1, label-printed line-1 " +
                             printer +
                             "\n"
                             "SN-0002: allocated line-1, programmed line-1, label-printed line-1 " +
                             printer +
                             "\n"
                             "SN-0003: allocated line-1, programmed line-1, label-printed line-1 " +
                             printer + "\n");
}

// program prints its board's label whatever -label writes, its report
// unchanged; rework prints the reworked board's label.
TEST_F(LabelPrintingTest, ProgramAndReworkPrintTheirBoardsLabel)
{
    PrintListener listener;
    const std::string a = dir_.write("a.bin", "");
    const RunResult plain = program(a, {});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const RunResult b = program(dir_.write("b.bin", ""), {"-label-printer", tcp(listener)});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    EXPECT_NE(b.out.find("\"serialNumber\": \"SN-0002\""), std::string::npos) << b.out;
    const RunResult zpl =
        runFactory({"label", "-ledger", ledger(), "-serial", "SN-0002", path("SN-0002.zpl")});
    ASSERT_EQ(zpl.status, 0) << zpl.err;
    auto printed = labels(listener.waitForJobs(1, kWait));
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], readFile(path("SN-0002.zpl")));

    const RunResult rework =
        runFactory({"rework", "-ledger", ledger(), "-serial", "SN-0001", "-station", "bench",
                    "-label-printer", tcp(listener), "-label", path("SN-0001.zpl"), a});
    EXPECT_EQ(rework.status, 0) << rework.err;
    EXPECT_EQ(rework.err, "");
    printed = labels(listener.waitForJobs(2, kWait));
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[1], readFile(path("SN-0001.zpl")));
    EXPECT_EQ(history(),
              "SN-0001: allocated line-1, programmed line-1, reworked bench, "
              "label-printed bench " +
                  tcp(listener) +
                  "\n"
                  "SN-0002: allocated line-1, programmed line-1, label-printed "
                  "line-1 " +
                  tcp(listener) + "\n");
}

// A printer that is off: the first board's label is not printed and says
// why; the next board does not try it, the printer being down; neither
// fails, and the ledger records no print. program says so on standard
// error, its status 0.
TEST_F(LabelPrintingTest, PrinterThatIsOffFailsNoBoard)
{
    PrintListener listener;
    listener.setMode(PrintListener::Mode::Refuse);
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    const std::string refused =
        "connect to 127.0.0.1:" + std::to_string(listener.port()) + ": connection refused";
    const RunResult r = station(a + "\n" + b + "\n", {"-label-printer", tcp(listener)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(withoutTimes(r.out), printedLine(a, 1, "not printed: " + refused) +
                                       printedLine(b, 2,
                                                   "not printed: the printer " + tcp(listener) +
                                                       " is down since {time}: " + refused));

    const RunResult one = program(dir_.write("c.bin", ""), {"-label-printer", tcp(listener)});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("\"serialNumber\": \"SN-0003\""), std::string::npos) << one.out;
    EXPECT_EQ(one.err, "label of board SN-0003 not printed: " + refused +
                           "; board SN-0003 is programmed, idplate-factory label -print prints "
                           "the label again\n");
    EXPECT_EQ(listener.connections(), 0u);
    EXPECT_EQ(history(),
              "SN-0001: allocated line-1, programmed line-1\n"
              "SN-0002: allocated line-1, programmed line-1\n"
              "SN-0003: allocated line-1, programmed line-1\n");
}

// A printer that does not answer costs the first board its connect
// timeout; the next board's line comes while the printer still does not
// answer, its label not tried.
TEST_F(LabelPrintingTest, PrinterThatDoesNotAnswerHoldsOnlyOneBoard)
{
    const SilentPrinter silent;
    const std::string spec = "tcp://127.0.0.1:" + std::to_string(silent.port());
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    StationProcess station(stationArgs({"-label-printer", spec}), dir_, "silent");
    ASSERT_TRUE(station.feed(a));
    const std::string timedOut =
        "connect to 127.0.0.1:" + std::to_string(silent.port()) + ": connection timed out";
    EXPECT_EQ(station.nextLine(), printedLine(a, 1, "not printed: " + timedOut));
    ASSERT_TRUE(station.feed(b));
    EXPECT_EQ(withoutTimes(station.nextLine()),
              printedLine(
                  b, 2, "not printed: the printer " + spec + " is down since {time}: " + timedOut));
    EXPECT_EQ(station.finish(), 0);
    EXPECT_EQ(station.errors(), "");
}

// Once the printer answers again, which the station finds out by itself,
// the next board's label is printed; those not printed before stay so.
TEST_F(LabelPrintingTest, PrintingResumesOnceThePrinterIsBack)
{
    PrintListener listener;
    listener.setMode(PrintListener::Mode::Refuse);
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    StationProcess station(stationArgs({"-label-printer", tcp(listener)}), dir_, "back");
    ASSERT_TRUE(station.feed(a));
    EXPECT_NE(station.nextLine().find("\"print\":\"not printed: connect to"), std::string::npos);
    listener.setMode(PrintListener::Mode::Print);
    // The station's question, a connection that sends nothing, and its
    // end: the printer is back for the station.
    ASSERT_EQ(listener.waitForJobs(1, kWait).size(), 1u);
    ASSERT_TRUE(station.feed(b));
    EXPECT_EQ(station.nextLine(), printedLine(b, 2, "printed"));
    EXPECT_EQ(station.finish(), 0);
    const auto printed = labels(listener.jobs());
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_NE(printed[0].find("SN-0002"), std::string::npos);
    EXPECT_EQ(history(),
              "SN-0001: allocated line-1, programmed line-1\n"
              "SN-0002: allocated line-1, programmed line-1, label-printed line-1 " +
                  tcp(listener) + "\n");
}

// label -print prints a board's label again, as it was printed, and the
// ledger records the second print; with FILE it writes the label too.
TEST_F(LabelPrintingTest, LabelPrintPrintsAgainAndIsRecorded)
{
    PrintListener listener;
    const std::string a = dir_.write("a.bin", "");
    ASSERT_EQ(station(a + "\n", {"-label-printer", tcp(listener)}).status, 0);
    const RunResult again =
        runFactory({"label", "-ledger", ledger(), "-serial", "SN-0001", "-print", "-label-printer",
                    tcp(listener), "-station", "desk", path("again.zpl")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    const auto printed = labels(listener.waitForJobs(2, kWait));
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], printed[1]);
    EXPECT_EQ(printed[1], readFile(path("again.zpl")));
    EXPECT_EQ(history(), "SN-0001: allocated line-1, programmed line-1, label-printed line-1 " +
                             tcp(listener) + ", label-printed desk " + tcp(listener) + "\n");

    // A printer that is off: status 1, nothing recorded.
    listener.setMode(PrintListener::Mode::Refuse);
    const RunResult off = runFactory({"label", "-ledger", ledger(), "-serial", "SN-0001", "-print",
                                      "-label-printer", tcp(listener)});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "Error: label of board SN-0001 not printed: connect to 127.0.0.1:" +
                           std::to_string(listener.port()) + ": connection refused\n");
    EXPECT_EQ(history(), "SN-0001: allocated line-1, programmed line-1, label-printed line-1 " +
                             tcp(listener) + ", label-printed desk " + tcp(listener) + "\n");
}

// A board whose label was printed again elsewhere is still the one its
// station programmed: a target holding it is refused with that station.
TEST_F(LabelPrintingTest, AReprintDoesNotMoveWhereTheBoardWasProgrammed)
{
    PrintListener listener;
    const std::string a = dir_.write("a.bin", "");
    ASSERT_EQ(program(a, {"-label-printer", tcp(listener)}).status, 0);
    ASSERT_EQ(runFactory({"label", "-ledger", ledger(), "-serial", "SN-0001", "-print",
                          "-label-printer", tcp(listener), "-station", "desk"})
                  .status,
              0);
    const RunResult again = program(a, {});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(withoutTimes(again.err),
              "Error: target " + a +
                  " holds board SN-0001, which the ledger has as programmed (station line-1, "
                  "{time}); idplate-factory rework -serial SN-0001 writes that identity again\n");
}

// Only a programmed board has a label to print; a void one is refused,
// nothing printed or recorded.
TEST_F(LabelPrintingTest, LabelPrintOfAVoidBoardIsRefused)
{
    PrintListener listener;
    ASSERT_EQ(program(dir_.write("a.bin", ""), {}).status, 0);
    ASSERT_EQ(runFactory({"void", "-ledger", ledger(), "-serial", "SN-0001", "-reason", "cracked",
                          "-station", "desk"})
                  .status,
              0);
    const RunResult r = runFactory({"label", "-ledger", ledger(), "-serial", "SN-0001", "-print",
                                    "-label-printer", tcp(listener)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: board SN-0001 is void; only a programmed board has a label\n");
    EXPECT_EQ(listener.connections(), 0u);
}

struct RefusedSpec {
    std::string name;
    std::string spec;
    std::string message;
};

struct RefusedCommand {
    std::string name;
    std::vector<std::string> args; // after -ledger L, before the printer's flag
};

void PrintTo(const RefusedSpec& spec, std::ostream* os)
{
    *os << spec.spec;
}
void PrintTo(const RefusedCommand& command, std::ostream* os)
{
    *os << command.args.front();
}

class RefusedSpecTest
        : public LabelPrintingTest,
          public ::testing::WithParamInterface<std::tuple<RefusedSpec, RefusedCommand>> {};

// A -label-printer value that names no printer stops the command at its start, status 2,
// before anything is allocated or written.
TEST_P(RefusedSpecTest, IsRefusedAtStart)
{
    const auto& [spec, command] = GetParam();
    const std::string target = dir_.write("a.bin", "");
    std::vector<std::string> args = command.args;
    for (std::string& arg : args) {
        if (arg == "{template}")
            arg = duko_;
        if (arg == "{target}")
            arg = target;
    }
    args.insert(args.begin() + 1, {"-ledger", ledger(), "-label-printer", spec.spec});
    RunOptions options;
    options.stdinPath = target;
    options.deadlineSeconds = 60;
    const RunResult r = runFactory(args, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: -label-printer " + spec.message + "\n");
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(history(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Specs, RefusedSpecTest,
    ::testing::Combine(
        ::testing::Values(
            RefusedSpec{"NoHost", "tcp://", "\"tcp://\": no printer's host (tcp://HOST[:PORT])"},
            RefusedSpec{"UnknownScheme", "ipp://printer",
                        "\"ipp://printer\": no label printer: tcp://HOST[:PORT] or lp:QUEUE"},
            RefusedSpec{"QueueWithABlank", "lp:front desk",
                        "\"lp:front desk\": a CUPS queue's name is 1 to 127 bytes of printable "
                        "characters, without blanks, '/' or '#'"}),
        ::testing::Values(RefusedCommand{"Program",
                                         {"program", "-template", "{template}", "{target}"}},
                          RefusedCommand{"Station", {"station", "-template", "{template}"}},
                          RefusedCommand{"Rework", {"rework", "-serial", "SN-0001", "{target}"}},
                          RefusedCommand{"Label", {"label", "-serial", "SN-0001", "-print"}})),
    [](const auto& param) {
        return std::get<0>(param.param).name + "_" + std::get<1>(param.param).name;
    });

// label's flags: -print needs a printer, a printer needs -print, and
// without -print the file is required.
TEST_F(LabelPrintingTest, LabelCommandLine)
{
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-print"}, "Error: -print needs -label-printer"},
             {{"-label-printer", "tcp://127.0.0.1", "x.zpl"}, "Error: -label-printer needs -print"},
             {{}, "Error: missing argument"},
         }) {
        std::vector<std::string> line = {"label", "-ledger", ledger(), "-serial", "SN-0001"};
        line.insert(line.end(), args.begin(), args.end());
        const RunResult r = runFactory(line);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), message + "\n");
    }
}

// Through CUPS: a raw queue of the tests' scheduler to a print listener
// gets each board's label, byte for byte, and the ledger names the queue.
TEST_F(LabelPrintingTest, StationPrintsThroughCups)
{
    const CupsServer& server = CupsServer::shared();
    if (!server.running())
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, server.reason());
    PrintListener listener;
    const RawQueue queue(server, listener.port());
    const std::string spec = "lp:" + queue.name();
    const std::string a = dir_.write("a.bin", ""), b = dir_.write("b.bin", "");
    RunOptions options;
    options.env = {server.clientEnvironment()};
    const RunResult r = station(a + "\n" + b + "\n",
                                {"-label-printer", spec, "-label", path("{serial}.zpl")}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, printedLine(a, 1, "printed") + printedLine(b, 2, "printed"));
    const auto printed = labels(listener.waitForJobs(2, kWait));
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], readFile(path("SN-0001.zpl")));
    EXPECT_EQ(printed[1], readFile(path("SN-0002.zpl")));
    EXPECT_EQ(history(), "SN-0001: allocated line-1, programmed line-1, label-printed line-1 " +
                             spec +
                             "\n"
                             "SN-0002: allocated line-1, programmed line-1, label-printed line-1 " +
                             spec + "\n");
}

} // namespace
