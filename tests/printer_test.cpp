// The label printers: what -label-printer takes and how each printer is
// shown; a label to a printer's raw port on loopback (the tests' print
// listener), byte for byte, and every way a printer fails it (refusing,
// taking the connection and never reading, closing it at once, never
// answering); a label through CUPS (the tests' own scheduler, a raw queue to
// a listener) and through lp programs of the test's own that fail, hang,
// stop reading or get killed. A print returns within its timeouts, leaves no
// descriptor or process behind and survives signals.
#include "cases.h"
#include "cups_server.h"
#include "image.h"
#include "label/label.h"
#include "label_printer.h"
#include "print_listener.h"
#include "required.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// Long enough never to be reached on a loaded 2-core machine: a print that
// has not returned by then has no bound.
constexpr auto kWait = 10s;

// Larger than any socket's buffers on loopback (the kernel grows them to
// a few MiB): a printer that does not read it leaves most of it unsent.
constexpr std::size_t kLargerThanBuffers = 16 * 1024 * 1024;

// Timeouts for the printers that fail: short, so that each costs a test a
// fraction of a second.
PrinterOptions shortTimeouts()
{
    return {.connectTimeout = 200ms, .jobTimeout = 300ms, .closeWait = 300ms, .lpTimeout = 300ms};
}

// Every byte value, count bytes, NULs and 0xff among them.
std::string allBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

// A board's label as the station prints it.
std::string zplLabel()
{
    const LabelContent label{
        "SN-000123", "DU-KO", "2.1", "17.05.2024", {"02:1a:2b:3c:4d:5e", "02:1a:2b:3c:4d:5f"}};
    const auto zpl = renderLabel(LabelFormat::ZPL, label);
    EXPECT_TRUE(zpl.ok()) << zpl.error().message();
    return zpl.ok() ? zpl.value() : std::string();
}

std::unique_ptr<LabelPrinter> open(const std::string& spec, const PrinterOptions& options = {})
{
    auto printer = openLabelPrinter(spec, options);
    EXPECT_TRUE(printer.ok()) << spec << ": " << printer.error().message();
    return printer.ok() ? std::move(printer.value()) : nullptr;
}

// printer.print(label), on a thread of its own: a print that has not
// returned after kWait ends the test process, where it would hang it.
PrintResult printBounded(LabelPrinter& printer, std::string_view label)
{
    std::promise<PrintResult> done;
    auto result = done.get_future();
    std::thread printing([&] { done.set_value(printer.print(label)); });
    if (result.wait_for(kWait) != std::future_status::ready) {
        std::fprintf(stderr, "%s: print has not returned after 10 s\n", printer.name().c_str());
        std::abort();
    }
    printing.join();
    return result.get();
}

