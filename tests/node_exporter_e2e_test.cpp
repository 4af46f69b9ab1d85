// idplate-metrics' file read by the real thing: Debian's
// prometheus-node-exporter, started here on a loopback port in a network
// namespace of the test's own, its textfile collector pointed at a
// directory of the test's, scraped over HTTP with curl. What the exporter
// serves for idplate's metrics must be what they say, labels unescaped and
// escaped again by the exporter, and the collector must report no error.
#include "image.h"
#include "runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef IDPLATE_METRICS_BINARY
#error "IDPLATE_METRICS_BINARY must name the binary under test"
#endif

using namespace testing_support;

namespace {

const char* const kExporter = "prometheus-node-exporter";
const std::string kAddress = "127.0.0.1:9100";

// CI must run this test; elsewhere it may be skipped, with the reason.
bool required()
{
    const char* ci = std::getenv("CI");
    const char* req = std::getenv("IDPLATE_NODE_EXPORTER_REQUIRED");
    return (ci && *ci && std::string(ci) != "0") || (req && std::string(req) == "1");
}

// The exporter, started in the background, stopped (SIGTERM) and reaped at
// the end of the scope.
class Exporter {
public:
    Exporter(const std::string& textfiles, const std::string& log)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
            const std::string listen = "--web.listen-address=" + kAddress;
            const std::string dir = "--collector.textfile.directory=" + textfiles;
            ::execlp(kExporter, kExporter, listen.c_str(), "--collector.disable-defaults",
                     "--collector.textfile", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Exporter()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

private:
    pid_t pid_ = -1;
};

// One scrape, retried (at most 100 times, 100 ms apart) while the exporter
// is not listening yet.
RunResult scrape()
{
    RunResult r;
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = runProgram({"curl", "-sS", "--max-time", "5", "http://" + kAddress + "/metrics"}, "");
        if (r.status == 0)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

// The lines of a scrape about idplate's metrics and the collector's error
// gauge, in the exporter's order.
std::string idplateLines(const std::string& scraped)
{
    std::string lines;
    std::size_t at = 0;
    while (at < scraped.size()) {
        const std::size_t end = std::min(scraped.find('\n', at), scraped.size());
        const std::string line = scraped.substr(at, end - at);
        at = end + 1;
        for (const char* prefix :
             {"idplate_", "# HELP idplate_", "# TYPE idplate_", "node_textfile_scrape_error "})
            if (line.starts_with(prefix))
                lines += line + "\n";
    }
    return lines;
}

const std::string kSuccessHelp =
    "# HELP idplate_read_success Whether the last read of the identification EEPROM succeeded.\n"
    "# TYPE idplate_read_success gauge\n";

TEST(NodeExporter, ServesTheBoardAndTheReadOutcome)
{
    for (const char* program : {kExporter, "curl", "ip"}) {
        if (haveProgram(program))
            continue;
        if (required())
            FAIL() << program << " is not installed (scripts/deps.sh all installs it)";
        GTEST_SKIP() << program << " is not installed";
    }
    if (::geteuid() != 0) {
        if (required())
            FAIL() << "the exporter's private network namespace needs root";
        GTEST_SKIP() << "the exporter's private network namespace needs root";
    }
    // Loopback only, in a namespace of the test's own: the port cannot
    // clash with anything, and nothing outside can reach it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const RunResult up = runProgram({"ip", "link", "set", "dev", "lo", "up"}, "");
    ASSERT_EQ(up.status, 0) << up.err;

    TempDir dir;
    const std::string textfiles = dir.path() + "/textfiles";
    ASSERT_EQ(::mkdir(textfiles.c_str(), 0755), 0);
    ProductAgnosticEeprom common = validCommon();
    common.SerialNumber = textField<32>("S\"N\\1\n<\xFF>");
    const RunResult document =
        runIdplate({"-sysfs-path", dir.write("eeprom", duKoBoard(common).bytes())});
    ASSERT_EQ(document.status, 0) << document.err;
    const std::string board = dir.write("board.json", document.out);
    const std::string prom = textfiles + "/idplate.prom";
    auto metrics = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = targetCommand(IDPLATE_METRICS_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = runProgram(argv, "");
        EXPECT_EQ(r.status, 0) << r.err;
    };
    metrics({"-status", "0", "-board", board, "-o", prom});

    const Exporter exporter(textfiles, dir.path() + "/exporter.log");
    RunResult r = scrape();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(idplateLines(r.out),
              "# HELP idplate_board_info The board's identity, from its identification EEPROM.\n"
              "# TYPE idplate_board_info gauge\n"
              "idplate_board_info{hw_revision=\"2.1\",mac0=\"02:1a:2b:3c:4d:5e\","
              "mac1=\"02:1a:2b:3c:4d:5f\",manufacture_date=\"17.05.2024\","
              "serial=\"S\\\"N\\\\1\\n<\xEF\xBF\xBD>\",variant=\"DU-KO\"} 1\n" +
                  kSuccessHelp + "idplate_read_success 1\nnode_textfile_scrape_error 0\n");

    // A failed read replaces the file: the outcome alone.
    metrics({"-status", "1", "-o", prom});
    r = scrape();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(idplateLines(r.out),
              kSuccessHelp + "idplate_read_success 0\nnode_textfile_scrape_error 0\n");
}

} // namespace
