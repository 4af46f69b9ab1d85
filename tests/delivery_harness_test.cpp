// The harnesses that stand in for a factory's receiving system and its
// label printers: the HTTP receiver (every request kept whole, each way of
// answering or not answering, down and back on its port, HTTPS with a
// private CA) and the raw port of a label printer (each connection one
// job; refusing, hanging, closing at once).
#include "cases.h"
#include "http_receiver.h"
#include "image.h"
#include "print_listener.h"
#include "required.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using testing_support::PrintTo;

// Long enough never to be reached on a loaded 2-core machine; a harness
// that fails to deliver ends the wait at this bound instead of hanging.
constexpr auto kWait = 10s;

// A client's request, as a station will send one (libcurl).
struct Request {
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    std::optional<std::string> caFile; // none: the system's trust store
    bool get = false;
};

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

Reply send(const Request& request)
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    EXPECT_EQ(initialised, CURLE_OK);
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& header : request.headers)
        headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Straight to the receiver, whatever proxy the environment names.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    if (request.get) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.caFile)
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile->c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

Reply post(const std::string& url, std::string body = "{}")
{
    return send({url, std::move(body), {"Content-Type: application/json"}, std::nullopt, false});
}

// What a client gets from a connection closed without an answer: nothing
// at all, or a reset while it waited.
bool closedWithoutAnswer(CURLcode code)
{
    return code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR;
}

// Every byte value, count bytes.
std::string allBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

// A socket bound to 127.0.0.1:port without sharing it: EADDRINUSE while
// the port is held, as nothing else may take a harness's port.
int bindError(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// ---------------------------------------------------------------- HTTP

TEST(HttpReceiver, KeepsEveryRequestWhole)
{
    HttpReceiver receiver;
    // Larger than libmicrohttpd's pieces of a body, with every byte value.
    const std::string body = allBytes(200 * 1024);
    const Reply first = send(
        {receiver.url("/mes/boards"),
         body,
         {"Content-Type: application/json", "webhook-id: evt_0001", "webhook-timestamp: 1716000000",
          "Webhook-Signature: v1,c2lnbmF0dXJl", "Authorization: Bearer t0ken"},
         std::nullopt,
         false});
    EXPECT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "");
    const Reply second = send({receiver.url("/health"), {}, {}, std::nullopt, true});
    EXPECT_EQ(second.status, 200);

    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/mes/boards");
    EXPECT_EQ(requests[0].body, body);
    // Looked up in any case; kept as the client wrote them.
    EXPECT_EQ(requests[0].header("webhook-id"), "evt_0001");
    EXPECT_EQ(requests[0].header("Webhook-Timestamp"), "1716000000");
    EXPECT_EQ(requests[0].header("webhook-signature"), "v1,c2lnbmF0dXJl");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer t0ken");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(requests[0].header("x-not-sent"), std::nullopt);
    bool asWritten = false;
    for (const auto& [name, value] : requests[0].headers)
        asWritten |= name == "Webhook-Signature";
    EXPECT_TRUE(asWritten);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/health");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].header("webhook-id"), std::nullopt);
}

struct StatusCase {
    std::string name;
    unsigned status;
    std::string body;
};

class HttpReceiverStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpReceiverStatus, AnswersWithTheStatusAndBodyItIsGiven)
{
    const StatusCase& c = GetParam();
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::answer(c.status, c.body));
    for (int i = 0; i < 2; ++i) {
        const Reply reply = post(receiver.url());
        EXPECT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, static_cast<long>(c.status));
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(receiver.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Delivery, HttpReceiverStatus,
                         ::testing::Values(StatusCase{"Ok", 200, "{\"ok\":true}"},
                                           StatusCase{"Accepted", 202, ""},
                                           StatusCase{"NotFound", 404, "no such hook"},
                                           StatusCase{"RequestTimeout", 408, "too slow"},
                                           StatusCase{"TooManyRequests", 429, "slow down"},
                                           StatusCase{"InternalError", 500, "database down"},
                                           StatusCase{"Unavailable", 503, ""}),
                         caseName<StatusCase>);

TEST(HttpReceiver, ClosesTheConnectionWithoutAnAnswer)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::close());
    const Reply reply = post(receiver.url(), "{\"serial\":\"SN-1\"}");
    EXPECT_TRUE(closedWithoutAnswer(reply.code)) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 0);
    // Kept all the same: the receiver had the whole request.
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{\"serial\":\"SN-1\"}");
}

TEST(HttpReceiver, TakesTheNextBehavioursInOrderThenTheStandingOne)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::answer(200, "ok"));
    receiver.behaveNext({ReceiverBehaviour::answer(500), ReceiverBehaviour::close(),
                         ReceiverBehaviour::answer(429, "later")});
    const Reply replies[] = {post(receiver.url()), post(receiver.url()), post(receiver.url()),
                             post(receiver.url())};
    EXPECT_EQ(replies[0].status, 500);
    EXPECT_TRUE(closedWithoutAnswer(replies[1].code)) << curl_easy_strerror(replies[1].code);
    EXPECT_EQ(replies[2].status, 429);
    EXPECT_EQ(replies[2].body, "later");
    EXPECT_EQ(replies[3].status, 200);
    EXPECT_EQ(replies[3].body, "ok");
    EXPECT_EQ(receiver.requests().size(), 4u);
}