std::string loopback(unsigned short port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// A variable of this process's environment, which lp inherits, set for a
// scope and put back after it.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::string& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string searchPath()
{
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
}

// An lp of the test's own, first in PATH: a shell script with body, which
// finds the directory it may write to in $LP_DIR.
class FakeLp {
public:
    explicit FakeLp(const std::string& body)
            : path_("PATH", dir_.path() + ":" + searchPath()), lpDir_("LP_DIR", dir_.path())
    {
        dir_.write("lp", "#!/bin/sh\n" + body + "\n", 0755);
    }
    std::string file(const std::string& name) const { return readFile(dir_.path() + "/" + name); }
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedVariable path_;
    ScopedVariable lpDir_;
};

// The names of the descriptors this process has open.
std::vector<std::string> openDescriptors()
{
    return listing("/proc/self/fd");
}

// ---------------------------------------------------------------- printer names

struct SpecCase {
    std::string name;
    std::string spec;
    std::string shown; // the printer's name; empty: refused
    std::string error; // the refusal
    bool lpInPath = true;
};

class LabelPrinterSpec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(LabelPrinterSpec, IsTakenWithItsNameOrRefusedWithTheReason)
{
    const SpecCase& c = GetParam();
    // An lp in PATH for the lp: specs, whatever this machine has.
    const FakeLp lp("exit 0");
    std::optional<ScopedVariable> noLp;
    if (!c.lpInPath)
        noLp.emplace("PATH", lp.dir() + "/nothing-here");
    const auto printer = openLabelPrinter(c.spec);
    if (c.shown.empty()) {
        ASSERT_FALSE(printer.ok()) << printer.value()->name();
        EXPECT_EQ(printer.error().message(), c.error);
        EXPECT_EQ(printer.error().kind(), ErrorKind::Refused);
    } else {
        ASSERT_TRUE(printer.ok()) << printer.error().message();
        EXPECT_EQ(printer.value()->name(), c.shown);
    }
}

const std::string kTcpForm = " (tcp://HOST[:PORT])";
const std::string kQueueRule =
    ": a CUPS queue's name is 1 to 127 bytes of printable characters, without blanks, '/' or '#'";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Forms, LabelPrinterSpec, ::testing::Values(
    // The raw port is 9100 unless the value gives one.
    SpecCase{"NameWithoutPort", "tcp://zebra-3.floor", "tcp://zebra-3.floor:9100", ""},
    SpecCase{"NameWithPort", "tcp://zebra-3.floor:9101", "tcp://zebra-3.floor:9101", ""},
    SpecCase{"NameWithUnderscore", "tcp://label_printer", "tcp://label_printer:9100", ""},
    SpecCase{"IPv4WithoutPort", "tcp://192.0.2.7", "tcp://192.0.2.7:9100", ""},
    SpecCase{"IPv4HighestPort", "tcp://192.0.2.7:65535", "tcp://192.0.2.7:65535", ""},
    SpecCase{"IPv4LowestPort", "tcp://192.0.2.7:1", "tcp://192.0.2.7:1", ""},
    SpecCase{"IPv6WithoutPort", "tcp://[2001:db8::7]", "tcp://[2001:db8::7]:9100", ""},
    SpecCase{"IPv6WithPort", "tcp://[::1]:9100", "tcp://[::1]:9100", ""},
    SpecCase{"Queue", "lp:Zebra_ZT410-line3", "lp:Zebra_ZT410-line3", ""},
    SpecCase{"QueueOfPunctuation", "lp:a.b@c:d", "lp:a.b@c:d", ""},
    SpecCase{"QueueInUTF8", "lp:Etiketten-S\xc3\xbc" "d", "lp:Etiketten-S\xc3\xbc" "d", ""},
    SpecCase{"QueueOf127Bytes", "lp:" + std::string(127, 'q'), "lp:" + std::string(127, 'q'), ""},

    SpecCase{"Empty", "", "",
             "\"\": no label printer: tcp://HOST[:PORT] or lp:QUEUE"},
    SpecCase{"UnknownScheme", "http://zebra", "",
             "\"http://zebra\": no label printer: tcp://HOST[:PORT] or lp:QUEUE"},
    SpecCase{"SchemeInCapitals", "TCP://zebra", "",
             "\"TCP://zebra\": no label printer: tcp://HOST[:PORT] or lp:QUEUE"},
    SpecCase{"TcpWithoutSlashes", "tcp:zebra", "",
             "\"tcp:zebra\": no label printer: tcp://HOST[:PORT] or lp:QUEUE"},
    SpecCase{"HostAndPortAlone", "zebra:9100", "",
             "\"zebra:9100\": no label printer: tcp://HOST[:PORT] or lp:QUEUE"},
    SpecCase{"NoHost", "tcp://", "", "\"tcp://\": no printer's host" + kTcpForm},
    SpecCase{"PortWithoutHost", "tcp://:9100", "", "\"tcp://:9100\": no printer's host" + kTcpForm},
    SpecCase{"PathWithoutHost", "tcp:///labels", "",
             "\"tcp:///labels\": no printer's host" + kTcpForm},
    SpecCase{"PortZero", "tcp://zebra:0", "",
             "\"tcp://zebra:0\": the port is no number from 1 to 65535"},
    SpecCase{"PortPastTheLast", "tcp://zebra:65536", "",
             "\"tcp://zebra:65536\": the port is no number from 1 to 65535"},
    SpecCase{"PortOverflowing", "tcp://zebra:184467440737095516160", "",
             "\"tcp://zebra:184467440737095516160\": the port is no number from 1 to 65535"},
    SpecCase{"PortEmpty", "tcp://zebra:", "",
             "\"tcp://zebra:\": the port is no number from 1 to 65535"},
    SpecCase{"PortNotANumber", "tcp://zebra:raw", "",
             "\"tcp://zebra:raw\": the port is no number from 1 to 65535"},
    SpecCase{"PortSigned", "tcp://zebra:+9100", "",
             "\"tcp://zebra:+9100\": the port is no number from 1 to 65535"},
    SpecCase{"PathAfterPort", "tcp://zebra:9100/labels", "",
             "\"tcp://zebra:9100/labels\": \"/labels\" follows the port; nothing may" + kTcpForm},
    SpecCase{"BlankAfterPort", "tcp://zebra:9100 ", "",
             "\"tcp://zebra:9100 \": \" \" follows the port; nothing may" + kTcpForm},
    SpecCase{"PathAfterHost", "tcp://zebra/labels", "",
             "\"tcp://zebra/labels\": \"/labels\" follows the host; nothing may" + kTcpForm},
    SpecCase{"QueryAfterHost", "tcp://zebra?raw=1", "",
             "\"tcp://zebra?raw=1\": \"?raw=1\" follows the host; nothing may" + kTcpForm},
    SpecCase{"PathAfterIPv6", "tcp://[::1]/labels", "",
             "\"tcp://[::1]/labels\": \"/labels\" follows the host; nothing may" + kTcpForm},
    SpecCase{"PortStuckToIPv6", "tcp://[::1]9100", "",
             "\"tcp://[::1]9100\": \"9100\" follows the host; nothing may" + kTcpForm},
    SpecCase{"UserBeforeHost", "tcp://admin@zebra:9100", "",
             "\"tcp://admin@zebra:9100\": \"admin@zebra\" is no host name or address"},
    SpecCase{"BlankInHost", "tcp://zeb ra", "",
             "\"tcp://zeb ra\": \"zeb ra\" is no host name or address"},
    SpecCase{"IPv6WithoutBrackets", "tcp://fe80::1", "",
             "\"tcp://fe80::1\": an IPv6 address goes in brackets, as in tcp://[fe80::1]:9100"},
    SpecCase{"IPv6BracketLeftOpen", "tcp://[::1:9100", "",
             "\"tcp://[::1:9100\": the IPv6 address has no closing ']'"},
    SpecCase{"NameInBrackets", "tcp://[zebra]:9100", "",
             "\"tcp://[zebra]:9100\": \"zebra\" in brackets is no IPv6 address"},
    SpecCase{"NoQueue", "lp:", "", "\"lp:\": no queue: lp:QUEUE"},
    SpecCase{"QueueWithBlank", "lp:line 3", "", "\"lp:line 3\"" + kQueueRule},
    SpecCase{"QueueWithTab", "lp:line\t3", "", "\"lp:line\\t3\"" + kQueueRule},
    SpecCase{"QueueWithSlash", "lp:zebra/4x6", "", "\"lp:zebra/4x6\"" + kQueueRule},
    SpecCase{"QueueWithHash", "lp:zebra#3", "", "\"lp:zebra#3\"" + kQueueRule},
    SpecCase{"QueueWithControl", "lp:zebra\x1b", "", "\"lp:zebra\\x1b\"" + kQueueRule},
    SpecCase{"QueueNotUTF8", "lp:zebra\xff", "", "\"lp:zebra\\xff\"" + kQueueRule},
    SpecCase{"QueueOf128Bytes", "lp:" + std::string(128, 'q'), "",
             "\"lp:" + std::string(128, 'q') + "\"" + kQueueRule + "; this one is 128 bytes"},
    SpecCase{"QueueWithoutLp", "lp:zebra", "",
             "\"lp:zebra\": lp is not in PATH (Debian package cups-client)", false}),
    caseName<SpecCase>);
