// The label printer of a station's boards (-label-printer), and whether it
// is down. A board's label is printed in the board's run, right after its
// record, so that the board's result can say whether it printed. A print
// that fails takes the printer for down: the next boards do not wait for
// it, their labels not printed at once, while a thread of the printer's
// own asks the printer every few seconds whether it answers (a connection,
// no job); once it does, the next board's label is printed again. So a
// printer that is off or hangs costs the line one print's timeouts at
// most; one that answers and fails again is asked less and less often.
#pragma once

#include "error.h"
#include "printer/label_printer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// A board's label is printed while the next board waits: a printer on the
// factory's network answers within milliseconds, so one that has not
// connected in 2 s, or taken a label of a few kilobytes in 5 s, is taken
// for down rather than let hold the line any longer.
inline constexpr std::chrono::milliseconds kBoardPrintConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kBoardPrintJobTimeout{5000};
// How often a printer taken for down is asked whether it answers again.
inline constexpr std::chrono::milliseconds kPrinterProbeInterval{2000};
// A printer that answers the question and then fails the next label (it
// takes connections but not jobs) would cost every board one timeout: each
// such relapse doubles the wait before it is asked again, up to a minute,
// until a label prints.
inline constexpr std::chrono::milliseconds kPrinterProbeIntervalLimit{60000};

// The options of a board's print: the short timeouts above, the printer's
// others as they are.
PrinterOptions boardPrintOptions();

class BoardPrinter {
public:
    // The printer -label-printer's value names (openLabelPrinter's refusals),
    // with options.
    static Result<std::unique_ptr<BoardPrinter>> open(std::string_view spec,
                                                      const PrinterOptions& options);

    BoardPrinter(std::unique_ptr<LabelPrinter> printer, std::chrono::milliseconds probeInterval);
    // Stops the probe, at once.
    ~BoardPrinter();
    BoardPrinter(const BoardPrinter&) = delete;
    BoardPrinter& operator=(const BoardPrinter&) = delete;

    const std::string& name() const { return printer_->name(); }

    // A board's label, printed by itself: not printed, at once, while the
    // printer is down ("the printer ... is down since TIME: why"); a print
    // that fails takes it for down.
    PrintResult printBoardLabel(std::string_view zpl);
    // A label someone asked for again: printed whether or not the printer
    // was down, which it is again when the print fails, and no longer
    // when it prints.
    PrintResult reprint(std::string_view zpl);

    // How long the printer, once taken for down, waits before it is asked
    // again: the probe interval, doubled by each relapse.
    std::chrono::milliseconds probeWait() const;

private:
    PrintResult printNow(std::string_view zpl);
    // Under mutex_: the printer taken for down since now, why; the probe
    // started, unless it runs.
    void takeForDown(const std::string& why);
    void probeUntilAnswered();

    struct Down {
        std::string since; // UTC, as the ledger's times
        std::string why;
    };

    std::unique_ptr<LabelPrinter> printer_;
    std::chrono::milliseconds probeInterval_;
    // Under mutex_: the wait before the next question, and whether the
    // printer was last found back by a question, with no label printed since.
    std::chrono::milliseconds probeWait_;
    bool backByProbe_ = false;
    // One print at a time: the station's loop and the page's reprints.
    std::mutex printing_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Down> down_;
    bool stopping_ = false;
    bool probing_ = false;
    std::thread probe_;
};
