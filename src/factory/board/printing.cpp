/*
 * Prints labels one at a time and holds board labels back once a print fails. The failure's time
 * and reason go into down_, and a thread starts probing the printer; until down_ is cleared, by an
 * answered probe or a successful reprint, board labels are turned away at once while reprints
 * still go out. printing_ is taken before mutex_, which guards the state shared with the probe
 * thread and is not held during a print or probe.
 */
#include "board/printing.h"

#include "clock.h"

#include <algorithm>

PrinterOptions boardPrintOptions()
{
    PrinterOptions options;
    options.connectTimeout = kBoardPrintConnectTimeout;
    options.jobTimeout = kBoardPrintJobTimeout;
    return options;
}

Result<std::unique_ptr<BoardPrinter>> BoardPrinter::open(std::string_view spec,
                                                         const PrinterOptions& options)
{
    auto printer = openLabelPrinter(spec, options);
    if (!printer)
        return printer.error();
    return std::make_unique<BoardPrinter>(std::move(printer).value(), kPrinterProbeInterval);
}

BoardPrinter::BoardPrinter(std::unique_ptr<LabelPrinter> printer,
                           std::chrono::milliseconds probeInterval)
        : printer_(std::move(printer)), probeInterval_(probeInterval), probeWait_(probeInterval)
{}

BoardPrinter::~BoardPrinter()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // stopping_ was set under mutex_, so a probe thread about to wait cannot miss it; a probe
    // already under way is waited out by the join.
    wake_.notify_all();
    if (probe_.joinable())
        probe_.join();
}

PrintResult BoardPrinter::printBoardLabel(std::string_view zpl)
{
    const std::lock_guard printing(printing_);
    {
        const std::lock_guard lock(mutex_);
        if (down_)
            return {false,
                    "the printer " + name() + " is down since " + down_->since + ": " + down_->why};
    }
    return printNow(zpl);
}

PrintResult BoardPrinter::reprint(std::string_view zpl)
{
    const std::lock_guard printing(printing_);
    PrintResult result = printNow(zpl);
    if (result.printed) {
        const std::lock_guard lock(mutex_);
        down_.reset();
    }
    return result;
}

std::chrono::milliseconds BoardPrinter::probeWait() const
{
    const std::lock_guard lock(mutex_);
    return probeWait_;
}

PrintResult BoardPrinter::printNow(std::string_view zpl)
{
    PrintResult result = printer_->print(zpl);
    const std::lock_guard lock(mutex_);
    if (result.printed) {
        probeWait_ = probeInterval_;
        backByProbe_ = false;
    } else {
        takeForDown(result.error);
    }
    return result;
}

void BoardPrinter::takeForDown(const std::string& why)
{
    down_ = Down{utcNow(), why};
    // With a 2 s interval, successive relapses give 4, 8, 16, 32 and then 60 s; the inner max
    // keeps an interval above the limit from being shortened.
    if (backByProbe_)
        probeWait_ = std::min(probeWait_ * 2, std::max(probeInterval_, kPrinterProbeIntervalLimit));
    backByProbe_ = false;
    if (probing_ || stopping_)
        return;
    // A probe that found the printer back has ended, or is about to
    // return, having let go of the mutex.
    if (probe_.joinable())
        probe_.join();
    probing_ = true;
    probe_ = std::thread([this] { probeUntilAnswered(); });
}

void BoardPrinter::probeUntilAnswered()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (wake_.wait_for(lock, probeWait_, [this] { return stopping_; }))
            break;
        // Released so that probeWait() and the printing calls are not held up while the printer
        // takes its time to answer.
        lock.unlock();
        const std::optional<Error> err = printer_->probe();
        lock.lock();
        if (!err) {
            down_.reset();
            backByProbe_ = true;
            break;
        }
    }
    probing_ = false;
}
