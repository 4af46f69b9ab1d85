// The station's HTTP server: libmicrohttpd does the protocol, on one thread
// of its own; this file gives it its limits and the page's routes their
// requests. Nothing on that thread waits: every answer is made from what
// the page holds in memory, and each open event stream (server-sent
// events) gets what is published through a bounded queue of its own; a
// client that does not keep up is dropped, never waited for.
//
// What libmicrohttpd has no limit for is kept by a second thread, the
// guard: it drops a connection whose request has not come in whole in
// time, however slowly it trickles, and an event stream whose client has
// gone away, the moment its socket says so.
//
// libmicrohttpd is loaded by its soname when the first server starts: linked,
// it and the TLS libraries it needs cost every run of idplate-factory more
// instructions than a board's whole run, and most runs serve no page.
#pragma once

#include "error.h"
#include "page/access.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct HttpRequest {
    std::string method; // "GET", "HEAD", "POST", ...
    std::string path;   // without the query
    std::string host;   // the Host header; empty when there is none
    std::optional<std::string> origin;
    std::string token; // the X-Idplate-Token header
};

struct HttpResponse {
    unsigned status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    // Open an event stream instead: it starts with the latest event
    // published, and gets every one published after it.
    bool events = false;
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // What a client may take of the station. A screen on the floor is a
    // browser, which opens at most 6 connections to one server, its page's
    // event stream among them; a Prometheus scrapes on one. These leave a
    // floor's dozen screens and its scrapers room, and bound what anyone
    // else can hold.
    //
    // Connections from other machines, all together, and from any one
    // address, this machine's as well: a browser and a scraper fit in 8.
    // The total is many times that, so that it takes 16 addresses, not a
    // few, to hold every connection the others may have; at
    // kConnectionMemory each, 128 of them are 4 MiB at most.
    static constexpr unsigned kConnections = 128;
    static constexpr unsigned kConnectionsPerAddress = 8;
    // Connections from this machine (a loopback address: the operator's
    // screen on the station's own PC, a local scraper), counted apart from
    // the others: no number of clients elsewhere takes the operator's page,
    // its Program button or /metrics away.
    static constexpr unsigned kLoopbackConnections = 32;
    // A request's headers and body must have come in whole within this,
    // counted from the connection's opening or its last answer (an idle
    // connection kept alive ends after it too). A browser sends its headers
    // in one packet; a client that trickles them a byte a second, which
    // the idle timeout never ends, is dropped.
    static constexpr unsigned kRequestSeconds = 3;
    static constexpr unsigned kIdleSeconds = 10; // an answer not taken is dropped after this
    static constexpr std::size_t kConnectionMemory = 32768; // headers past this: 431
    static constexpr std::size_t kMaxBody = 1024; // a body past this: 413, or the connection closed
    // Open event streams, one for each open page. The stream past these
    // ends another: one whose client went away, or else the oldest from
    // another machine, or else the oldest. A page just opened always gets
    // its stream, and the operator's screen keeps its own.
    static constexpr std::size_t kStreams = 32;
    static constexpr std::size_t kStreamQueue = 16; // events waiting for one stream

    // Listens on address and answers every request with handler, on the
    // server's thread. "listen on ADDRESS:PORT: <system text>" when the
    // address cannot be had.
    static Result<std::unique_ptr<HttpServer>> start(const ListenAddress& address, Handler handler);
    // Stops: every stream ended, every connection closed.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // From any thread: event (whole, "event: ...\n\n") to every stream, and
    // to every stream opened later, until the next one.
    void publish(const std::string& event);
    // From any thread: a comment to every stream that waits, so that
    // nothing between the station and a screen takes it for dead, and a
    // client that went away is noticed.
    void keepAlive();

    // What the server's thread and the callers share, in http_server.cpp.
    struct State;

private:
    explicit HttpServer(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};