// clang-format on

// ---------------------------------------------------------------- raw port

TEST(RawPortPrinter, PrintsEachLabelByteForByteAsOneJob)
{
    PrintListener listener;
    const std::string port = std::to_string(listener.port());
    const std::string labels[] = {zplLabel(), allBytes(1024 * 1024)};
    ASSERT_FALSE(labels[0].empty());
    // An address, and a name looked up as a printer's name is.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const auto printer = open("tcp://" + host + ":" + port);
        ASSERT_TRUE(printer);
        EXPECT_EQ(printer->name(), "tcp://" + host + ":" + port);
        for (const auto& label : labels) {
            const PrintResult result = printBounded(*printer, label);
            EXPECT_TRUE(result.printed) << result.error;
            EXPECT_EQ(result.error, "");
        }
    }
    const auto jobs = listener.waitForJobs(4, kWait);
    ASSERT_EQ(jobs.size(), 4u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].data.size(), labels[i % 2].size()) << i;
        EXPECT_TRUE(jobs[i].data == labels[i % 2]) << i;
        EXPECT_TRUE(jobs[i].whole) << i;
    }
}

TEST(RawPortPrinter, RefusedConnectionIsNotPrinted)
{
    PrintListener listener;
    listener.setMode(PrintListener::Mode::Refuse);
    const auto printer = open("tcp://127.0.0.1:" + std::to_string(listener.port()));
    ASSERT_TRUE(printer);
    const PrintResult result = printBounded(*printer, zplLabel());
    EXPECT_FALSE(result.printed);
    EXPECT_EQ(result.error, "connect to " + loopback(listener.port()) + ": connection refused");
}

