/*
 * Runs a libmicrohttpd server on a loopback port and plays back scripted behaviours to whatever
 * connects. A connection's thread enters through onRequest, which gathers headers and body into a
 * PendingRequest and hands the whole to State::take; take records it, picks the behaviour and, for
 * a hold, blocks that thread until release() or stop() wakes it. onCompleted then frees the
 * request and ends its webhook-id's open span. Two locks divide the state: control covers the
 * daemon's life, mutex the records and the script, with one condition variable for both held
 * requests and waiting tests.
 */
#include "http_receiver.h"

#include "fileio.h"
#include "runner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <microhttpd.h>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Aborts instead of throwing, so a broken test setup stops the process at once, with the reason on
// stderr.
[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "HTTP receiver: %s\n", message.c_str());
    std::abort();
}

// Port 0 asks the kernel to pick a free port at bind; both port and address are put in network
// byte order here.
sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A request between libmicrohttpd's calls for it: its headers come with
// the first, its body in pieces with the next ones.
struct PendingRequest {
    // Moved out when the body is complete, which is why openId below keeps its own copy of the id
    // for onCompleted.
    ReceivedRequest request;
    // Its webhook-id, open from its headers until it is completed.
    std::optional<std::string> openId;
};

} // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const
{
    // The sizes are compared first because strncasecmp with a length alone would accept a prefix:
    // "webhook-id" would match "webhook-id-2". It also keeps the comparison inside name, which
    // need not end in a zero byte.
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    return std::nullopt;
}

ReceiverBehaviour ReceiverBehaviour::answer(unsigned status, std::string body)
{
    return {Kind::Answer, status, std::move(body)};
}

ReceiverBehaviour ReceiverBehaviour::close()
{
    return {Kind::Close, 0, {}};
}

ReceiverBehaviour ReceiverBehaviour::hold()
{
    return {Kind::Hold, 0, {}};
}

// Shared by the test's threads and libmicrohttpd's connection threads, which get it as their cls
// pointer; it must therefore stay at one address while the daemon runs.
struct HttpReceiver::State {
    std::optional<ReceiverTls> tls;
    // Bound to the port with SO_REUSEPORT and never listening: nothing
    // else takes the port while the server is down, and the server binds
    // it again beside this socket when it comes back.
    int reservation = -1;
    unsigned short port = 0;

    // Serialises going down and coming up; never taken under mutex.
    std::mutex control;
    // Null exactly while the server is down; read and changed under control, not under mutex.
    MHD_Daemon* daemon = nullptr;

    // Guards the fields from received to stopping.
    mutable std::mutex mutex;
    // Signalled for several reasons (a request recorded, one held, a release, a stop), so waiters
    // check their own predicate and notifiers wake all of them.
    mutable std::condition_variable changed;
    std::vector<ReceivedRequest> received;
    ReceiverBehaviour standing;
    // Used up from the front, one entry for each completed request, before standing applies.
    std::deque<ReceiverBehaviour> next;
    // A count of release() calls, not a flag: a held request compares it with the value it saw on
    // entry, so nobody has to reset it and a later hold is not let through by an earlier release.
    std::uint64_t releases = 0;
    std::size_t held = 0;
    // The webhook-ids of the requests open now, and those that came while
    // one with the same id was open.
    std::multiset<std::string> openIds;
    std::vector<std::string> overlapping;
    bool stopping = false; // the server is going down: held requests end

    void start();
    void stop();
    // Records a request whose body is complete and says what to do with
    // it; a request to hold is held here, on its connection's own thread.
    ReceiverBehaviour take(ReceivedRequest request);
    // A request with webhook-id id is open, or is over.
    void opened(const std::string& id);
    void closed(const std::string& id);
};

namespace {

// Here cls is the request being filled, not the State as in the other callbacks. A header without
// a value is kept with an empty one, and MHD_YES asks for the next header.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<ReceivedRequest*>(cls)->headers.emplace_back(key, value ? value : "");
    return MHD_YES;
}

