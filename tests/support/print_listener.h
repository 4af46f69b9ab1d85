// A label printer's raw port for the tests: a TCP listener on 127.0.0.1,
// at a port the kernel picks, that reads each connection to its end and
// keeps what came as one job, the way a printer prints what one connection
// sent. Told to, it refuses connections (nothing listens on its port), or
// accepts them and never reads (a printer that hangs), or closes each at
// once.
//
// Every member may be called from any thread; every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct PrintJob {
    std::string data;
    // The sender ended the connection (its data is all there); false when
    // it was reset on the way.
    bool whole = true;
};

class PrintListener {
public:
    // What the listener does with the connections it accepts from now on;
    // a connection keeps the mode it was accepted in.
    enum class Mode {
        Print,  // read to the end: one job
        Refuse, // not listening: connections to the port are refused
        Hang,   // accepted, never read, held open until the listener ends
        Close,  // accepted and closed at once, nothing read
    };

    // Listening at once, in Mode::Print. A listener that cannot start ends
    // the process: no test can use it.
    PrintListener();
    ~PrintListener();
    PrintListener(const PrintListener&) = delete;
    PrintListener& operator=(const PrintListener&) = delete;

    unsigned short port() const;

    // In effect when it returns: after Refuse, a connection is refused;
    // after any other, one is accepted. The port stays reserved for the
    // listener while it refuses.
    void setMode(Mode mode);

    // The jobs so far, in the order their connections ended.
    std::vector<PrintJob> jobs() const;
    // Waits until count jobs have ended, or timeout: what came.
    std::vector<PrintJob> waitForJobs(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted so far, in every mode; and a wait for count of
    // them, which gives the number accepted when it returns.
    std::size_t connections() const;
    std::size_t waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace testing_support