// A printer's raw port answers a probe with its connection, on which
// nothing is sent: no label printed. One that refuses it does not answer.
TEST(RawPortPrinter, ProbeConnectsAndSendsNothing)
{
    PrintListener listener;
    const auto printer =
        open("tcp://127.0.0.1:" + std::to_string(listener.port()), shortTimeouts());
    ASSERT_TRUE(printer);
    const std::optional<Error> answered = printer->probe();
    EXPECT_FALSE(answered) << answered->message();
    const auto jobs = listener.waitForJobs(1, kWait);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "");
    EXPECT_TRUE(jobs[0].whole);

    listener.setMode(PrintListener::Mode::Refuse);
    const std::optional<Error> refused = printer->probe();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(),
              "connect to " + loopback(listener.port()) + ": connection refused");
}

// A printer that takes the connection and never reads (out of media, its
// buffer full) holds a label larger than the sockets' buffers: the print
// gives up at the job's timeout.
TEST(RawPortPrinter, PrinterThatStopsReadingTimesOut)
{
    PrintListener listener;
    listener.setMode(PrintListener::Mode::Hang);
    const auto printer =
        open("tcp://127.0.0.1:" + std::to_string(listener.port()), shortTimeouts());
    ASSERT_TRUE(printer);
    const PrintResult result = printBounded(*printer, allBytes(kLargerThanBuffers));
    EXPECT_FALSE(result.printed);
    const std::regex expected("the printer at " + loopback(listener.port()) +
                              " did not take the label within 300 ms, [0-9]+ of its 16777216 "
                              "bytes sent");
    EXPECT_TRUE(std::regex_match(result.error, expected)) << result.error;
    EXPECT_EQ(listener.connections(), 1u);
}

// A printer that closes the connection at once has not printed the label,
// whether the print learns it while it sends (a large label) or once it
// has sent it all (a small one). SIGPIPE, which a write to the connection
// would raise, must not end the process.
TEST(RawPortPrinter, PrinterThatClosesAtOnceHasNotPrinted)
{
    struct sigaction pipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe), 0);
    ASSERT_EQ(pipe.sa_handler, SIG_DFL);

    PrintListener listener;
    listener.setMode(PrintListener::Mode::Close);
    const auto printer =
        open("tcp://127.0.0.1:" + std::to_string(listener.port()), shortTimeouts());
    ASSERT_TRUE(printer);
    const std::string peer = loopback(listener.port());
    const std::regex expected(
        "(send to " + peer +
        ": (connection reset by peer|broken pipe), [0-9]+ of the label's "
        "[0-9]+ bytes sent|the connection to " +
        peer +
        " broke before the printer took the whole "
        "label: (connection reset by peer|broken pipe|transport endpoint is not connected)|the "
        "printer at " +
        peer +
        " closed the connection with the label's last [0-9]+ bytes? of "
        "[0-9]+ bytes not acknowledged)");
    for (const std::string& label : {zplLabel(), allBytes(kLargerThanBuffers)}) {
        const PrintResult result = printBounded(*printer, label);
        EXPECT_FALSE(result.printed) << label.size();
        EXPECT_TRUE(std::regex_match(result.error, expected)) << result.error;
    }
    EXPECT_EQ(listener.connections(), 2u);
    EXPECT_TRUE(listener.jobs().empty());
}

