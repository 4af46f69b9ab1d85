// The station's HTTP server: libmicrohttpd does the protocol, on one thread
// of its own; this file gives it its limits and the page's routes their
// requests. Nothing on that thread waits: every answer is made from what
// the page holds in memory, and each open event stream (server-sent
// events) gets what is published through a bounded queue of its own; a
// client that does not keep up is dropped, never waited for.
//
// libmicrohttpd is loaded by its soname when the first server starts: linked,
// it and the TLS libraries it needs cost every run of idplate-factory more
// instructions than a board's whole run, and most runs serve no page.
#pragma once

#include "error.h"
#include "page_access.h"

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

    // What a client may take of the station.
    static constexpr unsigned kConnections = 64;
    static constexpr unsigned kConnectionsPerAddress = 16;
    static constexpr unsigned kIdleSeconds = 10;            // a slow request is dropped after this
    static constexpr std::size_t kConnectionMemory = 32768; // headers past this: 431
    static constexpr std::size_t kMaxBody = 1024; // a body past this: 413, or the connection closed
    static constexpr std::size_t kStreams = 32;   // open event streams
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
