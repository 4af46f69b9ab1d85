// The tests' CUPS scheduler, started by scripts/cups-server.sh: cupsd on a
// configuration of its own in a directory under /tmp, listening only on a
// Unix socket there; a client reaches it with CUPS_SERVER set to that
// socket. Under CTest the fixture cups_server starts one for the whole run
// and stops it at the end; a test executable run by hand starts one of its
// own on first use, stopped when the process exits (or, if it is killed,
// by the script's watcher). A test that must not share one starts a
// CupsServer of its own.
//
// Each test makes raw queues of its own (RawQueue), each to the port of a
// print listener (print_listener.h) on 127.0.0.1: the socket backend
// connects from cupsd's network namespace, the test's own.
#pragma once

#include <string>
#include <utility>

namespace testing_support {

// What requires CUPS (required.h): in CI, or with this variable set, its
// absence fails a test.
inline constexpr const char* kCupsRequiredVariable = "IDPLATE_CUPS_REQUIRED";

class CupsServer {
public:
    // A server of its own (scripts/cups-server.sh start), stopped and its
    // directory removed when it goes out of scope.
    CupsServer();
    ~CupsServer();
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    // Whether it runs; if not, why (no CUPS here, or it failed).
    bool running() const { return !socket_.empty(); }
    const std::string& reason() const { return reason_; }

    // Its socket: what CUPS_SERVER says to its clients (lp, lpstat).
    const std::string& socket() const { return socket_; }
    std::pair<std::string, std::string> clientEnvironment() const
    {
        return {"CUPS_SERVER", socket_};
    }

    // A raw queue called name to a printer's raw port on 127.0.0.1:port,
    // and its removal. A failure of lpadmin ends the process.
    void addQueue(const std::string& name, unsigned short port) const;
    void removeQueue(const std::string& name) const;

    // The server this process shares among its tests: the CTest fixture's
    // when it runs, else one started on first use for this process.
    static const CupsServer& shared();

private:
    struct Fixture {};
    // The fixture's server, from its state file; never stopped by this
    // process.
    CupsServer(Fixture, const std::string& state);

    std::string stateDir_; // of a server of its own, which holds state_
    std::string state_;
    std::string socket_;
    std::string reason_;
    bool owned_ = false;
    // Only the process that started a server stops it: a forked child
    // that exits must not take it with it.
    int owner_ = 0;
};

// A raw queue with a name of its own on server, to a printer's raw port on
// 127.0.0.1:port; removed when it goes out of scope.
class RawQueue {
public:
    RawQueue(const CupsServer& server, unsigned short port);
    ~RawQueue();
    RawQueue(const RawQueue&) = delete;
    RawQueue& operator=(const RawQueue&) = delete;

    const std::string& name() const { return name_; }

private:
    const CupsServer& server_;
    std::string name_;
};

} // namespace testing_support
