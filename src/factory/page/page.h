// The station's page, served with -http: what the operator sees (the board
// in hand in large type, this station's boards, the ledger's pools and what
// waits in its outbox for the MES), the floor's view (/floor), the metrics
// for Prometheus (/metrics), and the Program button, which asks the
// station's loop for a board and answers at once; with a printer, the
// Reprint button, which prints the board in hand's label again on a worker
// of the page's and answers at once. The page reads the ledger on a
// connection of its own, on a thread of its own: after boards (at most once
// a second), and every few seconds for what the other stations of a floor
// did. Another thread sends the state to the open pages and draws the board
// in hand's label. Neither touches the station's connection, and the station
// never waits for them: a board costs the station's loop only a copy of what
// the page shows.
#pragma once

#include "board/printing.h"
#include "label/label.h"
#include "ledger/ledger.h"
#include "page/access.h"
#include "station/loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct PageOptions {
    ListenAddress listen;
    std::vector<std::string> hostNames; // -http-host: the names the page is served under
    // Only the page without its button, /floor and /metrics.
    bool readOnly = false;
    std::string buttonTarget;      // -target: the node the button programs; empty for none
    std::uint64_t warnFree = 1000; // warn when free addresses or serial numbers fall under
    std::string station;           // the station's name
    // -label-printer: the Reprint button prints the board in hand's label
    // there again, on a worker of the page's, and the page's connection
    // records the print; none for no button.
    BoardPrinter* printer = nullptr;
    // Draws the board in hand's label, a PNG: the label code's, or a
    // test's, which chooses when a label is done.
    std::function<Result<std::string>(const LabelContent&)> drawLabel =
        [](const LabelContent& label) { return renderLabel(LabelFormat::PNG, label); };
};

class StationPage final : public StationObserver {
public:
    // Reads ledger once, listens on options.listen, and serves; presses
    // gets the button's presses (none when read-only or without -target).
    // Start it after the signals are blocked (TargetLines::open): its
    // threads must never take SIGTERM or SIGINT.
    static Result<std::unique_ptr<StationPage>>
    start(PageOptions options, std::unique_ptr<Ledger> ledger, ButtonPresses* presses);
    // Stops serving and reading.
    ~StationPage() override;
    StationPage(const StationPage&) = delete;
    StationPage& operator=(const StationPage&) = delete;

    void boardStarted(const std::string& target, BoardSource source) override;
    void boardFinished(const FinishedBoard& board) override;

    // What the page's threads share, in page.cpp.
    struct State;

private:
    explicit StationPage(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};
