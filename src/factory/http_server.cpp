#include "http_server.h"

#include "loaded_library.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct MicroHttpd {
    decltype(&::MHD_start_daemon) MHD_start_daemon;
    decltype(&::MHD_stop_daemon) MHD_stop_daemon;
    decltype(&::MHD_lookup_connection_value) MHD_lookup_connection_value;
    decltype(&::MHD_create_response_from_buffer) MHD_create_response_from_buffer;
    decltype(&::MHD_create_response_from_callback) MHD_create_response_from_callback;
    decltype(&::MHD_add_response_header) MHD_add_response_header;
    decltype(&::MHD_queue_response) MHD_queue_response;
    decltype(&::MHD_destroy_response) MHD_destroy_response;
    decltype(&::MHD_suspend_connection) MHD_suspend_connection;
    decltype(&::MHD_resume_connection) MHD_resume_connection;
};

void bindMicroHttpd(LoadedLibrary& library, MicroHttpd& lib)
{
    library.bind(lib.MHD_start_daemon, "MHD_start_daemon");
    library.bind(lib.MHD_stop_daemon, "MHD_stop_daemon");
    library.bind(lib.MHD_lookup_connection_value, "MHD_lookup_connection_value");
    library.bind(lib.MHD_create_response_from_buffer, "MHD_create_response_from_buffer");
    library.bind(lib.MHD_create_response_from_callback, "MHD_create_response_from_callback");
    library.bind(lib.MHD_add_response_header, "MHD_add_response_header");
    library.bind(lib.MHD_queue_response, "MHD_queue_response");
    library.bind(lib.MHD_destroy_response, "MHD_destroy_response");
    library.bind(lib.MHD_suspend_connection, "MHD_suspend_connection");
    library.bind(lib.MHD_resume_connection, "MHD_resume_connection");
}

// Loaded by the main thread, before the server's thread exists: the loader
// is not thread-safe.
LibraryFunctions<MicroHttpd> mhd(IDPLATE_MICROHTTPD_SONAME, bindMicroHttpd);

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

// A request's own state between the calls libmicrohttpd makes for it.
struct RequestState {
    std::size_t body = 0;
};

std::optional<std::string> header(MHD_Connection* connection, const char* name)
{
    const char* value = mhd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (!value)
        return std::nullopt;
    return std::string(value);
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

} // namespace

// One open event stream: what waits to be sent, and whether its connection
// is suspended for want of it.
struct StreamQueue {
    HttpServer::State* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::deque<std::string> events;
    std::size_t sent = 0; // of events.front()
    bool suspended = false;
    bool ended = false;
};

struct HttpServer::State {
    HttpServer::Handler handler;
    MHD_Daemon* daemon = nullptr;
    std::mutex mutex;
    std::vector<StreamQueue*> streams;
    std::string latest;
    bool stopping = false;

    MHD_Result answer(MHD_Connection* connection, const HttpRequest& request);
    MHD_Result openStream(MHD_Connection* connection);
    ssize_t read(StreamQueue& stream, char* buffer, std::size_t max);
    void close(StreamQueue* stream);
    // Queues event on the streams (only on those that wait for one, when
    // onlyIdle), under mutex.
    void queueLocked(const std::string& event, bool onlyIdle);
};

namespace {

MHD_Result answerCallback(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char*, const char*, std::size_t* uploadSize,
                          void** requestCls)
{
    auto& server = *static_cast<HttpServer::State*>(cls);
    auto* request = static_cast<RequestState*>(*requestCls);
    if (!request) {
        // The headers are in: a body announced larger than any route takes
        // is refused before it is read.
        *requestCls = new RequestState;
        if (const auto length = header(connection, "Content-Length")) {
            std::size_t n = 0;
            const auto [end, err] =
                std::from_chars(length->data(), length->data() + length->size(), n);
            if (err != std::errc() || end != length->data() + length->size() ||
                n > HttpServer::kMaxBody)
                return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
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
    HttpRequest parsed;
    parsed.method = method;
    parsed.path = url;
    parsed.host = header(connection, "Host").value_or("");
    parsed.origin = header(connection, "Origin");
    parsed.token = header(connection, "X-Idplate-Token").value_or("");
    return server.answer(connection, parsed);
}

void completedCallback(void*, MHD_Connection*, void** requestCls, MHD_RequestTerminationCode)
{
    delete static_cast<RequestState*>(*requestCls);
    *requestCls = nullptr;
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

MHD_Result HttpServer::State::answer(MHD_Connection* connection, const HttpRequest& request)
{
    const HttpResponse response = handler(request);
    if (response.events)
        return openStream(connection);
    return queue(connection, response);
}

MHD_Result HttpServer::State::openStream(MHD_Connection* connection)
{
    auto stream = std::make_unique<StreamQueue>();
    stream->server = this;
    stream->connection = connection;
    {
        const std::lock_guard lock(mutex);
        if (stopping || streams.size() >= kStreams)
            return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many open pages");
        // A page that reconnects waits a second, not the browser's three.
        stream->events.push_back("retry: 1000\n\n");
        if (!latest.empty())
            stream->events.push_back(latest);
        streams.push_back(stream.get());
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
    }
    delete stream;
}

void HttpServer::State::queueLocked(const std::string& event, bool onlyIdle)
{
    for (StreamQueue* stream : streams) {
        if (stream->ended || (onlyIdle && !stream->events.empty()))
            continue;
        if (stream->events.size() >= kStreamQueue) {
            // A client that does not take what it is sent is dropped: the
            // connection ends as soon as it can be written to again, or
            // when it has been idle for kIdleSeconds.
            stream->ended = true;
            stream->events.clear();
        } else {
            stream->events.push_back(event);
        }
        if (stream->suspended) {
            stream->suspended = false;
            mhd().MHD_resume_connection(stream->connection);
        }
    }
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ListenAddress& address, Handler handler)
{
    if (auto err = mhd.load())
        return *err;
    auto listening = listenOn(address);
    if (!listening)
        return listening.error();
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                           MHD_ALLOW_SUSPEND_RESUME | (address.ipv6 ? MHD_USE_IPv6 : 0);
    state->daemon = mhd().MHD_start_daemon(
        flags, 0, nullptr, nullptr, answerCallback, state.get(), MHD_OPTION_LISTEN_SOCKET,
        listening.value(), MHD_OPTION_CONNECTION_LIMIT, kConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, completedCallback, nullptr,
        // An HTTP/1.1 request without a Host, or with a blank in its
        // URL, is refused (400) rather than guessed at.
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (!state->daemon) {
        ::close(listening.value());
        return Error("serve on " + address.text() + ": libmicrohttpd did not start");
    }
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
    }
    // It closes the listening socket too.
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
