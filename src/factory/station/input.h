// The input of a station that stays up: one target per line on a file
// descriptor (standard input), as a fixture's script, a gang programmer's
// driver or an operator's barcode scanner writes it; until the input ends
// or the station is asked to stop (SIGTERM, SIGINT), which it notices
// between boards, never in the middle of one. A station with a page stays
// up after its input has ended, and waits for its Program button as well.
#pragma once

#include "error.h"
#include "ledger/types.h"

#include <optional>
#include <string>
#include <vector>

class TargetLines {
public:
    // The longest line taken as a target: a path of PATH_MAX bytes.
    static constexpr std::size_t kMaxLine = 4096;

    struct Line {
        std::string text; // without its line end (LF or CR LF)
        bool tooLong = false;
    };

    // What next() found: a line, or the wake descriptor readable (a press
    // of the page's button); neither when the run is over.
    struct Next {
        std::optional<Line> line;
        bool woken = false;
    };

    // Reads fd from here on, and from now on takes SIGTERM and SIGINT as a
    // request to stop (they are blocked, so they never interrupt a board).
    static Result<TargetLines> open(int fd);

    TargetLines(TargetLines&& other) noexcept;
    TargetLines& operator=(TargetLines&&) = delete;
    TargetLines(const TargetLines&) = delete;
    TargetLines& operator=(const TargetLines&) = delete;
    ~TargetLines();

    // From now on the end of the input no longer ends the run: only a stop
    // does.
    void untilStopped() { untilStopped_ = true; }
    // From now on next() returns woken as soon as wake is readable (the
    // caller empties it), and only a stop ends the run.
    void wakeOn(int wake)
    {
        wake_ = wake;
        untilStopped_ = true;
    }

    // The next line, or a wake; neither at the end of the input (unless
    // untilStopped) or once a stop was asked for. A last line without a
    // line end counts; a byte-order mark before the first one is skipped.
    Result<Next> next();

private:
    enum class Event { Input, Woken, Stop };

    TargetLines(int fd, int signals) : fd_(fd), signals_(signals) {}
    // Whether a stop was asked for, without waiting.
    bool stopAsked();
    // Waits for more input and reads it into buffer_ (at its end: ended_),
    // for a wake or for a stop.
    Result<Event> wait();
    // The line that ends at end in buffer_.
    Line take(std::size_t end, bool tooLong);

    int fd_;
    int signals_;
    int wake_ = -1;
    std::string buffer_;
    std::size_t start_ = 0; // where the next line begins in buffer_
    bool first_ = true;
    bool ended_ = false;
    bool stopped_ = false;
    bool untilStopped_ = false;
};

// Refuses a line that names no target: an empty one, one longer than
// TargetLines::kMaxLine, one that is not UTF-8 text or holds a control
// character.
std::optional<Error> checkTargetLine(const TargetLines::Line& line);

// A line of the station's input: the target it names, and the fields a
// fixture gave its board.
struct StationLine {
    std::string target;
    std::vector<BoardField> fields;
};

// A plain line is a target (checkTargetLine). A line that begins with '{'
// is one JSON object: exactly a string "target" and, if there, an object
// "fields" of strings that checkBoardFields takes, nothing after it.
// Refused with the reason otherwise: not valid JSON, an unknown or a
// repeated key, a value of another kind, a field that breaks the rules.
Result<StationLine> parseStationLine(const TargetLines::Line& line);