// A listening socket whose queue of connections waiting to be accepted is
// full: the kernel drops a new connection's SYN, so that it is never
// answered, as a printer that is off or gone from its address.
class SilentPort {
public:
    SilentPort()
    {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listening_, 0), 0);
        EXPECT_EQ(::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        // With a backlog of 0, one connection that is not accepted fills
        // the queue.
        waiting_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(waiting_, reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    ~SilentPort()
    {
        ::close(waiting_);
        ::close(listening_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    unsigned short port() const { return port_; }

private:
    int listening_ = -1;
    int waiting_ = -1;
    unsigned short port_ = 0;
};

TEST(RawPortPrinter, PrinterThatNeverAnswersTimesOut)
{
    const SilentPort silent;
    const auto printer = open("tcp://127.0.0.1:" + std::to_string(silent.port()), shortTimeouts());
    ASSERT_TRUE(printer);
    const PrintResult result = printBounded(*printer, zplLabel());
    EXPECT_FALSE(result.printed);
    EXPECT_EQ(result.error, "connect to " + loopback(silent.port()) + ": connection timed out");
}

TEST(RawPortPrinter, NameThatIsNotFoundIsNotPrinted)
{
    // .invalid is never a name (RFC 6761); with no DNS at hand, the lookup
    // fails or runs out of time, either way as a lookup.
    const auto printer = open("tcp://no-printer.invalid", shortTimeouts());
    ASSERT_TRUE(printer);
    const PrintResult result = printBounded(*printer, zplLabel());
    EXPECT_FALSE(result.printed);
    EXPECT_EQ(result.error.rfind("look up no-printer.invalid: ", 0), 0u) << result.error;
}

// In a child process with a mount and a network namespace of its own, so
// that its resolver asks a DNS server of the test's: one on 127.0.0.1 that
// never answers, for 30 s a try. What the print said, or why there was no
// print: the child could not have the namespaces (skip), or the print did
// not return.
struct SilentDnsPrint {
    std::optional<std::string> error;
    std::string skip;
};

SilentDnsPrint printWithSilentDns(const std::string& spec, const PrinterOptions& options)
{
    const TempDir dir;
    const std::string resolver =
        dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    const std::string said = dir.path() + "/said";
    const pid_t child = ::fork();
    if (child < 0)
        return {std::nullopt, std::string("fork: ") + std::strerror(errno)};
    if (child == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        // The namespace's loopback, up, and the server on it: sockets of
        // the new namespace.
        ifreq up{};
        std::strcpy(up.ifr_name, "lo");
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::ioctl(control, SIOCGIFFLAGS, &up) != 0)
            ::_exit(77);
        up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
        const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::ioctl(control, SIOCSIFFLAGS, &up) != 0 ||
            ::bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(77);
        auto printer = openLabelPrinter(spec, options);
        const std::string error =
            printer ? printer.value()->print("^XA^XZ").error : printer.error().message();
        dir.write("said", error);
        ::_exit(0);
    }
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ready{ended, POLLIN, 0};
    const bool returned = ended >= 0 && ::poll(&ready, 1, static_cast<int>(kWait / 1ms)) == 1;
    if (!returned)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ended);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return {std::nullopt, "no mount and network namespace of the test's own here"};
    if (!returned || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return {readFile(said), {}};
}

// A DNS server that does not answer holds the lookup of the printer's
// name for as long as the resolver waits (seconds a try), but not the
// print: it gives up at the connect timeout.
TEST(RawPortPrinter, NameWhoseLookupHangsTimesOut)
{
    const SilentDnsPrint print = printWithSilentDns("tcp://zebra.floor.example", shortTimeouts());
    if (!print.skip.empty())
        GTEST_SKIP() << print.skip;
    ASSERT_TRUE(print.error) << "the print did not return within 10 s";
    EXPECT_EQ(*print.error, "look up zebra.floor.example: no answer within 200 ms");
}

// A printer's raw port on [::1], which the print listener (IPv4 only) is
// not: one connection accepted and read to its end.
class IPv6Printer {
public:
    IPv6Printer()
    {
        listening_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        if (listening_ < 0 ||
            ::bind(listening_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening_, 1) != 0 ||
            ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            reason_ = std::string("no IPv6 loopback here: ") + std::strerror(errno);
            return;
        }
        port_ = ntohs(address.sin6_port);
        reader_ = std::thread([this] { readOneJob(); });
    }
    ~IPv6Printer()
    {
        if (reader_.joinable())
            reader_.join();
        if (listening_ >= 0)
            ::close(listening_);
    }
    IPv6Printer(const IPv6Printer&) = delete;
    IPv6Printer& operator=(const IPv6Printer&) = delete;

    const std::string& reason() const { return reason_; }
    unsigned short port() const { return port_; }
    // The job, once its connection has ended (or kWait has passed).
    std::string job()
    {
        if (reader_.joinable())
            reader_.join();
        return job_;
    }

private:
    void readOneJob()
    {
        pollfd ready{listening_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(kWait / 1ms)) != 1)
            return;
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            job_.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    }

    int listening_ = -1;
    unsigned short port_ = 0;
    std::string reason_;
    std::string job_;
    std::thread reader_;
};

TEST(RawPortPrinter, PrintsToAnIPv6Address)
{
    IPv6Printer listener;
    if (!listener.reason().empty())
        GTEST_SKIP() << listener.reason();
    const std::string spec = "tcp://[::1]:" + std::to_string(listener.port());
    const auto printer = open(spec);
    ASSERT_TRUE(printer);
    EXPECT_EQ(printer->name(), spec);
    const std::string label = zplLabel();
    const PrintResult result = printBounded(*printer, label);
    EXPECT_TRUE(result.printed) << result.error;
    EXPECT_EQ(listener.job(), label);
}

// ---------------------------------------------------------------- CUPS

const CupsServer* cupsOrSkip()
{
    const CupsServer& server = CupsServer::shared();
    return server.running() ? &server : nullptr;
}

TEST(CupsQueuePrinter, PrintsEachLabelByteForByteThroughCups)
{
    const CupsServer* server = cupsOrSkip();
    if (!server)
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, CupsServer::shared().reason());
    const ScopedVariable cupsServer("CUPS_SERVER", server->socket());
    PrintListener listener;
    const RawQueue queue(*server, listener.port());
    const auto printer = open("lp:" + queue.name());
    ASSERT_TRUE(printer);
    EXPECT_EQ(printer->name(), "lp:" + queue.name());
    const std::string labels[] = {zplLabel(), allBytes(64 * 1024)};
    for (const auto& label : labels) {
        const PrintResult result = printBounded(*printer, label);
        EXPECT_TRUE(result.printed) << result.error;
        EXPECT_EQ(result.error, "");
    }
    const auto jobs = listener.waitForJobs(2, kWait);
    ASSERT_EQ(jobs.size(), 2u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_TRUE(jobs[i].data == labels[i]) << i << ": " << jobs[i].data.size() << " bytes";
        EXPECT_TRUE(jobs[i].whole) << i;
    }
}

