#include "page/http_server.h"

#include "loaded_library.h"
#include "page/microhttpd_functions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

IDPLATE_FUNCTION_TABLE(MicroHttpd, IDPLATE_MICROHTTPD_FUNCTIONS);

constinit LibraryFunctions<MicroHttpd> mhd(IDPLATE_MICROHTTPD_SONAME);

// What every answer says about itself. The page's script and style come
// from the station itself, so nothing else may run on it (a value that
// slipped through its escaping would be inert); no other site may frame
// it, which would let a page of theirs lay a button over ours.
constexpr std::pair<const char*, const char*> kHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

using SteadyClock = std::chrono::steady_clock;

std::optional<std::string> header(MHD_Connection* connection, const char* name)
{
    const char* value = mhd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// How many Host and Origin headers a request has.
struct HeaderCounts {
    unsigned host = 0;
    unsigned origin = 0;
};

MHD_Result countHeader(void* cls, MHD_ValueKind, const char* key, const char*)
{
    auto& counts = *static_cast<HeaderCounts*>(cls);
    if (::strcasecmp(key, "Host") == 0)
        ++counts.host;
    else if (::strcasecmp(key, "Origin") == 0)
        ++counts.origin;
    return MHD_YES;
}

MHD_Result queue(MHD_Connection* connection, MHD_Response* response, unsigned status,
                 const std::string& type)
{
    if (!response)
        return MHD_NO;
    mhd().MHD_add_response_header(response, "Content-Type", type.c_str());
    for (const auto& [name, value] : kHeaders)
        mhd().MHD_add_response_header(response, name, value);
    const MHD_Result queued = mhd().MHD_queue_response(connection, status, response);
    mhd().MHD_destroy_response(response);
    return queued;
}

MHD_Result queue(MHD_Connection* connection, const HttpResponse& answer)
{
    // The body is copied: the answer goes away when this returns.
    MHD_Response* response = mhd().MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    return queue(connection, response, answer.status, answer.type);
}

MHD_Result refuse(MHD_Connection* connection, unsigned status, const std::string& why)
{
    HttpResponse answer;
    answer.status = status;
    answer.body = why + "\n";
    return queue(connection, answer);
}

// This machine: 127.0.0.0/8, ::1, and 127.0.0.0/8 as an IPv6 socket
// shows an IPv4 client (::ffff:127.x.x.x).
bool isLoopback(const sockaddr* address)
{
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        const auto& in4 = *reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
    }
    return false;
}

