#include "cups_server.h"

#include "fileio.h"
#include "runner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#ifndef IDPLATE_CUPS_SERVER_SCRIPT
#error "IDPLATE_CUPS_SERVER_SCRIPT must name scripts/cups-server.sh"
#endif
#ifndef IDPLATE_CUPS_STATE
#error "IDPLATE_CUPS_STATE must name the state file of the CTest fixture's server"
#endif

namespace testing_support {

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "CUPS test support: %s\n", message.c_str());
    std::abort();
}

// key=value lines, as scripts/cups-server.sh writes them.
std::string stateValue(std::string_view state, std::string_view key)
{
    while (!state.empty()) {
        const auto end = state.find('\n');
        const std::string_view line = state.substr(0, end);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        if (end == std::string_view::npos)
            break;
        state.remove_prefix(end + 1);
    }
    return {};
}

// The socket and the reason to skip that a state file gives; nothing when
// there is no such file, or it names a server that is gone (left by a run
// that is over).
struct Written {
    std::string socket;
    std::string skip;
};

std::optional<Written> readState(const std::string& path)
{
    auto file = File::openRead(path);
    if (!file)
        return std::nullopt;
    const auto state = file.value().readAtMost(4096);
    if (!state)
        die(state.error().message());
    Written written{stateValue(state.value(), "CUPS_SERVER"), stateValue(state.value(), "skip")};
    struct stat st;
    if (!written.skip.empty() || (!written.socket.empty() &&
                                  ::stat(written.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)))
        return written;
    return std::nullopt;
}

const std::string& script()
{
    static const std::string path = IDPLATE_CUPS_SERVER_SCRIPT;
    return path;
}

} // namespace

CupsServer::CupsServer() : owned_(true), owner_(::getpid())
{
    char dir[] = "/tmp/idplate-cups-state-XXXXXX";
    if (!::mkdtemp(dir))
        die("mkdtemp failed");
    stateDir_ = dir;
    state_ = stateDir_ + "/cups-server.state";
    const RunResult start =
        runProgram({"sh", script(), "start", state_, "--watch", std::to_string(::getpid())}, {});
    const auto written = readState(state_);
    if (start.status != 0 || !written || written->socket.empty()) {
        reason_ = written && !written->skip.empty()
                      ? written->skip
                      : "no CUPS server of the test's own: scripts/cups-server.sh start, status " +
                            std::to_string(start.status) + ": " + start.err;
        return;
    }
    socket_ = written->socket;
}

CupsServer::CupsServer(Fixture, const std::string& state) : state_(state)
{
    const auto written = readState(state);
    socket_ = written->socket;
    reason_ = written->skip;
}

CupsServer::~CupsServer()
{
    if (!owned_ || ::getpid() != owner_)
        return;
    runProgram({"sh", script(), "stop", state_}, {});
    ::rmdir(stateDir_.c_str());
}

void CupsServer::addQueue(const std::string& name, unsigned short port) const
{
    const RunResult added =
        runProgram({"sh", script(), "add-queue", state_, name, std::to_string(port)}, {});
    if (added.status != 0)
        die("add-queue " + name + " failed with status " + std::to_string(added.status) + ": " +
            added.err);
}

void CupsServer::removeQueue(const std::string& name) const
{
    const RunResult removed = runProgram({"sh", script(), "remove-queue", state_, name}, {});
    if (removed.status != 0)
        die("remove-queue " + name + " failed with status " + std::to_string(removed.status) +
            ": " + removed.err);
}

const CupsServer& CupsServer::shared()
{
    static const std::unique_ptr<CupsServer> server = [] {
        const char* env = std::getenv("IDPLATE_CUPS_STATE");
        const std::string state = env && *env ? env : IDPLATE_CUPS_STATE;
        if (readState(state))
            return std::unique_ptr<CupsServer>(new CupsServer(Fixture{}, state));
        return std::make_unique<CupsServer>();
    }();
    return *server;
}

RawQueue::RawQueue(const CupsServer& server, unsigned short port) : server_(server)
{
    // Unique among the processes that share a server: the queues of tests
    // that ran before stay until theirs remove them.
    static std::atomic<unsigned> count = 0;
    name_ = "idplate_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
    server_.addQueue(name_, port);
}

RawQueue::~RawQueue()
{
    server_.removeQueue(name_);
}

} // namespace testing_support
