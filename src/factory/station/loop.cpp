#include "station/loop.h"

#include "fileio.h"
#include "json_writer.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

Result<ButtonPresses> ButtonPresses::open()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return Error::fromErrno("open", "an eventfd", errno);
    return ButtonPresses(fd);
}

ButtonPresses::ButtonPresses(ButtonPresses&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ButtonPresses::~ButtonPresses()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void ButtonPresses::press()
{
    // Adding to an eventfd's counter fails only when it would overflow,
    // which a press more or less does not change.
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void ButtonPresses::take()
{
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {}
}

namespace {

// The board as the page shows it.
FinishedBoard finished(std::string target, BoardSource source, BoardOutcome outcome)
{
    FinishedBoard board;
    board.target = std::move(target);
    board.source = source;
    board.date = outcome.date;
    board.time = std::chrono::system_clock::now();
    if (outcome.common)
        board.label = labelContent(*outcome.common, outcome.variant, outcome.macs);
    board.outcome = std::move(outcome);
    return board;
}

// The directories whose left temporary files the run has removed: each is
// read once, the first time the run uses it, so that a board in a known
// directory costs no directory read.
class LeftTemporaries {
public:
    // Removes those beside path, unless its directory was done already.
    void removeBeside(const std::string& path) { removeIn(directoryOf(path)); }
    void removeIn(const std::string& directory)
    {
        if (done_.insert(directory).second)
            removeLeftTemporaries(directory);
    }

private:
    std::unordered_set<std::string> done_;
};

} // namespace

std::string outcomeLine(std::string_view target, const BoardOutcome& outcome)
{
    JSONWriter line;
    line.beginObject().member("target", target).member("outcome", resultName(outcome.result));
    if (!outcome.serial.empty() && outcome.result != BoardResult::Refused)
        line.member("serial", outcome.serial)
            .member("variant", outcome.variant)
            .key("macs")
            .strings(outcome.macs);
    if (outcome.error)
        line.member("message", outcome.error->message());
    if (outcome.print)
        line.member("print", labelPrintText(*outcome.print));
    line.endObject();
    return line.take() + "\n";
}

Result<bool> runStation(const StationRun& run)
{
    // A station with a page serves it until it is stopped, whatever its
    // input does: a screen or a scraper started with no input at all.
    if (run.presses)
        run.input.wakeOn(run.presses->fd());
    else if (run.observer)
        run.input.untilStopped();
    // The label's directory at the start; a target's once it has passed
    // its checks, never one that a refused line names. A label pattern
    // whose directory holds the serial number gives every board a
    // directory of its own, which no later run writes again: nothing there
    // is looked for.
    LeftTemporaries temporaries;
    if (!run.setup.label.empty() &&
        directoryOf(run.setup.label).find("{serial}") == std::string::npos)
        temporaries.removeBeside(run.setup.label);
    bool allProgrammed = true;
    for (;;) {
        auto next = run.input.next();
        if (!next)
            return next.error();
        std::string target;
        BoardSource source = BoardSource::Input;
        std::optional<Error> refused;
        std::vector<BoardField> fields;
        if (next.value().woken) {
            run.presses->take();
            if (run.buttonTarget.empty())
                continue;
            target = run.buttonTarget;
            source = BoardSource::Button;
        } else if (next.value().line) {
            target = next.value().line->text;
            auto parsed = parseStationLine(*next.value().line);
            if (parsed) {
                target = std::move(parsed.value().target);
                fields = std::move(parsed.value().fields);
            } else {
                refused = parsed.error();
            }
        } else {
            break;
        }

        if (run.observer)
            run.observer->boardStarted(target, source);
        BoardOutcome outcome;
        if (refused) {
            outcome.reason = BoardReason::LineRefused;
            outcome.error = refused;
        } else {
            outcome = programBoard(
                run.ledger, run.board, run.setup, target, fields,
                [&](const std::string& directory) { temporaries.removeIn(directory); });
            if (run.boardRecorded)
                run.boardRecorded();
        }
        allProgrammed =
            allProgrammed && outcome.result == BoardResult::Programmed && !outcome.error;
        const std::string line = outcomeLine(target, outcome);
        const std::optional<Error> stop = outcome.stopsStation() ? outcome.error : std::nullopt;
        // The page first: whoever reads the line finds the board there.
        if (run.observer)
            run.observer->boardFinished(finished(target, source, std::move(outcome)));
        if (const int err = writeAll(STDOUT_FILENO, line))
            return Error::fromErrno("write", "/dev/stdout", err);
        if (stop)
            return *stop;
    }
    return allProgrammed;
}