// Whether the client at the other end of socket has closed its side.
bool hungUp(int socket)
{
    pollfd ready{socket, POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

struct StreamQueue;

// One client's connection, from libmicrohttpd's notice of its opening to
// that of its closing.
struct Client {
    std::uint64_t id = 0;
    // A duplicate of the connection's socket, the server's own: through it
    // the guard shuts the connection down from its thread, and no closing
    // by libmicrohttpd can have given its number to another file meanwhile.
    int socket = -1;
    bool loopback = false;
    // The request has come in whole and its answer is going out: no time
    // limit until the answer has gone.
    bool requestIn = false;
    bool dropped = false;          // shut down; libmicrohttpd closes it
    bool watched = false;          // in the guard's set of streams
    SteadyClock::time_point since; // its opening, or the end of its last answer
    StreamQueue* stream = nullptr; // its event stream, while it has one
};

// One open event stream: what waits to be sent, and whether its connection
// is suspended for want of it.
struct StreamQueue {
    HttpServer::State* server = nullptr;
    MHD_Connection* connection = nullptr;
    Client* client = nullptr; // none once the connection has closed
    std::deque<std::string> events;
    std::size_t sent = 0; // of events.front()
    bool suspended = false;
    bool ended = false;
};

// A request's own state between the calls libmicrohttpd makes for it.
struct RequestState {
    // Its connection's Client, by id: libmicrohttpd may end the request
    // after the connection.
    std::uint64_t client = 0;
    std::size_t body = 0;
};

struct HttpServer::State {
    HttpServer::Handler handler;
    MHD_Daemon* daemon = nullptr;
    std::mutex mutex;
    std::map<std::uint64_t, std::unique_ptr<Client>> clients; // by id, oldest first
    std::uint64_t nextClient = 1;                             // 0 is the guard's wake
    unsigned loopbackClients = 0;
    unsigned otherClients = 0;
    std::vector<StreamQueue*> streams; // oldest first
    std::string latest;
    bool stopping = false;
    // The guard's: an epoll set of the streams' sockets, which says when a
    // client hangs up (a suspended stream's socket is no longer watched by
    // libmicrohttpd), and an eventfd in it that wakes the guard.
    int hangups = -1;
    int wake = -1;
    bool guardWaits = false; // with no time limit running: a new one wakes it
    std::thread guard;

    ~State();

    // Whether a client at address may have a connection.
    bool accepts(const sockaddr* address);
    // A connection opened: its Client, in *context.
    void opened(MHD_Connection* connection, void** context);
    void closed(Client* client);
    // The request has come in whole, or is answered before it has.
    void requestIn(std::uint64_t client);
    // Its answer has gone: the time limit runs again, for the next request.
    void answered(std::uint64_t client);
    MHD_Result answer(MHD_Connection* connection, Client* client, const HttpRequest& request);
    MHD_Result openStream(MHD_Connection* connection, Client* client);
    ssize_t read(StreamQueue& stream, char* buffer, std::size_t max);
    void close(StreamQueue* stream);
    // Queues event on the streams (only on those that wait for one, when
    // onlyIdle), under mutex.
    void queueLocked(const std::string& event, bool onlyIdle);
    // Ends stream and its connection at once, under mutex: a reset, which
    // drops what the socket still holds for a client that does not read.
    void endStreamLocked(StreamQueue& stream);
    // The stream a new one ends when kStreams are open.
    StreamQueue& streamToEndLocked();
    void unwatchLocked(Client& client);
    void wakeGuardLocked();
    // The guard's thread: drops the connections whose request did not come
    // in within kRequestSeconds, and the streams whose client hung up.
    void guardLoop();
};

namespace {

// The Client that opened() made for connection.
Client* clientOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Client*>(info->socket_context) : nullptr;
}

MHD_Result answerCallback(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char*, const char*, std::size_t* uploadSize,
                          void** requestCls)
{
    auto& server = *static_cast<HttpServer::State*>(cls);
    auto* request = static_cast<RequestState*>(*requestCls);
    if (!request) {
        // The headers are in.
        const Client* client = clientOf(connection);
        request = new RequestState;
        request->client = client ? client->id : 0;
        *requestCls = request;
        // Which of two Hosts or Origins a check sees is the server's guess,
        // and a proxy on the way may have taken the other: refused first.
        HeaderCounts counts;
        mhd().MHD_get_connection_values(connection, MHD_HEADER_KIND, countHeader, &counts);
        if (counts.host > 1 || counts.origin > 1) {
            server.requestIn(request->client);
            return refuse(connection, MHD_HTTP_BAD_REQUEST,
                          counts.host > 1 ? "the request carries more than one Host header"
                                          : "the request carries more than one Origin header");
        }
        // A body announced larger than any route takes is refused before
        // it is read.
        if (const auto length = header(connection, "Content-Length")) {
            std::size_t n = 0;
            const auto [end, err] =
                std::from_chars(length->data(), length->data() + length->size(), n);
            if (err != std::errc() || end != length->data() + length->size() ||
                n > HttpServer::kMaxBody) {
                server.requestIn(request->client);
                return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
            }
        }
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // A chunked body has no length to check first: it is counted as it
        // comes, and the connection closed once it is too long.
        request->body += *uploadSize;
        *uploadSize = 0;
        return request->body > HttpServer::kMaxBody ? MHD_NO : MHD_YES;
    }
    server.requestIn(request->client);
    HttpRequest parsed;
    parsed.method = method;
    parsed.path = url;
    parsed.host = header(connection, "Host").value_or("");
    parsed.origin = header(connection, "Origin");
    parsed.token = header(connection, "X-Idplate-Token").value_or("");
    return server.answer(connection, clientOf(connection), parsed);
}

void completedCallback(void* cls, MHD_Connection*, void** requestCls, MHD_RequestTerminationCode)
{
    auto* request = static_cast<RequestState*>(*requestCls);
    if (request)
        static_cast<HttpServer::State*>(cls)->answered(request->client);
    delete request;
    *requestCls = nullptr;
}

MHD_Result acceptCallback(void* cls, const sockaddr* address, socklen_t)
{
    return static_cast<HttpServer::State*>(cls)->accepts(address) ? MHD_YES : MHD_NO;
}

void connectionCallback(void* cls, MHD_Connection* connection, void** context,
                        MHD_ConnectionNotificationCode code)
{
    auto& server = *static_cast<HttpServer::State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server.opened(connection, context);
    else if (*context)
        server.closed(static_cast<Client*>(*context));
    if (code == MHD_CONNECTION_NOTIFY_CLOSED)
        *context = nullptr;
}

ssize_t readCallback(void* cls, std::uint64_t, char* buffer, std::size_t max)
{
    auto& stream = *static_cast<StreamQueue*>(cls);
    return stream.server->read(stream, buffer, max);
}

void freeCallback(void* cls)
{
    auto* stream = static_cast<StreamQueue*>(cls);
    stream->server->close(stream);
}

// The listening socket, made here so that a failure says why.
Result<int> listenOn(const ListenAddress& address)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address.port);
        ::inet_pton(AF_INET6, address.address.c_str(), &in6.sin6_addr);
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(address.port);
        ::inet_pton(AF_INET, address.address.c_str(), &in4.sin_addr);
        length = sizeof in4;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Error::fromErrno("listen on", address.text(), errno);
    // A station started again at once finds its port still held by the
    // connections of its last run, waiting out their time.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, 64) != 0) {
        const int err = errno;
        ::close(fd);
        return Error::fromErrno("listen on", address.text(), err);
    }
    return fd;
}

} // namespace

