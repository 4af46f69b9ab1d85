// The harnesses that stand in for a factory's receiving system and its
// label printers: the HTTP receiver (every request kept whole, each way of
// answering or not answering, down and back on its port, HTTPS with a
// private CA), the raw port of a label printer (each connection one job;
// refusing, hanging, closing at once), and the tests' own CUPS scheduler,
// through which lp hands a raw job to that port byte for byte.
#include "cases.h"
#include "cups_server.h"
#include "http_receiver.h"
#include "image.h"
#include "print_listener.h"
#include "required.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

// Two requests of one webhook-id open at once are what two senders of one
// event would make: the receiver keeps that id; one after the other, or
// of two ids, they are not.
TEST(HttpReceiver, KeepsTheIdsOfOverlappingRequests)
{
    auto withId = [](const std::string& url, const std::string& id) {
        return send({url, "{}", {"webhook-id: " + id}, std::nullopt, false});
    };
    HttpReceiver receiver;
    EXPECT_EQ(withId(receiver.url(), "evt_a").status, 200);
    EXPECT_EQ(withId(receiver.url(), "evt_a").status, 200);
    EXPECT_TRUE(receiver.overlappingIds().empty());

    receiver.behaveNext({ReceiverBehaviour::hold()});
    auto held = std::async(std::launch::async, [&] { return withId(receiver.url(), "evt_a"); });
    ASSERT_EQ(receiver.waitForRequests(3, kWait).size(), 3u);
    EXPECT_EQ(withId(receiver.url(), "evt_b").status, 200);
    EXPECT_TRUE(receiver.overlappingIds().empty());
    EXPECT_EQ(withId(receiver.url(), "evt_a").status, 200);
    receiver.release();
    ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(receiver.overlappingIds(), std::vector<std::string>{"evt_a"});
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

// ---------------------------------------------------------------- CUPS

std::string stateValue(const std::string& state, const std::string& key)
{
    const auto at = state.find(key + "=");
    if (at == std::string::npos || (at > 0 && state[at - 1] != '\n'))
        return {};
    const auto from = at + key.size() + 1;
    return state.substr(from, state.find('\n', from) - from);
}

bool alive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// lp as a station will run it: a raw job on standard input, CUPS_SERVER set
// to the test's own scheduler.
RunResult lp(const CupsServer& server, const std::string& queue, const std::string& job)
{
    return runProgram({"env", server.clientEnvironment().first + "=" + server.socket(), "lp", "-d",
                       queue, "-o", "raw"},
                      job);
}

TEST(CupsServer, PrintsARawJobByteForByteToTheListener)
{
    const CupsServer& server = CupsServer::shared();
    if (!server.running())
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, server.reason());
    PrintListener printer;
    const RawQueue queue(server, printer.port());
    // A label as the station's ZPL has it, with bytes that a filter would
    // change: UTF-8, CR LF, a form feed, a byte of 0xff.
    const std::string labels[] = {
        "^XA\r\n^CI28\r\n^FO20,20^A0N,40,40^FH^FDSN-000123 \xc3\xa4\xe2\x82\xac^FS\r\n^XZ\r\n",
        "^XA^FO20,20^FDSN-000124^FS^XZ\f\xff\n",
    };
    // Job numbers count every queue of the server, shared with other tests.
    const std::regex accepted("request id is " + queue.name() + "-[0-9]+ \\(0 file\\(s\\)\\)\n");
    for (const auto& label : labels) {
        const RunResult printed = lp(server, queue.name(), label);
        EXPECT_EQ(printed.status, 0) << printed.err;
        EXPECT_TRUE(std::regex_match(printed.out, accepted)) << printed.out;
        EXPECT_EQ(printed.err, "");
    }
    // In the order they were given.
    const auto jobs = printer.waitForJobs(2, kWait);
    ASSERT_EQ(jobs.size(), 2u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].data, labels[i]);
        EXPECT_TRUE(jobs[i].whole);
    }
}

// The inodes of the sockets process pid has open.
std::set<std::string> socketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir)
        return inodes;
    while (const dirent* entry = ::readdir(dir)) {
        char target[256];
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string text(target, static_cast<std::size_t>(n));
        if (text.rfind("socket:[", 0) == 0)
            inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
    return inodes;
}