// Called several times for one request: first with *requestCls null and only the headers known,
// then once for each piece of body, and last with *uploadSize at 0. A request without a body goes
// from the first call straight to the last.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload, std::size_t* uploadSize, void** requestCls)
{
    auto* pending = static_cast<PendingRequest*>(*requestCls);
    if (!pending) {
        pending = new PendingRequest;
        pending->request.method = method;
        pending->request.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &pending->request);
        pending->openId = pending->request.header("webhook-id");
        // Counted as open from the headers on, so two requests overlap even if neither body has
        // arrived yet.
        if (pending->openId)
            static_cast<HttpReceiver::State*>(cls)->opened(*pending->openId);
        *requestCls = pending;
        // No response may be queued before the body has been taken in, so the first call only asks
        // to go on.
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        // Setting the size to 0 afterwards tells libmicrohttpd that the whole piece was consumed;
        // otherwise it would offer the bytes again.
        pending->request.body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    // May block for as long as the request is held. The State's mutex is free again when this
    // returns, so the response is built without it.
    const ReceiverBehaviour behaviour =
        static_cast<HttpReceiver::State*>(cls)->take(std::move(pending->request));
    if (behaviour.kind != ReceiverBehaviour::Kind::Answer)
        return MHD_NO; // libmicrohttpd closes the connection without a word
    // The body belongs to the local behaviour, which is gone before the response is sent, hence
    // the copy.
    MHD_Response* response = MHD_create_response_from_buffer(
        behaviour.body.size(), const_cast<char*>(behaviour.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/plain");
    const MHD_Result queued = MHD_queue_response(connection, behaviour.status, response);
    // Drops only this function's reference; a queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(response);
    return queued;
}

// Runs when a request ends, whether answered, refused or broken off, so an id opened in onRequest
// is closed here on each of those paths. pending is null if onRequest was never reached.
void onCompleted(void* cls, MHD_Connection*, void** requestCls, MHD_RequestTerminationCode)
{
    auto* pending = static_cast<PendingRequest*>(*requestCls);
    if (pending && pending->openId)
        static_cast<HttpReceiver::State*>(cls)->closed(*pending->openId);
    delete pending;
    *requestCls = nullptr;
}

} // namespace

// The caller holds control and has checked that daemon is null. The port is the one reserved by
// the constructor, so going down and up keeps the URL valid.
void HttpReceiver::State::start()
{
    sockaddr_in address = loopback(port);
    // A thread for each connection, so that a held request blocks only
    // its own connection.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC |
                     MHD_USE_AUTO;
    if (tls)
        flags |= MHD_USE_TLS;
    // The address is needed only while the daemon starts, so a local will do. Address reuse must
    // be on, or the bind would collide with the reservation socket.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), this},
    };
    if (tls) {
        // These point into tls, which lives in the State and is not changed after the constructor,
        // so the texts outlast the daemon.
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->keyPem.c_str())});
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->certificatePem.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon = MHD_start_daemon(flags, port, nullptr, nullptr, onRequest, this, MHD_OPTION_ARRAY,
                              options.data(), MHD_OPTION_END);
    if (!daemon)
        die("libmicrohttpd did not start on 127.0.0.1:" + std::to_string(port));
}

// The caller holds control and daemon is not null. The mutex must be free while the daemon stops:
// held threads need it to wake, and the join would otherwise never end.
void HttpReceiver::State::stop()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    // Joins every connection's thread: the held ones have been told to end.
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    // Cleared only after the join, when no connection thread is left to read it; if it stayed set,
    // the next server would close every request.
    const std::lock_guard lock(mutex);
    stopping = false;
}

ReceiverBehaviour HttpReceiver::State::take(ReceivedRequest request)
{
    std::unique_lock lock(mutex);
    // Recorded before any hold, so waitForRequests() and requests() see a held request too.
    received.push_back(std::move(request));
    ReceiverBehaviour behaviour = standing;
    if (!next.empty()) {
        behaviour = std::move(next.front());
        next.pop_front();
    }
    // Comes after the queue is popped: a request completed during shutdown still uses up its
    // queued behaviour, but is closed even if that was an answer.
    if (stopping)
        behaviour = ReceiverBehaviour::close();
    if (behaviour.kind == ReceiverBehaviour::Kind::Hold) {
        ++held;
        changed.notify_all();
        // With releases at 3 on entry, the request waits until the count is 4 or more. It is read
        // under the same lock as the wait, so no release can slip in between.
        const std::uint64_t since = releases;
        changed.wait(lock, [&] { return stopping || releases != since; });
        --held;
        // standing is read again here, so behave(answer(503)) followed by release() gives the held
        // request a 503. A standing hold becomes a close, or release() would have no effect.
        behaviour = stopping || standing.kind == ReceiverBehaviour::Kind::Hold
                        ? ReceiverBehaviour::close()
                        : standing;
    }
    changed.notify_all();
    return behaviour;
}

void HttpReceiver::State::opened(const std::string& id)
{
    // Recorded once for each late arrival: with three requests of one id open together, the id is
    // listed twice.
    const std::lock_guard lock(mutex);
    if (openIds.contains(id))
        overlapping.push_back(id);
    openIds.insert(id);
}

void HttpReceiver::State::closed(const std::string& id)
{
    // Erases a single entry through its iterator; erasing by value would drop all requests with
    // this id and hide later overlaps.
    const std::lock_guard lock(mutex);
    if (const auto found = openIds.find(id); found != openIds.end())
        openIds.erase(found);
}

