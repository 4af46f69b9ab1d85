// One try at handing one of the ledger's events to the factory's own
// system (its MES): an HTTP POST of the event's document to a receiver,
// signed as Standard Webhooks 1.0 define it, or a program of the factory's
// run with the document on its standard input. What goes out and when, and
// what a try's outcome does to the event, is the outbox's business; this
// module makes the try and says how it went.
//
// A destination is
//   https://HOST[:PORT]/PATH, http://...  the document POSTed; libcurl, loaded
//                          by its soname when the first such destination is
//                          opened, sends it through the proxy the
//                          environment names, as every libcurl client does
//   exec:PATH              the program at PATH (absolute, or relative to the
//                          working directory; never looked up in $PATH) run
//                          directly, without a shell, with the arguments
//                          given and the document on its standard input
//
// Every try is bounded in time, a delivery is at least once: the receiver
// tells a repeat by the event's id (webhook-id, or IDPLATE_EVENT_ID for a
// program), which is the same on every try.
//
// A Deliverer is used by one thread at a time (the sender's); different
// Deliverers may be used by different threads at once. openDeliverer is
// called before any other thread uses a Deliverer (the main thread at
// start): it sets libcurl up.
#pragma once

#include "error.h"

#include <chrono>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

// What goes out: one event of the ledger.
struct Delivery {
    // The event's id, as the ledger gives it ("evt_" and hex digits):
    // printable ASCII without blanks.
    std::string eventId;
    // The event's JSON document, sent as it is.
    std::string document;
    // When the try must be over, whatever the options' bounds leave: the
    // end of a sender's pass (a run's one short try, a station's last
    // seconds). A try cut short by it is to be tried again.
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    // Asks the try in flight to give up now, as a station that stops
    // does when its time is up; the try ends within about a second.
    std::stop_token stop = {};
};

enum class AttemptResult {
    // Taken: a 2xx answer, or exit status 0.
    Delivered,
    // Not taken this time, to be tried again later: no connection, no answer
    // in time, a 5xx, 408 or 429 answer; a program that failed, was killed
    // or could not be run.
    TryAgain,
    // Refused by the receiver for good (any other answer): to be sent again
    // only once someone has fixed the cause.
    Rejected,
};

struct Attempt {
    AttemptResult result;
    // For TryAgain and Rejected, why: one line, without the token, the
    // secret, or the password or query of the URL.
    std::string error;
    // The HTTP status, when the receiver answered; 0 otherwise.
    unsigned status = 0;
    // The first 200 bytes of the answer's body, when the receiver answered
    // (what a rejection keeps).
    std::string answer;
};

class Deliverer {
public:
    virtual ~Deliverer();
    // One try, bounded by the options' timeouts.
    virtual Attempt deliver(const Delivery& delivery) = 0;
    // The destination as every message shows it: scheme, host, port and
    // path of a URL, never its user, password or query
    // ("https://mes.factory:8443/api/boards"); "exec:PATH" for a program.
    virtual const std::string& name() const = 0;
};

// How long an HTTP try may take to connect (TLS handshake included): a
// receiver on the factory's network answers a connection in milliseconds,
// and one that does not within 5 s is down, not slow.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
// How long one try may take in all: an HTTP request from its connection to
// the answer's end, or a program's run. A receiver that records a board
// does so in well under a second; 10 s leaves room for a slow one while a
// hanging one cannot hold the sender for long.
inline constexpr std::chrono::milliseconds kTryTimeLimit{10000};

struct DeliveryOptions {
    // -notify DEST
    std::string destination = {};
    // -notify-arg ARG, repeated: the program's arguments (exec: only).
    std::vector<std::string> args = {};
    // -notify-ca FILE: the CA that signed the receiver's certificate, instead
    // of the system's (https:// only).
    std::string caFile = {};
    // -notify-token-file FILE: its first line is sent as
    // "Authorization: Bearer <token>" (http(s) only).
    std::string tokenFile = {};
    // -notify-secret-file FILE: its first line, "whsec_" and a key in
    // base64, signs every request (webhook-signature; http(s) only).
    std::string secretFile = {};
    // The bounds of a try; a short one for a run that tries once at its end.
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    std::chrono::milliseconds timeLimit = kTryTimeLimit;
};

// A Deliverer for options.destination, with its files read and checked.
// A destination or option that cannot work is refused (ErrorKind::Refused):
// an unknown scheme, a URL without a host or that libcurl cannot read, a
// program that is not an executable regular file, an unreadable file, an
// empty token, a secret that is not whsec_ and base64, an option that the
// destination's form has no use for. libcurl that cannot be loaded is a
// plain failure. Messages show the destination as name() does.
Result<std::unique_ptr<Deliverer>> openDeliverer(const DeliveryOptions& options);

// How long to wait before the next try of an event that has failed
// failedTries times in a row (1 after the first failure; 0 is taken as 1):
// 1 s, doubling with each failure up to 5 minutes, less a random part of up
// to a quarter, so that the events a receiver's outage held back, and the
// stations of a floor, do not all come back at the same moment.
std::chrono::milliseconds retryDelay(unsigned failedTries, std::minstd_rand& random);