TEST(HttpReceiver, HoldsARequestUntilReleased)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    auto held = std::async(std::launch::async, [&] { return post(receiver.url(), "held"); });
    // A request is held by the time it is seen.
    ASSERT_EQ(receiver.waitForRequests(1, kWait).size(), 1u);
    EXPECT_EQ(receiver.held(), 1u);
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
    // Another connection is served meanwhile.
    receiver.behaveNext({ReceiverBehaviour::answer(201, "beside")});
    EXPECT_EQ(post(receiver.url()).status, 201);

    receiver.behave(ReceiverBehaviour::answer(200, "at last"));
    receiver.release();
    ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
    const Reply reply = held.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "at last");
    EXPECT_EQ(receiver.held(), 0u);
}

TEST(HttpReceiver, ClosesARequestReleasedWhileItStillHolds)
{
    HttpReceiver receiver;
    receiver.behave(ReceiverBehaviour::hold());
    auto held = std::async(std::launch::async, [&] { return post(receiver.url()); });
    ASSERT_EQ(receiver.waitForRequests(1, kWait).size(), 1u);
    EXPECT_EQ(receiver.held(), 1u);
    receiver.release();
    ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
    const Reply reply = held.get();
    EXPECT_TRUE(closedWithoutAnswer(reply.code)) << curl_easy_strerror(reply.code);
    EXPECT_EQ(receiver.held(), 0u);
}

// Going down, or the receiver's end, does not wait for what it holds: the
// held requests' connections are closed.
TEST(HttpReceiver, HeldRequestsEndWhenItGoesDownOrEnds)
{
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "ends" : "goes down");
        auto receiver = std::make_unique<HttpReceiver>();
        receiver->behave(ReceiverBehaviour::hold());
        const std::string url = receiver->url();
        auto held = std::async(std::launch::async, [&] { return post(url); });
        ASSERT_EQ(receiver->waitForRequests(1, kWait).size(), 1u);
        EXPECT_EQ(receiver->held(), 1u);
        if (destroyed)
            receiver.reset();
        else
            receiver->goDown();
        ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
        const Reply reply = held.get();
        EXPECT_TRUE(closedWithoutAnswer(reply.code)) << curl_easy_strerror(reply.code);
        if (receiver) {
            EXPECT_EQ(receiver->held(), 0u);
        }
    }
}

TEST(HttpReceiver, GoesDownAndComesBackOnTheSamePort)
{
    HttpReceiver receiver;
    const unsigned short port = receiver.port();
    EXPECT_TRUE(receiver.up());
    EXPECT_EQ(post(receiver.url()).status, 200);

    receiver.goDown();
    EXPECT_FALSE(receiver.up());
    EXPECT_EQ(post(receiver.url()).code, CURLE_COULDNT_CONNECT);
    // Nobody else may take the port meanwhile.
    EXPECT_EQ(bindError(port), EADDRINUSE);

    receiver.comeUp();
    EXPECT_TRUE(receiver.up());
    EXPECT_EQ(receiver.port(), port);
    EXPECT_EQ(post(receiver.url(), "again").status, 200);
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, "again");
}

// A client that trusts the private CA reaches the receiver by address and
// by name; one that trusts the system's authorities, or another private
// CA, refuses its certificate before sending anything.
TEST(HttpReceiver, ServesHttpsWithACertificateOfAPrivateCa)
{
    if (!receiverTlsSupported())
        IDPLATE_SKIP_UNLESS_REQUIRED(kTlsRequiredVariable, "this libmicrohttpd has no TLS");
    TempDir dir, otherDir;
    std::string reason;
    const auto certificates = makeTestCertificates(dir.path(), reason);
    if (!certificates)
        IDPLATE_SKIP_UNLESS_REQUIRED(kTlsRequiredVariable, reason);
    const auto other = makeTestCertificates(otherDir.path(), reason);
    ASSERT_TRUE(other) << reason;

    // Without a CA file libcurl trusts Debian's bundle, where there is one.
    const CURLcode untrusted = exists("/etc/ssl/certs/ca-certificates.crt")
                                   ? CURLE_PEER_FAILED_VERIFICATION
                                   : CURLE_SSL_CACERT_BADFILE;
    HttpReceiver receiver(certificates->server);
    const std::string byName = "https://localhost:" + std::to_string(receiver.port()) + "/";
    EXPECT_EQ(receiver.url(), "https://127.0.0.1:" + std::to_string(receiver.port()) + "/");
    const struct {
        std::string name;
        std::string url;
        std::optional<std::string> caFile;
        CURLcode code;
    } cases[] = {
        {"private CA", receiver.url(), certificates->caFile, CURLE_OK},
        {"private CA, by name", byName, certificates->caFile, CURLE_OK},
        {"system trust", receiver.url(), std::nullopt, untrusted},
        {"another CA", receiver.url(), other->caFile, CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = send({c.url, "{}", {}, c.caFile, false});
        EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.code == CURLE_OK ? 200 : 0);
    }
    EXPECT_EQ(receiver.requests().size(), 2u);
    EXPECT_EQ(readFile(certificates->certificateFile), certificates->server.certificatePem);
}

