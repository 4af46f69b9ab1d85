// The station that stays up: board after board on one connection to the
// ledger, from the lines of its input (input.h) and, with a page,
// from the presses of the page's Program button. Each board goes through
// programBoard, is printed as one line of JSON, and is told to the page.
#pragma once

#include "board/board.h"
#include "label/label.h"
#include "station/input.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Where a board came from.
enum class BoardSource {
    Input,  // a line of standard input
    Button, // a press of the page's Program button
};

// A board the station has finished, as its page shows it.
struct FinishedBoard {
    std::string target;
    BoardSource source = BoardSource::Input;
    BoardOutcome outcome;
    std::string date; // the date the board was given, "DD.MM.YYYY"
    std::chrono::system_clock::time_point time;
    // What a programmed board's label shows; none for a board with no
    // label. The page draws it on its own thread, not the station's loop.
    std::optional<LabelContent> label;
};

// What the page learns from the station's loop. The loop calls it from its
// own thread; the page must answer at once and never wait on a client.
class StationObserver {
public:
    virtual ~StationObserver() = default;
    virtual void boardStarted(const std::string& target, BoardSource source) = 0;
    virtual void boardFinished(const FinishedBoard& board) = 0;
};

// The page's Program button: pressed on the page's thread, taken by the
// station's loop, which wakes up for it (an eventfd).
class ButtonPresses {
public:
    static Result<ButtonPresses> open();
    ButtonPresses(ButtonPresses&& other) noexcept;
    ButtonPresses& operator=(ButtonPresses&&) = delete;
    ButtonPresses(const ButtonPresses&) = delete;
    ButtonPresses& operator=(const ButtonPresses&) = delete;
    ~ButtonPresses();

    // From any thread: asks the loop for one board.
    void press();
    // Readable while a press waits for the loop.
    int fd() const { return fd_; }
    // Takes the presses that wait.
    void take();

private:
    explicit ButtonPresses(int fd) : fd_(fd) {}
    int fd_;
};

struct StationRun {
    Ledger& ledger;
    const BoardTemplate& board;
    const StationSetup& setup;
    TargetLines& input;
    // With a page: the page, its button's presses and the fixture's node
    // a press programs; the run ends only on a stop. Without one, it ends
    // with its input too.
    StationObserver* observer = nullptr;
    ButtonPresses* presses = nullptr;
    std::string buttonTarget = {};
    // Called on the loop's thread after each board's run, once the ledger
    // holds whatever it recorded (with -notify: the sender of the board's
    // events woken). It must return at once: the next board waits for it.
    std::function<void()> boardRecorded = {};
};

// The board's outcome as one line of JSON for a station's output, line feed
// included: the target, the outcome, the board's serial number, variant
// and MAC addresses once it has them, the message where there is one, and,
// with a printer, a programmed board's label on it (labelPrintText):
// {"target":"/dev/...","outcome":"programmed","serial":"SN-0001",
//  "variant":"DU-KO","macs":["02:1a:2b:00:00:00","02:1a:2b:00:00:01"],
//  "print":"printed"}
std::string outcomeLine(std::string_view target, const BoardOutcome& outcome);

// Programs boards until the input ends or a stop is asked for (with a
// page: until a stop); whether every board was programmed, its label
// written. An error ends the run: standard input or standard output
// failed, or, after its board's line, a board whose outcome stops the
// station (a refusal).
// At its start in its labels' directory, and the first time a target
// that passed its checks is in a directory, before its board is
// allocated, the run removes the temporary files that earlier runs,
// killed while they replaced an image or a label, left beside its targets
// and labels (removeLeftTemporaries).
Result<bool> runStation(const StationRun& run);