TEST(CupsQueuePrinter, UnknownQueueIsNotPrintedWithLpsMessage)
{
    const CupsServer* server = cupsOrSkip();
    if (!server)
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, CupsServer::shared().reason());
    const ScopedVariable cupsServer("CUPS_SERVER", server->socket());
    const auto printer = open("lp:no-such-queue-" + std::to_string(::getpid()));
    ASSERT_TRUE(printer);
    const PrintResult result = printBounded(*printer, zplLabel());
    EXPECT_FALSE(result.printed);
    EXPECT_EQ(result.error,
              "lp ended with status 1: lp: Error - The printer or class does not exist.");
}

// A station asks a printer it took for down whether it answers again: a
// queue CUPS has does, with nothing sent to the printer; one CUPS does not
// have does not, with lpstat's message.
TEST(CupsQueuePrinter, ProbeAsksCupsForTheQueue)
{
    const CupsServer* server = cupsOrSkip();
    if (!server)
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, CupsServer::shared().reason());
    const ScopedVariable cupsServer("CUPS_SERVER", server->socket());
    PrintListener listener;
    const RawQueue queue(*server, listener.port());
    const auto printer = open("lp:" + queue.name(), shortTimeouts());
    ASSERT_TRUE(printer);
    const std::optional<Error> answered = printer->probe();
    EXPECT_FALSE(answered) << answered->message();
    EXPECT_EQ(listener.connections(), 0u);

    const auto unknown = open("lp:no-such-queue-" + std::to_string(::getpid()), shortTimeouts());
    ASSERT_TRUE(unknown);
    const std::optional<Error> none = unknown->probe();
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::regex_match(none->message(),
                                 std::regex("lpstat ended with status [1-9][0-9]*: lpstat: .+")))
        << none->message();
}