HttpReceiver::HttpReceiver(std::optional<ReceiverTls> tls) : state_(std::make_unique<State>())
{
    state_->tls = std::move(tls);
    state_->reservation = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->reservation < 0)
        die(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Both options must be set before bind, since the server can share the port only if each
    // socket has SO_REUSEPORT. getsockname then replaces port 0 in address with the one the kernel
    // chose.
    if (::setsockopt(state_->reservation, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(state_->reservation, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(state_->reservation, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(state_->reservation, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die(std::string("a port on 127.0.0.1: ") + std::strerror(errno));
    state_->port = ntohs(address.sin_port);
    state_->start();
}

HttpReceiver::~HttpReceiver()
{
    // The daemon goes first, as its threads use the State; only then is the port given up.
    goDown();
    ::close(state_->reservation);
}

unsigned short HttpReceiver::port() const
{
    return state_->port;
}

std::string HttpReceiver::url(std::string_view path) const
{
    return std::string(state_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void HttpReceiver::behave(ReceiverBehaviour behaviour)
{
    const std::lock_guard lock(state_->mutex);
    state_->standing = std::move(behaviour);
}

void HttpReceiver::behaveNext(std::vector<ReceiverBehaviour> behaviours)
{
    const std::lock_guard lock(state_->mutex);
    for (auto& behaviour : behaviours)
        state_->next.push_back(std::move(behaviour));
}

void HttpReceiver::release()
{
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->releases;
    }
    state_->changed.notify_all();
}

std::size_t HttpReceiver::held() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->held;
}

// Does nothing when already down, which also lets the destructor call it after a test has.
void HttpReceiver::goDown()
{
    const std::lock_guard lock(state_->control);
    if (state_->daemon)
        state_->stop();
}

void HttpReceiver::comeUp()
{
    const std::lock_guard lock(state_->control);
    if (!state_->daemon)
        state_->start();
}

bool HttpReceiver::up() const
{
    const std::lock_guard lock(state_->control);
    return state_->daemon != nullptr;
}

std::vector<ReceivedRequest> HttpReceiver::requests() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<std::string> HttpReceiver::webhookIds() const
{
    std::vector<std::string> ids;
    // requests() takes the lock itself and returns a copy; taking mutex here as well would
    // deadlock.
    for (const ReceivedRequest& request : requests())
        ids.push_back(request.header("webhook-id").value_or("(none)"));
    return ids;
}

std::vector<std::string> HttpReceiver::overlappingIds() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->overlapping;
}

// On timeout the result is shorter than count, so callers must check its size. It may also be
// longer, and a count of 0 returns at once.
std::vector<ReceivedRequest> HttpReceiver::waitForRequests(std::size_t count,
                                                           std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->received.size() >= count; });
    return state_->received;
}

bool receiverTlsSupported()
{
    return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
}

std::optional<TestCertificates> makeTestCertificates(const std::string& dir, std::string& reason)
{
    if (!haveProgram("openssl")) {
        reason = "openssl (Debian package openssl) is not installed";
        return std::nullopt;
    }
    TestCertificates made;
    made.caFile = dir + "/ca.crt";
    made.certificateFile = dir + "/server.crt";
    made.keyFile = dir + "/server.key";
    const std::string caKey = dir + "/ca.key";
    const std::string request = dir + "/server.csr";
    const std::string extensions = dir + "/server.ext";
    // P-256 keys: made in milliseconds, where RSA keys take a good part of
    // a second each.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:P-256",
         "-nodes",
         "-keyout",
         caKey,
         "-out",
         made.caFile,
         "-days",
         "30",
         "-subj",
         "/CN=idplate test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", made.keyFile, "-out", request, "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", request, "-CA", made.caFile, "-CAkey", caKey,
         "-set_serial", "1", "-days", "30", "-extfile", extensions, "-out", made.certificateFile},
    };
    // Written before the steps run, because the last one reads it to put the address and the name
    // into the server's certificate.
    if (const auto failed = writeFileWhole(extensions,
                                           "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                                           "basicConstraints = critical, CA:FALSE\n"
                                           "keyUsage = critical, digitalSignature\n"
                                           "extendedKeyUsage = serverAuth\n"))
        die(failed->error.message());
    // The order matters: the CA's key and certificate, then the server's key and signing request,
    // then the certificate signed from these.
    for (const auto& step : steps) {
        const RunResult run = runProgram(step, {});
        if (run.status != 0)
            die("openssl " + step[1] + " failed with status " + std::to_string(run.status) + ": " +
                run.err);
    }
    // Pairs each file with the text it fills, so the PEM strings match the files on disk; at most
    // 65536 bytes are read from each.
    for (auto [path, text] : {std::pair{&made.certificateFile, &made.server.certificatePem},
                              std::pair{&made.keyFile, &made.server.keyPem}}) {
        auto file = File::openRead(*path);
        if (!file)
            die(file.error().message());
        auto contents = file.value().readAtMost(1 << 16);
        if (!contents)
            die(contents.error().message());
        *text = std::move(contents.value());
    }
    return made;
}

} // namespace testing_support
