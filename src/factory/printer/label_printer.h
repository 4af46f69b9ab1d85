// A board's label on its way to a label printer, in the two forms a
// factory's printers take one, as -label-printer names them:
//   tcp://HOST[:PORT]  the printer's raw port (9100 unless given): the
//                      label's bytes on one TCP connection, which a
//                      Zebra-compatible printer prints as one job
//   lp:QUEUE           a CUPS queue: lp -d QUEUE -o raw with the label on
//                      its standard input, so that CUPS passes it through
//                      unchanged
// Every print is bounded in time. A printer that is off, refuses, takes the
// connection and stops reading, or a scheduler that does not answer, costs
// the caller its timeouts and never more; a print never raises SIGPIPE and
// leaves no descriptor or process behind.
#pragma once

#include "error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What one print came to.
struct PrintResult {
    bool printed = false;
    std::string error; // when not printed: why, one line
};

// A printer on the factory's network answers a connection within
// milliseconds; one that has not after 3 s is off or not at that address.
inline constexpr std::chrono::milliseconds kPrinterConnectTimeout{3000};
// A label is a few kilobytes, which a printer takes in a fraction of a
// second. One that has not taken it after 10 s (out of media, head open,
// its buffer full) will not soon, and the next board's label must not wait
// for it. The whole print, connection included, is bounded by it.
inline constexpr std::chrono::milliseconds kPrinterJobTimeout{10000};
// A printer ends the connection once it has read the sender's end of it,
// which tells that the whole label arrived; one that keeps connections
// open is waited for this long, then judged by what its TCP acknowledged.
inline constexpr std::chrono::milliseconds kPrinterCloseWait{1000};
// lp copies the label to the scheduler, local or the one CUPS_SERVER
// names, and ends within a second; one still running after 10 s waits for
// a scheduler that does not answer. It is killed then.
inline constexpr std::chrono::milliseconds kLpTimeout{10000};

// The timeouts of a printer's prints: the constants above, shorter in the
// tests, so that a printer that hangs costs a test a fraction of a second.
struct PrinterOptions {
    std::chrono::milliseconds connectTimeout = kPrinterConnectTimeout;
    std::chrono::milliseconds jobTimeout = kPrinterJobTimeout;
    std::chrono::milliseconds closeWait = kPrinterCloseWait;
    std::chrono::milliseconds lpTimeout = kLpTimeout;
};

class LabelPrinter {
public:
    virtual ~LabelPrinter();

    // Sends one label, its bytes as they are (a ZPL program), as one job.
    // Returns within the printer's timeouts. Printed means the printer (its
    // TCP, or CUPS) took every byte; a connection that ends or breaks
    // before that is not printed. May be called from any thread.
    virtual PrintResult print(std::string_view zpl) = 0;

    // Whether the printer answers, without a job: a connection to its raw
    // port, opened and closed within the connect timeout; for a queue,
    // whether CUPS has it and takes jobs for it (lpstat -a QUEUE, within
    // the lp timeout). What a station asks of a printer it took for down,
    // without printing a label that nobody asked for again.
    virtual std::optional<Error> probe() = 0;

    // The printer as messages and the ledger show it: "tcp://HOST:PORT",
    // its port filled in (an IPv6 address in brackets), or "lp:QUEUE".
    virtual const std::string& name() const = 0;
};

// The printer a -label-printer value names, checked now so that a station with a mistyped
// printer stops at its start rather than at its first board. Refused
// (ErrorKind::Refused), with the value and the reason: an unknown form, a
// tcp:// without a host, a host that is no name or address, an IPv6
// address without its brackets, a port that is not 1 to 65535, anything
// after the port; a queue that is not 1 to 127 bytes of printable
// characters without a blank, '/' or '#'; lp: when no lp is in PATH. The
// printer's name is looked up at each print, as its address may change;
// nothing here touches the network.
Result<std::unique_ptr<LabelPrinter>> openLabelPrinter(std::string_view spec,
                                                       const PrinterOptions& options = {});