HttpServer::State::~State()
{
    for (const auto& [id, client] : clients)
        if (client->socket >= 0)
            ::close(client->socket);
    if (wake >= 0)
        ::close(wake);
    if (hangups >= 0)
        ::close(hangups);
}

bool HttpServer::State::accepts(const sockaddr* address)
{
    // libmicrohttpd asks on its thread, and tells opened() of the
    // connection it lets in before it accepts the next: the counts are of
    // the connections open.
    const std::lock_guard lock(mutex);
    if (isLoopback(address))
        return loopbackClients < kLoopbackConnections;
    return otherClients < kConnections;
}

void HttpServer::State::opened(MHD_Connection* connection, void** context)
{
    const MHD_ConnectionInfo* fd =
        mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* address =
        mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    auto client = std::make_unique<Client>();
    client->loopback = address && isLoopback(address->client_addr);
    client->since = SteadyClock::now();
    client->socket = fd ? ::fcntl(fd->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (client->socket < 0) {
        // Out of file descriptors: a connection the guard could not end
        // is not served.
        if (fd)
            ::shutdown(fd->connect_fd, SHUT_RDWR);
        client->dropped = true;
    }
    const std::lock_guard lock(mutex);
    const std::uint64_t id = nextClient++;
    client->id = id;
    ++(client->loopback ? loopbackClients : otherClients);
    *context = client.get();
    clients.emplace(id, std::move(client));
    // Every other time limit ends before this one: the guard needs waking
    // only when it waits for none.
    if (guardWaits)
        wakeGuardLocked();
}

void HttpServer::State::closed(Client* client)
{
    const std::lock_guard lock(mutex);
    if (client->stream)
        client->stream->client = nullptr;
    unwatchLocked(*client);
    if (client->socket >= 0)
        ::close(client->socket);
    --(client->loopback ? loopbackClients : otherClients);
    clients.erase(client->id);
}

void HttpServer::State::requestIn(std::uint64_t client)
{
    const std::lock_guard lock(mutex);
    if (const auto found = clients.find(client); found != clients.end())
        found->second->requestIn = true;
}

void HttpServer::State::answered(std::uint64_t client)
{
    const std::lock_guard lock(mutex);
    const auto found = clients.find(client);
    if (found == clients.end())
        return;
    found->second->requestIn = false;
    found->second->since = SteadyClock::now();
    if (guardWaits)
        wakeGuardLocked();
}

MHD_Result HttpServer::State::answer(MHD_Connection* connection, Client* client,
                                     const HttpRequest& request)
{
    const HttpResponse response = handler(request);
    if (response.events)
        return openStream(connection, client);
    return queue(connection, response);
}

MHD_Result HttpServer::State::openStream(MHD_Connection* connection, Client* client)
{
    auto stream = std::make_unique<StreamQueue>();
    stream->server = this;
    stream->connection = connection;
    {
        const std::lock_guard lock(mutex);
        if (stopping)
            return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the station is stopping");
        const auto open = std::count_if(streams.begin(), streams.end(),
                                        [](const StreamQueue* s) { return !s->ended; });
        if (static_cast<std::size_t>(open) >= kStreams)
            endStreamLocked(streamToEndLocked());
        // A page that reconnects waits a second, not the browser's three.
        stream->events.push_back("retry: 1000\n\n");
        if (!latest.empty())
            stream->events.push_back(latest);
        streams.push_back(stream.get());
        if (client) {
            stream->client = client;
            client->stream = stream.get();
            epoll_event watch{};
            watch.events = EPOLLRDHUP;
            watch.data.u64 = client->id;
            client->watched = client->socket >= 0 &&
                              ::epoll_ctl(hangups, EPOLL_CTL_ADD, client->socket, &watch) == 0;
        }
    }
    MHD_Response* response = mhd().MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, readCallback, stream.get(), freeCallback);
    if (!response) {
        close(stream.release());
        return MHD_NO;
    }
    stream.release();
    return queue(connection, response, MHD_HTTP_OK, "text/event-stream");
}

