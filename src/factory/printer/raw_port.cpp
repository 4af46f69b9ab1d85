#include "raw_port.h"

#include "deadline.h"
#include "fileio.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

struct FreeAddresses {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, FreeAddresses>;

// A name's lookup, on a thread of its own: getaddrinfo has no timeout but
// the resolver's (seconds per server and try), and a DNS server that does
// not answer must not hold a label past the connect timeout. The caller
// goes on at its deadline; the thread ends with the resolver, and the last
// one to let go of the lookup frees what it found.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    int error = 0; // errno, for EAI_SYSTEM
    AddressList addresses;
};

std::string resolverText(int status, int error)
{
    if (status == EAI_SYSTEM)
        return errnoText(error);
    std::string text = ::gai_strerror(status);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Result<AddressList> lookUp(const std::string& host, unsigned short port,
                           PrintClock::time_point deadline, const std::string& within)
{
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An address is taken as it is, at once, without a thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0)
        return AddressList(found);

    hints.ai_flags = AI_NUMERICSERV;
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service, hints] {
        addrinfo* list = nullptr;
        const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        const int error = errno;
        const std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->error = error;
        if (status == 0)
            lookup->addresses.reset(list);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
        return Error("look up " + host + ": no answer within " + within, ETIMEDOUT);
    if (lookup->status != 0)
        return Error("look up " + host + ": " + resolverText(lookup->status, lookup->error));
    return std::move(lookup->addresses);
}

// "192.0.2.7:9100", "[2001:db8::7]:9100".
std::string peerText(const addrinfo& address)
{
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(address.ai_addr, address.ai_addrlen, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "an address of the printer";
    // Put together piece by piece: GCC 12 at -O2 takes "[" + a temporary
    // for an overlapping copy (-Wrestrict).
    std::string shown;
    if (address.ai_family == AF_INET6) {
        shown = '[';
        shown += host;
        shown += ']';
    } else {
        shown = host;
    }
    shown += ':';
    shown += service;
    return shown;
}

Error connectError(const std::string& peer, int error)
{
    return Error("connect to " + peer + ": " + errnoText(error), error);
}

struct Connection {
    Descriptor socket;
    std::string peer;
};

Result<Connection> connectTo(const addrinfo& address, PrintClock::time_point deadline)
{
    Connection connection{
        Descriptor(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol)),
        peerText(address)};
    const int fd = connection.socket.get();
    if (fd < 0)
        return connectError(connection.peer, errno);
    // Interrupted by a signal, the connect goes on as one in progress.
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS &&
        errno != EINTR)
        return connectError(connection.peer, errno);
    pollfd ready{fd, POLLOUT, 0};
    const int n = pollUntil(&ready, 1, deadline);
    if (n <= 0)
        return connectError(connection.peer, n == 0 ? ETIMEDOUT : errno);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
        return connectError(connection.peer, error);
    return connection;
}

// The first of the host's addresses that answers.
Result<Connection> connectToPrinter(const std::string& host, unsigned short port,
                                    PrintClock::time_point deadline, const std::string& within)
{
    auto addresses = lookUp(host, port, deadline, within);
    if (!addresses)
        return addresses.error();
    std::vector<const addrinfo*> tried;
    for (const addrinfo* address = addresses.value().get(); address; address = address->ai_next)
        tried.push_back(address);
    std::optional<Error> last;
    for (std::size_t i = 0; i < tried.size(); ++i) {
        const auto now = PrintClock::now();
        if (now >= deadline)
            break;
        // Each address left gets its share of the time left, so that one
        // that never answers (a stale record, a host gone) does not keep
        // the printer's other addresses from being tried.
        const auto share = (deadline - now) / static_cast<long>(tried.size() - i);
        auto connection = connectTo(*tried[i], now + share);
        if (connection)
            return connection;
        last = connection.error();
    }
    if (last)
        return *last;
    return Error("connect to " + host + ": no answer within " + within, ETIMEDOUT);
}

