// A factory's receiving system for the tests: a real HTTP server
// (libmicrohttpd) on 127.0.0.1, at a port the kernel picks, that keeps every
// request it gets and answers as the test tells it, changeable while it
// runs: a status with a body, the connection closed without an answer, no
// answer at all (the request held), or no server at all (connections
// refused) and back on the same port. Plain HTTP, or HTTPS with a
// certificate of the test's own private CA (makeTestCertificates).
//
// Every member may be called from any thread; every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// One request as it arrived, its body whole.
struct ReceivedRequest {
    std::string method;
    std::string path; // without the query
    // Every header, names as the client wrote them, in their order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header called name, in any case
    // ("webhook-id", "Authorization"), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// What the receiver does with a request once its body is in.
struct ReceiverBehaviour {
    enum class Kind {
        Answer, // status and body
        Close,  // the connection closed, no answer
        Hold,   // no answer until released, gone down or stopped
    };
    Kind kind = Kind::Answer;
    unsigned status = 200;
    std::string body;

    static ReceiverBehaviour answer(unsigned status, std::string body = {});
    static ReceiverBehaviour close();
    static ReceiverBehaviour hold();
};

// A server certificate and its key, PEM.
struct ReceiverTls {
    std::string certificatePem;
    std::string keyPem;
};

class HttpReceiver {
public:
    // Up at once, answering 200 with an empty body; over TLS with tls.
    // A server that cannot start ends the process: no test can use it.
    explicit HttpReceiver(std::optional<ReceiverTls> tls = std::nullopt);
    ~HttpReceiver();
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:PORT/path", or https.
    std::string url(std::string_view path = "/") const;

    // Every request from now on (held ones stay held: release()).
    void behave(ReceiverBehaviour behaviour);
    // The next requests, one behaviour each in order, before the standing
    // one applies again.
    void behaveNext(std::vector<ReceiverBehaviour> behaviours);
    // Requests held now go on with the standing behaviour (closed, if that
    // is to hold them too).
    void release();
    // How many requests are held now.
    std::size_t held() const;

    // Down: the server stopped, its held requests and open connections
    // closed, and connections to its port refused; up: serving again on
    // the same port, which stays reserved for it in between.
    void goDown();
    void comeUp();
    bool up() const;

    // Every request received so far, in the order their bodies completed.
    std::vector<ReceivedRequest> requests() const;
    // The webhook-id of each of them, in that order ("(none)" for one
    // without).
    std::vector<std::string> webhookIds() const;
    // The webhook-id of every request that came while another one with
    // the same id was still open (its answer not yet sent, or held): what
    // two senders sending one event at once would show.
    std::vector<std::string> overlappingIds() const;
    // Waits until count requests have arrived, or timeout: what came.
    std::vector<ReceivedRequest> waitForRequests(std::size_t count,
                                                 std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Whether this libmicrohttpd serves TLS (Debian's, built with GnuTLS, does).
bool receiverTlsSupported();

// A private certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made with the openssl command in dir: the files'
// paths and the server's PEM texts.
struct TestCertificates {
    std::string caFile;          // the CA's certificate, PEM: a client's trust
    std::string certificateFile; // the server's certificate, PEM
    std::string keyFile;         // the server's private key, PEM
    ReceiverTls server;          // the same two as text
};
// Nothing, and why in reason, where openssl is not installed; a failure of
// openssl ends the process.
std::optional<TestCertificates> makeTestCertificates(const std::string& dir, std::string& reason);

// What requires openssl and TLS in libmicrohttpd (required.h): in CI, or
// with this variable set, their absence fails a test.
inline constexpr const char* kTlsRequiredVariable = "IDPLATE_TLS_REQUIRED";

} // namespace testing_support