// ---------------------------------------------------------------- lp of the test's

struct LpCase {
    std::string name;
    std::string script; // the body of lp
    std::size_t labelSize;
    bool printed;
    std::string error; // a regular expression
};

class LpProgram : public ::testing::TestWithParam<LpCase> {};

// Each lp is given a label of its own size, every byte value in it.
TEST_P(LpProgram, IsRunAndJudgedByItsEnd)
{
    const LpCase& c = GetParam();
    const FakeLp lp(c.script);
    const auto printer = open("lp:labels", shortTimeouts());
    ASSERT_TRUE(printer);
    const std::string label = allBytes(c.labelSize);
    const PrintResult result = printBounded(*printer, label);
    EXPECT_EQ(result.printed, c.printed) << result.error;
    EXPECT_TRUE(std::regex_match(result.error, std::regex(c.error))) << result.error;
    if (c.printed) {
        // As the queue's name and raw, with the label on its input and the
        // station's environment (LP_DIR is in it).
        EXPECT_EQ(lp.file("arguments"), "-d\nlabels\n-o\nraw\n");
        EXPECT_TRUE(lp.file("label") == label) << lp.file("label").size() << " bytes";
    }
    // Whatever lp started went with it.
    const std::string started = lp.file("started");
    if (!started.empty()) {
        const pid_t pid = std::atoi(started.c_str());
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            gone = stat.empty() || stat.find(") Z ") != std::string::npos;
            if (!gone)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone) << "lp's child " << pid << " is still running";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Programs, LpProgram, ::testing::Values(
    // Read in pieces: larger than a socket's buffer.
    LpCase{"Prints", "printf '%s\\n' \"$@\" >\"$LP_DIR/arguments\"\n"
                     "cat >\"$LP_DIR/label\"\necho 'request id is labels-7 (0 file(s))'",
           1024 * 1024, true, ""},
    LpCase{"FailsWithItsMessage", "cat >/dev/null\necho 'lp: Error - out of paper' >&2\nexit 3",
           100, false, "lp ended with status 3: lp: Error - out of paper"},
    LpCase{"FailsWithoutAWord", "exit 1", 100, false, "lp ended with status 1"},
    LpCase{"KilledBySignal", "kill -SEGV $$", 100, false,
           "lp was ended by signal 11 \\(segmentation fault\\)"},
    // At most 200 bytes of it, on one line.
    LpCase{"FailsWithMuchToSay",
           "i=0\nwhile [ $i -lt 2000 ]; do printf 'line %d\\n\\t' $i; i=$((i+1)); done >&2\nexit 2",
           100, false,
           "lp ended with status 2: line 0 line 1 line 2 line 3 line 4 line 5 line 6 line 7 line 8 "
           "line 9 line 10 line 11 line 12 line 13 line 14 line 15 line 16 line 17 line 18 line 19 "
           "line 20 line 21 line 22 line 23 line 24 line 25 li\\.\\.\\."},
    LpCase{"EndsBeforeItReadsTheLabel", "exit 0", 1024 * 1024, false,
           "lp ended before it read the whole label \\([0-9]+ of 1048576 bytes\\)"},
    LpCase{"HangsWithoutReading", "sleep 30 &\necho $! >\"$LP_DIR/started\"\nwait", 1024 * 1024,
           false, "lp did not end within 300 ms and was killed"},
    LpCase{"HangsWithItsOutputClosed",
           "cat >/dev/null\necho 'lp: waiting'\nexec >/dev/null 2>&1\nsleep 30 &\n"
           "echo $! >\"$LP_DIR/started\"\nwait",
           100, false, "lp did not end within 300 ms and was killed: lp: waiting"}),
    caseName<LpCase>);