std::string byteCount(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::optional<Error> sendLabel(const Connection& connection, std::string_view label,
                               PrintClock::time_point deadline, const std::string& within)
{
    const int fd = connection.socket.get();
    std::size_t sent = 0;
    while (sent < label.size()) {
        // A printer that resets the connection is a label not printed, not
        // a SIGPIPE that ends the station.
        const ssize_t n = ::send(fd, label.data() + sent, label.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Error("send to " + connection.peer + ": " + errnoText(errno) + ", " +
                             std::to_string(sent) + " of the label's " + byteCount(label.size()) +
                             " sent",
                         errno);
        pollfd ready{fd, POLLOUT, 0};
        const int r = pollUntil(&ready, 1, deadline);
        if (r == 0)
            return Error("the printer at " + connection.peer + " did not take the label within " +
                             within + ", " + std::to_string(sent) + " of its " +
                             byteCount(label.size()) + " sent",
                         ETIMEDOUT);
        if (r < 0)
            return Error("poll " + connection.peer + ": " + errnoText(errno), errno);
    }
    return std::nullopt;
}

// The bytes of the label the printer's TCP has not acknowledged: what is
// queued to it but for the end of the connection, which takes one.
std::optional<int> unacknowledged(int fd)
{
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return std::nullopt;
    return std::max(queued - 1, 0);
}

// The sender's end of the connection, then the printer's. A printer ends
// its side once it has read up to the sender's end, which tells that the
// whole label arrived; closing before that, with whatever the printer
// said back unread, would reset the connection, which may cost the label's
// tail still in the printer's buffer.
std::optional<Error> endLabel(const Connection& connection, std::size_t size,
                              PrintClock::time_point deadline)
{
    const int fd = connection.socket.get();
    const std::string broke =
        "the connection to " + connection.peer + " broke before the printer took the whole label: ";
    if (::shutdown(fd, SHUT_WR) != 0)
        return Error(broke + errnoText(errno), errno);
    bool ended = false;
    while (!ended) {
        char said[512];
        const ssize_t n = ::recv(fd, said, sizeof said, 0);
        if (n > 0)
            continue; // what a printer says back (its status) is not the station's
        if (n == 0) {
            ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Error(broke + errnoText(errno), errno);
        } else {
            pollfd ready{fd, POLLIN, 0};
            const int r = pollUntil(&ready, 1, deadline);
            if (r == 0)
                break; // kept open: judged by what its TCP acknowledged
            if (r < 0)
                return Error("poll " + connection.peer + ": " + errnoText(errno), errno);
        }
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
        return Error(broke + errnoText(error), error);
    // A printer that closed before the whole label came acknowledged only
    // what came before; so did one that keeps the connection open and has
    // stopped reading.
    const auto left = unacknowledged(fd);
    if (!left)
        return Error("look at the connection to " + connection.peer + ": " + errnoText(errno),
                     errno);
    if (*left > 0)
        return Error("the printer at " + connection.peer +
                     (ended ? " closed the connection" : " kept the connection open") +
                     " with the label's last " + byteCount(static_cast<std::size_t>(*left)) +
                     " of " + byteCount(size) + " not acknowledged");
    return std::nullopt;
}

} // namespace

RawPortPrinter::RawPortPrinter(std::string host, unsigned short port, const PrinterOptions& options)
        : host_(std::move(host)), port_(port), options_(options)
{
    const bool ipv6 = host_.find(':') != std::string::npos;
    name_ = "tcp://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

PrintResult RawPortPrinter::print(std::string_view zpl)
{
    const auto start = PrintClock::now();
    const auto jobDeadline = start + options_.jobTimeout;
    const auto connectTimeout = std::min(options_.connectTimeout, options_.jobTimeout);
    auto connection =
        connectToPrinter(host_, port_, start + connectTimeout, timeoutText(connectTimeout));
    if (!connection)
        return {false, connection.error().message()};
    if (auto err =
            sendLabel(connection.value(), zpl, jobDeadline, timeoutText(options_.jobTimeout)))
        return {false, err->message()};
    const auto closeDeadline = std::min(PrintClock::now() + options_.closeWait, jobDeadline);
    if (auto err = endLabel(connection.value(), zpl.size(), closeDeadline))
        return {false, err->message()};
    return {true, {}};
}

std::optional<Error> RawPortPrinter::probe()
{
    const auto connectTimeout = std::min(options_.connectTimeout, options_.jobTimeout);
    auto connection = connectToPrinter(host_, port_, PrintClock::now() + connectTimeout,
                                       timeoutText(connectTimeout));
    if (!connection)
        return connection.error();
    return std::nullopt;
}