// The inodes of the Unix sockets of this network namespace (the 7th
// column of /proc/net/unix), and whether one is bound to path.
std::set<std::string> unixSocketInodes(const std::string& table)
{
    std::set<std::string> inodes;
    std::size_t start = table.find('\n'); // the heading
    while (start != std::string::npos && start + 1 < table.size()) {
        const std::size_t end = table.find('\n', start + 1);
        const std::string line = table.substr(start + 1, end - start - 1);
        std::size_t field = 0, pos = 0;
        while (pos < line.size()) {
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string::npos)
                break;
            const std::size_t stop = line.find(' ', pos);
            if (field++ == 6) {
                inodes.insert(line.substr(pos, stop - pos));
                break;
            }
            pos = stop;
        }
        start = end;
    }
    return inodes;
}

// A state file of the test's own for a server it starts itself.
std::string tempStatePath()
{
    char name[] = "/tmp/idplate-cups-test-state-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::unlink(name);
    return name;
}

std::string cupsScript()
{
    return IDPLATE_CUPS_SERVER_SCRIPT;
}

// Waits, 15 s at most (the watcher looks once a second, cupsd ends at
// once), until cupsd has ended and its directory is gone.
bool gone(const std::string& dir, pid_t cupsd)
{
    for (int i = 0; i < 150; ++i) {
        if (!alive(cupsd) && !exists(dir))
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

pid_t cupsdPid(const std::string& dir)
{
    return static_cast<pid_t>(std::atoi(readFile(dir + "/cupsd.pid").c_str()));
}

// The scheduler as the script runs it: on its configuration in its own
// directory, as the caller (root here, as on a station), holding Unix
// sockets only; and stop leaves nothing of it.
TEST(CupsServerScript, RunsOnItsOwnSocketOnlyAndStopLeavesNothing)
{
    const std::string state = tempStatePath();
    const auto start = runProgram({"sh", cupsScript(), "start", state}, {});
    const std::string text = readFile(state);
    if (start.status == 0 && !stateValue(text, "skip").empty())
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, stateValue(text, "skip"));
    ASSERT_EQ(start.status, 0) << start.err;
    const std::string dir = stateValue(text, "dir");
    ASSERT_EQ(dir.rfind("/tmp/idplate-cups-", 0), 0u) << text;
    EXPECT_EQ(stateValue(text, "CUPS_SERVER"), dir + "/cups.sock");

    const pid_t pid = cupsdPid(dir);
    ASSERT_TRUE(alive(pid));
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("\nUid:\t" + std::to_string(::geteuid()) + "\t"), std::string::npos)
        << status;
    std::string commandLine = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : commandLine)
        c = c == '\0' ? ' ' : c;
    const std::string arguments = " -f -c " + dir + "/cupsd.conf -s " + dir + "/cups-files.conf ";
    EXPECT_TRUE(commandLine.ends_with("cupsd" + arguments)) << commandLine;
    const std::string files = readFile(dir + "/cups-files.conf");
    for (const char* key : {"ServerRoot", "StateDir", "CacheDir", "RequestRoot", "TempDir",
                            "ServerKeychain", "ErrorLog", "AccessLog", "PageLog", "Printcap"}) {
        const auto at = files.find(std::string(key) + " ");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_EQ(files.compare(at + std::strlen(key) + 1, dir.size() + 1, dir + "/"), 0) << key;
    }
    // Every socket cupsd holds is a Unix one, its listening socket among
    // them, bound to the path the state gives.
    const std::string unixTable = readFile("/proc/net/unix");
    const auto unixInodes = unixSocketInodes(unixTable);
    const auto held = socketInodes(pid);
    ASSERT_FALSE(held.empty());
    for (const auto& inode : held)
        EXPECT_EQ(unixInodes.count(inode), 1u) << "socket " << inode << " is no Unix socket";
    EXPECT_NE(unixTable.find(" " + dir + "/cups.sock\n"), std::string::npos);

    const auto refused = runProgram({"sh", cupsScript(), "add-queue", state, "a b", "9100"}, {});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "cups-server: queue name a b: only letters, digits, _ and -\n");

    const auto stop = runProgram({"sh", cupsScript(), "stop", state}, {});
    EXPECT_EQ(stop.status, 0) << stop.err;
    // stop waits for the server: everything is gone when it returns.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(exists(dir));
    EXPECT_FALSE(exists(state));
    EXPECT_EQ(runProgram({"sh", cupsScript(), "stop", state}, {}).status, 0);
}

