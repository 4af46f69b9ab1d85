/*
 * Listens on a loopback port and collects what each connection sends as one job, or closes, hangs
 * or refuses connections as the mode says. One thread does the socket work in a poll loop; the
 * test's calls change shared state under a mutex and wake the thread through an eventfd. The
 * thread reports back through a condition variable, which the waiting methods sleep on. A second
 * socket, bound but not listening, keeps the port while connections are refused.
 */
#include "print_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

// Aborts the whole test program, as the listener's own thread has no caller to return an error to.
[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "print listener: %s\n", message.c_str());
    std::abort();
}

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket that shares its port with the listener's other sockets:
// the reservation that holds the port while nothing listens, and the
// listening socket bound beside it.
int sharedPortSocket(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    const sockaddr_in address = loopback(port);
    // Both options must be set before bind, and on each socket that shares the port, or the second
    // bind fails. With port 0 the kernel picks a free one.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        die("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    return fd;
}

// A connection being read, and what came on it so far.
struct Reading {
    int fd;
    std::string data;
};

} // namespace

// The mutex guards the fields from mode to connections. The reservation, port and wake descriptor
// are set before the thread starts and stay fixed until it has been joined, so they are read
// without the lock.
struct PrintListener::State {
    int reservation = -1;
    unsigned short port = 0;
    int wake = -1; // an eventfd: a mode to apply, or the end

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Mode mode = Mode::Print;
    std::uint64_t asked = 0;   // mode changes asked for
    std::uint64_t applied = 0; // and applied by the thread
    bool ending = false;
    std::vector<PrintJob> jobs;
    std::size_t connections = 0;

    // The thread's own: nobody else touches these.
    int listening = -1;
    std::vector<Reading> reading;
    // Held open until the thread ends, unread and left out of the poll, so their clients get no
    // answer and no end, even after the mode changes.
    std::vector<int> hung;

    std::thread thread;

    void run();
    void listen(bool on);
    void accept(Mode accepted);
    // Reads what is there; true when the connection has ended.
    bool read(Reading& connection);
};

// The constructor calls this before the thread exists, and after that only the thread does, so
// listening needs no lock.
void PrintListener::State::listen(bool on)
{
    if (on && listening < 0) {
        listening = sharedPortSocket(port);
        if (::listen(listening, 16) != 0)
            die(std::string("listen: ") + std::strerror(errno));
    } else if (!on && listening >= 0) {
        // Connections still waiting to be accepted are reset.
        ::close(listening);
        listening = -1;
    }
}

void PrintListener::State::accept(Mode accepted)
{
    for (;;) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: none left
        }
        {
            // Counted before the mode is looked at, so connections that are closed at once or left
            // hanging count too.
            const std::lock_guard lock(mutex);
            ++connections;
        }
        changed.notify_all();
        if (accepted == Mode::Close)
            ::close(fd);
        else if (accepted == Mode::Hang)
            hung.push_back(fd);
        else
            reading.push_back({fd, {}});
    }
}

// A job is recorded only when its connection ends. Its second field is true when the client closed
// in order, false when reading failed, as on a reset; the bytes received until then are kept
// either way.
bool PrintListener::State::read(Reading& connection)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(connection.fd, buffer, sizeof buffer);
        if (n > 0) {
            connection.data.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        {
            const std::lock_guard lock(mutex);
            jobs.push_back({std::move(connection.data), n == 0});
        }
        changed.notify_all();
        ::close(connection.fd);
        return true;
    }
}

void PrintListener::State::run()
{
    for (;;) {
        Mode current;
        {
            std::unique_lock lock(mutex);
            if (ending)
                break;
            current = mode;
            // Applied under the lock and before the next poll, so a setMode that has returned
            // holds for connections made after it.
            if (applied != asked) {
                listen(mode != Mode::Refuse);
                applied = asked;
                changed.notify_all();
            }
        }
        // Rebuilt on each round: the wake descriptor first, then the listening socket if there is
        // one, then the connections in the order of reading. The lookups below depend on this
        // order.
        std::vector<pollfd> polled = {{wake, POLLIN, 0}};
        if (listening >= 0)
            polled.push_back({listening, POLLIN, 0});
        for (const auto& connection : reading)
            polled.push_back({connection.fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            die(std::string("poll: ") + std::strerror(errno));
        }
        if (polled[0].revents) {
            std::uint64_t count;
            // Reading sets the eventfd back to zero, however many writes came; otherwise poll
            // would return at once for ever.
            while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {}
        }
        std::size_t at = 1;
        if (listening >= 0 && polled[at++].revents)
            accept(current);
        // The connections polled are the first ones of reading; those
        // accepted just now come after them.
        std::vector<Reading> open;
        for (std::size_t i = 0; i < reading.size(); ++i) {
            // With a listener and two connections, polled has 4 entries and at is 2, so they are
            // found at 2 and 3. One just accepted would be at 4, past the end, and is kept for the
            // next round.
            const bool ready = i + at < polled.size() && polled[i + at].revents;
            if (!ready || !read(reading[i]))
                open.push_back(std::move(reading[i]));
        }
        reading = std::move(open);
    }
    // Connections still open here are closed without becoming jobs.
    listen(false);
    for (const auto& connection : reading)
        ::close(connection.fd);
    for (const int fd : hung)
        ::close(fd);
}

PrintListener::PrintListener() : state_(std::make_unique<State>())
{
    State& state = *state_;
    state.reservation = sharedPortSocket(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(state.reservation, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die(std::string("getsockname: ") + std::strerror(errno));
    state.port = ntohs(address.sin_port);
    state.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state.wake < 0)
        die(std::string("eventfd: ") + std::strerror(errno));
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    state.listen(true);
    state.thread = std::thread([&state] { state.run(); });
}

PrintListener::~PrintListener()
{
    {
        const std::lock_guard lock(state_->mutex);
        state_->ending = true;
    }
    const std::uint64_t one = 1;
    while (::write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {}
    // The thread uses both the state and the wake descriptor, so it must have ended before they
    // go.
    state_->thread.join();
    ::close(state_->wake);
    ::close(state_->reservation);
}

unsigned short PrintListener::port() const
{
    return state_->port;
}

void PrintListener::setMode(Mode mode)
{
    std::unique_lock lock(state_->mutex);
    state_->mode = mode;
    // Each caller waits for its own number or a later one. If two ask at once, as 1 and 2, the
    // thread may apply both in one step, and applied going from 0 to 2 releases both.
    const std::uint64_t ask = ++state_->asked;
    const std::uint64_t one = 1;
    while (::write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {}
    // The thread is never blocked but in poll, which the write ends.
    state_->changed.wait(lock, [&] { return state_->applied >= ask; });
}

std::vector<PrintJob> PrintListener::jobs() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->jobs;
}

std::vector<PrintJob> PrintListener::waitForJobs(std::size_t count,
                                                 std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    // On a timeout the jobs so far are returned, which may be fewer than count.
    state_->changed.wait_for(lock, timeout, [&] { return state_->jobs.size() >= count; });
    return state_->jobs;
}

std::size_t PrintListener::connections() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t PrintListener::waitForConnections(std::size_t count,
                                              std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->connections >= count; });
    return state_->connections;
}

} // namespace testing_support