// clang-format on

TEST(CupsQueuePrinter, LpGoneFromPathIsNotPrinted)
{
    std::unique_ptr<LabelPrinter> printer;
    {
        const FakeLp lp("exit 0");
        printer = open("lp:labels");
        ASSERT_TRUE(printer);
    }
    const ScopedVariable path("PATH", "/nonexistent");
    const PrintResult result = printBounded(*printer, zplLabel());
    EXPECT_FALSE(result.printed);
    EXPECT_EQ(result.error, "run lp: no such file or directory");
}

// lp gets its standard input, output and error and nothing else of the
// station's, even a descriptor opened without O_CLOEXEC.
TEST(CupsQueuePrinter, LpHoldsNoneOfTheCallersDescriptors)
{
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    const FakeLp lp("ls /proc/self/fd >\"$LP_DIR/descriptors\"");
    const auto printer = open("lp:labels");
    ASSERT_TRUE(printer);
    const PrintResult result = printBounded(*printer, zplLabel());
    ::close(inherited);
    EXPECT_TRUE(result.printed) << result.error;
    // 3: the directory ls lists.
    EXPECT_EQ(lp.file("descriptors"), "0\n1\n2\n3\n");
}

// ---------------------------------------------------------------- the process

TEST(LabelPrinter, LeavesNoDescriptorOpen)
{
    const auto before = openDescriptors();
    {
        PrintListener printing;
        PrintListener refusing;
        refusing.setMode(PrintListener::Mode::Refuse);
        PrintListener hanging;
        hanging.setMode(PrintListener::Mode::Hang);
        const FakeLp lp("cat >/dev/null\nexec sleep 30");
        const std::string specs[] = {
            "tcp://127.0.0.1:" + std::to_string(printing.port()),
            "tcp://localhost:" + std::to_string(printing.port()),
            "tcp://127.0.0.1:" + std::to_string(refusing.port()),
            "tcp://127.0.0.1:" + std::to_string(hanging.port()),
            "lp:labels",
        };
        const auto during = openDescriptors();
        for (const auto& spec : specs) {
            const auto printer = open(spec, shortTimeouts());
            ASSERT_TRUE(printer);
            printBounded(*printer, allBytes(kLargerThanBuffers));
        }
        EXPECT_EQ(printing.waitForJobs(2, kWait).size(), 2u);
        // The listeners' own: the hanging one holds its connection.
        hanging.waitForConnections(1, kWait);
        auto after = openDescriptors();
        EXPECT_EQ(after.size(), during.size() + 1) << ::testing::PrintToString(after);
    }
    EXPECT_EQ(openDescriptors(), before);
}

void interrupted(int) {}

// A signal with a handler (the station has them) interrupts every wait of
// a print, many times: each goes on.
TEST(LabelPrinter, GoesOnThroughSignals)
{
    struct sigaction handler {};
    handler.sa_handler = interrupted; // without SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old), 0);
    // Every millisecond, to this thread alone.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR1;
    event._sigev_un._tid = ::gettid(); // glibc 2.36 gives the thread's field no other name
    timer_t timer;
    ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const itimerspec every{{0, 1000000}, {0, 1000000}};
    ASSERT_EQ(::timer_settime(timer, 0, &every, nullptr), 0);

    PrintListener listener;
    const FakeLp lp("cat >\"$LP_DIR/label\"");
    const std::string label = allBytes(4 * 1024 * 1024);
    std::vector<PrintResult> results;
    for (const std::string& spec :
         {"tcp://127.0.0.1:" + std::to_string(listener.port()), std::string("lp:labels")}) {
        const auto printer = open(spec);
        ASSERT_TRUE(printer);
        results.push_back(printer->print(label));
    }
    ::timer_delete(timer);
    ::sigaction(SIGUSR1, &old, nullptr);
    for (const auto& result : results)
        EXPECT_TRUE(result.printed) << result.error;
    const auto jobs = listener.waitForJobs(1, kWait);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].data == label);
    EXPECT_TRUE(lp.file("label") == label);
}

} // namespace