StreamQueue& HttpServer::State::streamToEndLocked()
{
    StreamQueue* oldest = nullptr;
    StreamQueue* oldestOther = nullptr;
    for (StreamQueue* stream : streams) {
        if (stream->ended)
            continue;
        if (!stream->client || hungUp(stream->client->socket))
            return *stream;
        if (!oldest)
            oldest = stream;
        if (!oldestOther && !stream->client->loopback)
            oldestOther = stream;
    }
    return oldestOther ? *oldestOther : *oldest;
}

void HttpServer::State::endStreamLocked(StreamQueue& stream)
{
    if (stream.ended)
        return;
    stream.ended = true;
    stream.events.clear();
    if (stream.suspended) {
        stream.suspended = false;
        mhd().MHD_resume_connection(stream.connection);
    }
    Client* client = stream.client;
    if (!client || client->socket < 0)
        return;
    unwatchLocked(*client);
    const linger reset{1, 0};
    ::setsockopt(client->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(client->socket, SHUT_RDWR);
    client->dropped = true;
}

void HttpServer::State::unwatchLocked(Client& client)
{
    // Before the socket closes: the set holds the socket itself, which
    // libmicrohttpd's descriptor keeps open after ours.
    if (client.watched)
        ::epoll_ctl(hangups, EPOLL_CTL_DEL, client.socket, nullptr);
    client.watched = false;
}

ssize_t HttpServer::State::read(StreamQueue& stream, char* buffer, std::size_t max)
{
    const std::lock_guard lock(mutex);
    if (stream.ended || stopping)
        return MHD_CONTENT_READER_END_OF_STREAM;
    if (stream.events.empty()) {
        // Nothing to send: off the server's loop until publish() has
        // something.
        stream.suspended = true;
        mhd().MHD_suspend_connection(stream.connection);
        return 0;
    }
    std::size_t written = 0;
    while (written < max && !stream.events.empty()) {
        const std::string& event = stream.events.front();
        const std::size_t n = std::min(max - written, event.size() - stream.sent);
        std::memcpy(buffer + written, event.data() + stream.sent, n);
        written += n;
        stream.sent += n;
        if (stream.sent == event.size()) {
            stream.events.pop_front();
            stream.sent = 0;
        }
    }
    return static_cast<ssize_t>(written);
}

void HttpServer::State::close(StreamQueue* stream)
{
    {
        const std::lock_guard lock(mutex);
        std::erase(streams, stream);
        if (stream->client) {
            unwatchLocked(*stream->client);
            stream->client->stream = nullptr;
        }
    }
    delete stream;
}

void HttpServer::State::queueLocked(const std::string& event, bool onlyIdle)
{
    for (StreamQueue* stream : streams) {
        if (stream->ended || (onlyIdle && !stream->events.empty()))
            continue;
        if (stream->events.size() >= kStreamQueue) {
            // A client that does not take what it is sent is dropped.
            endStreamLocked(*stream);
            continue;
        }
        stream->events.push_back(event);
        if (stream->suspended) {
            stream->suspended = false;
            mhd().MHD_resume_connection(stream->connection);
        }
    }
}

void HttpServer::State::wakeGuardLocked()
{
    guardWaits = false;
    const std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {}
}

void HttpServer::State::guardLoop()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        const auto now = SteadyClock::now();
        auto due = SteadyClock::time_point::max();
        for (const auto& [id, client] : clients) {
            if (client->requestIn || client->dropped)
                continue;
            const auto deadline = client->since + std::chrono::seconds(kRequestSeconds);
            if (now < deadline) {
                due = std::min(due, deadline);
                continue;
            }
            // Shut down, not closed: the socket is libmicrohttpd's, which
            // reads its end and closes it.
            ::shutdown(client->socket, SHUT_RDWR);
            client->dropped = true;
        }
        guardWaits = due == SteadyClock::time_point::max();
        const int timeout =
            guardWaits
                ? -1
                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        lock.unlock();
        epoll_event events[16];
        const int n = ::epoll_wait(hangups, events, 16, timeout);
        lock.lock();
        for (int i = 0; i < n; ++i) {
            // Copied out: the kernel's epoll_event is packed, its id not
            // aligned.
            const std::uint64_t id = events[i].data.u64;
            if (id == 0) {
                std::uint64_t count = 0;
                while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {}
                continue;
            }
            // A client that went away frees its stream's place at once, not
            // at the next keep-alive comment.
            const auto found = clients.find(id);
            if (found != clients.end() && found->second->stream)
                endStreamLocked(*found->second->stream);
        }
    }
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ListenAddress& address, Handler handler)
{
    if (auto err = mhd.load())
        return *err;
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->hangups = ::epoll_create1(EPOLL_CLOEXEC);
    if (state->hangups < 0)
        return Error::fromErrno("open", "an epoll instance", errno);
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0)
        return Error::fromErrno("open", "an eventfd", errno);
    epoll_event woken{};
    woken.events = EPOLLIN;
    woken.data.u64 = 0;
    if (::epoll_ctl(state->hangups, EPOLL_CTL_ADD, state->wake, &woken) != 0)
        return Error::fromErrno("watch", "an eventfd", errno);
    auto listening = listenOn(address);
    if (!listening)
        return listening.error();
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                           MHD_ALLOW_SUSPEND_RESUME | (address.ipv6 ? MHD_USE_IPv6 : 0);
    state->daemon = mhd().MHD_start_daemon(
        flags, 0, acceptCallback, state.get(), answerCallback, state.get(),
        MHD_OPTION_LISTEN_SOCKET, listening.value(), MHD_OPTION_CONNECTION_LIMIT,
        kConnections + kLoopbackConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        completedCallback, state.get(), MHD_OPTION_NOTIFY_CONNECTION, connectionCallback,
        state.get(),
        // An HTTP/1.1 request without a Host, or with a blank in its
        // URL, is refused (400) rather than guessed at.
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (!state->daemon) {
        ::close(listening.value());
        return Error("serve on " + address.text() + ": libmicrohttpd did not start");
    }
    State& s = *state;
    s.guard = std::thread([&s] { s.guardLoop(); });
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer()
{
    {
        // libmicrohttpd must not be stopped with a connection suspended:
        // every stream is woken, and ends.
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (StreamQueue* stream : state_->streams)
            if (stream->suspended) {
                stream->suspended = false;
                mhd().MHD_resume_connection(stream->connection);
            }
        state_->wakeGuardLocked();
    }
    state_->guard.join();
    // It closes the listening socket too, and every connection, each
    // closed() before it returns.
    mhd().MHD_stop_daemon(state_->daemon);
}

void HttpServer::publish(const std::string& event)
{
    const std::lock_guard lock(state_->mutex);
    state_->latest = event;
    state_->queueLocked(event, false);
}

void HttpServer::keepAlive()
{
    const std::lock_guard lock(state_->mutex);
    state_->queueLocked(":\n\n", true);
}