// Run by anyone else, the scheduler and its backends run as that user: a
// raw job goes through as it does under root.
TEST(CupsServerScript, RunsAsTheCallerWhenThatIsNotRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the script runs as this user in the other tests; only root can run it as "
                        "another";
    if (!haveProgram("setpriv"))
        GTEST_SKIP() << "setpriv (Debian package util-linux) is missing to run it as nobody";
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    const std::string state = dir.path() + "/cups-server.state";
    // From a copy user nobody may read: the checkout may sit where it
    // cannot.
    const auto asNobody = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "--", "sh", stagedCopy(cupsScript())});
        return runProgram(argv, {});
    };
    const auto start = asNobody({"start", state, "--watch", std::to_string(::getpid())});
    const std::string text = readFile(state);
    if (start.status == 0 && !stateValue(text, "skip").empty())
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, stateValue(text, "skip"));
    ASSERT_EQ(start.status, 0) << start.err;
    const std::string serverDir = stateValue(text, "dir");
    const pid_t pid = cupsdPid(serverDir);
    ASSERT_TRUE(alive(pid));
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t"), std::string::npos) << status;

    PrintListener printer;
    const auto added = asNobody({"add-queue", state, "label", std::to_string(printer.port())});
    EXPECT_EQ(added.status, 0) << added.err;
    const RunResult printed = runProgram(
        {"env", "CUPS_SERVER=" + stateValue(text, "CUPS_SERVER"), "lp", "-d", "label", "-o", "raw"},
        "^XA^FDnobody^FS^XZ\n");
    EXPECT_EQ(printed.status, 0) << printed.err;
    const auto jobs = printer.waitForJobs(1, kWait);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "^XA^FDnobody^FS^XZ\n");

    EXPECT_EQ(asNobody({"stop", state}).status, 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(exists(serverDir));
}

TEST(CupsServerScript, StopsTheServerWhenItsOwnerIsKilled)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string state = tempStatePath();
    const auto start =
        runProgram({"sh", cupsScript(), "start", state, "--watch", std::to_string(child)}, {});
    const std::string text = readFile(state);
    if (start.status == 0 && !stateValue(text, "skip").empty()) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        IDPLATE_SKIP_UNLESS_REQUIRED(kCupsRequiredVariable, stateValue(text, "skip"));
    }
    ASSERT_EQ(start.status, 0) << start.err;
    const std::string dir = stateValue(text, "dir");
    const pid_t pid = cupsdPid(dir);
    ASSERT_TRUE(alive(pid));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(gone(dir, pid)) << dir;
    EXPECT_FALSE(exists(state));
}

TEST(CupsServerScript, WithoutCupsSkipsOrFailsWhereRequired)
{
    struct Case {
        std::vector<std::string> env;
        int status;
        std::string expectedErr;
        bool stateWritten;
    };
    const std::string reason =
        "no CUPS scheduler installed (/nonexistent/cupsd not found; Debian package cups)";
    const Case cases[] = {
        {{}, 0, "cups-server: " + reason + "; the CUPS tests are skipped\n", true},
        {{"IDPLATE_CUPS_REQUIRED=1"}, 1, "cups-server: " + reason + "\n", false},
        {{"CI=true"}, 1, "cups-server: " + reason + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string state = tempStatePath();
        std::vector<std::string> argv = {
            "env", "-u", "CI", "-u", "IDPLATE_CUPS_REQUIRED", "IDPLATE_CUPSD=/nonexistent/cupsd"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {"sh", cupsScript(), "start", state});
        const auto run = runProgram(argv, {});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.expectedErr);
        EXPECT_EQ(readFile(state), c.stateWritten ? "skip=" + reason + "\n" : "");
        ::unlink(state.c_str());
    }
}

} // namespace
