#include "station_run.h"

#include "fileio.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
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
FinishedBoard finished(const StationRun& run, std::string target, BoardSource source,
                       BoardOutcome outcome)
{
    FinishedBoard board;
    board.target = std::move(target);
    board.source = source;
    board.date = run.setup.date;
    board.time = std::chrono::system_clock::now();
    if (outcome.common)
        board.label = labelContent(*outcome.common, outcome.variant, outcome.macs);
    board.outcome = std::move(outcome);
    return board;
}

} // namespace

Result<bool> runStation(const StationRun& run)
{
    // A station with a page serves it until it is stopped, whatever its
    // input does: a screen or a scraper started with no input at all.
    if (run.presses)
        run.input.wakeOn(run.presses->fd());
    else if (run.observer)
        run.input.untilStopped();
    bool allProgrammed = true;
    for (;;) {
        auto next = run.input.next();
        if (!next)
            return next.error();
        std::string target;
        BoardSource source = BoardSource::Input;
        std::optional<Error> refused;
        if (next.value().woken) {
            run.presses->take();
            if (run.buttonTarget.empty())
                continue;
            target = run.buttonTarget;
            source = BoardSource::Button;
        } else if (next.value().line) {
            target = next.value().line->text;
            refused = checkTargetLine(*next.value().line);
        } else {
            break;
        }

        if (run.observer)
            run.observer->boardStarted(target, source);
        BoardOutcome outcome;
        if (refused)
            outcome.error = refused;
        else
            outcome = programBoard(run.ledger, run.board, run.setup, target);
        allProgrammed =
            allProgrammed && outcome.result == BoardResult::Programmed && !outcome.error;
        const std::string line = outcomeLine(target, outcome);
        // The page first: whoever reads the line finds the board there.
        if (run.observer)
            run.observer->boardFinished(finished(run, target, source, std::move(outcome)));
        if (const int err = writeAll(STDOUT_FILENO, line))
            return Error::fromErrno("write", "/dev/stdout", err);
    }
    return allProgrammed;
}