// ---------------------------------------------------------------- printer

// A connection to a printer's raw port, as a station opens one.
class Connection {
public:
    explicit Connection(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bounded: a harness that stops answering fails the test.
        const timeval bound{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        error_ =
            ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // 0, or the connect's errno.
    int error() const { return error_; }
    int fd() const { return fd_; }

    bool sendAll(std::string_view data)
    {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Ends the connection with a reset instead of its end.
    void reset()
    {
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close();
    }

private:
    int fd_;
    int error_;
};

TEST(PrintListener, KeepsEachConnectionAsOneJob)
{
    PrintListener printer;
    const std::string label = "^XA^CI28^FO20,20^A0N,40,40^FH^FDSN-000123 \xc3\xa4^FS^XZ\r\n";
    const std::string large = allBytes(512 * 1024);
    {
        Connection first(printer.port());
        ASSERT_EQ(first.error(), 0);
        Connection second(printer.port());
        ASSERT_EQ(second.error(), 0);
        // Two at once, the second ended first.
        EXPECT_TRUE(first.sendAll(label.substr(0, 10)));
        EXPECT_TRUE(second.sendAll(large));
        second.close();
        ASSERT_EQ(printer.waitForJobs(1, kWait).size(), 1u);
        EXPECT_TRUE(first.sendAll(label.substr(10)));
    }
    const auto jobs = printer.waitForJobs(2, kWait);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].data, large);
    EXPECT_TRUE(jobs[0].whole);
    EXPECT_EQ(jobs[1].data, label);
    EXPECT_TRUE(jobs[1].whole);

    // A connection that sends nothing is an empty job; one reset on the
    // way keeps what came, marked as cut.
    {
        Connection empty(printer.port());
        ASSERT_EQ(empty.error(), 0);
    }
    ASSERT_EQ(printer.waitForJobs(3, kWait).size(), 3u);
    Connection cut(printer.port());
    ASSERT_EQ(cut.error(), 0);
    EXPECT_TRUE(cut.sendAll("^XA^FO"));
    ASSERT_EQ(printer.waitForConnections(4, kWait), 4u);
    cut.reset();
    const auto all = printer.waitForJobs(4, kWait);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].data, "");
    EXPECT_TRUE(all[2].whole);
    EXPECT_FALSE(all[3].whole);
    EXPECT_EQ(printer.connections(), 4u);
}

TEST(PrintListener, RefusesThenListensAgainOnTheSamePort)
{
    PrintListener printer;
    printer.setMode(PrintListener::Mode::Refuse);
    EXPECT_EQ(Connection(printer.port()).error(), ECONNREFUSED);
    EXPECT_EQ(bindError(printer.port()), EADDRINUSE);
    EXPECT_EQ(printer.connections(), 0u);

    printer.setMode(PrintListener::Mode::Print);
    {
        Connection again(printer.port());
        ASSERT_EQ(again.error(), 0);
        EXPECT_TRUE(again.sendAll("^XA^XZ"));
    }
    const auto jobs = printer.waitForJobs(1, kWait);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "^XA^XZ");
}

// A hanging printer takes the connection and never reads it, nor ends
// it: what the sender wrote and ended never becomes a job, though the next
// connection, printed, does.
TEST(PrintListener, HangsWithoutReading)
{
    PrintListener printer;
    printer.setMode(PrintListener::Mode::Hang);
    Connection stuck(printer.port());
    ASSERT_EQ(stuck.error(), 0);
    EXPECT_EQ(printer.waitForConnections(1, kWait), 1u);
    EXPECT_TRUE(stuck.sendAll("^XA^FDlost^FS^XZ"));
    ASSERT_EQ(::shutdown(stuck.fd(), SHUT_WR), 0);
    // Held open: nothing comes back, not even the connection's end.
    char byte;
    EXPECT_EQ(::recv(stuck.fd(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The mode holds for that connection even when the next is printed,
    // which a printer reading both would have come to after it.
    printer.setMode(PrintListener::Mode::Print);
    {
        Connection next(printer.port());
        ASSERT_EQ(next.error(), 0);
        EXPECT_TRUE(next.sendAll("next"));
    }
    const auto jobs = printer.waitForJobs(1, kWait);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "next");
    EXPECT_EQ(printer.connections(), 2u);
}

TEST(PrintListener, ClosesEachConnectionAtOnce)
{
    PrintListener printer;
    printer.setMode(PrintListener::Mode::Close);
    Connection closed(printer.port());
    ASSERT_EQ(closed.error(), 0);
    EXPECT_EQ(printer.waitForConnections(1, kWait), 1u);
    char byte;
    const ssize_t n = ::recv(closed.fd(), &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
    EXPECT_TRUE(printer.jobs().empty());
}

} // namespace
