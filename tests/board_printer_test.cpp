// The board's printer taken for down and found back: a printer that answers
// its question and then fails the next label again is asked less and less
// often, so that a printer that takes connections but not jobs cannot cost
// every board a print's timeouts. The printer here is the test's own: it
// counts what it is asked, and prints or fails as the test says.
#include "board/printing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kInterval{5};

struct PrinterState {
    std::mutex mutex;
    std::condition_variable asked;
    int probes = 0;
    bool prints = false;
};

class CountingPrinter final : public LabelPrinter {
public:
    explicit CountingPrinter(PrinterState& state) : state_(state) {}

    PrintResult print(std::string_view) override
    {
        const std::lock_guard lock(state_.mutex);
        if (state_.prints)
            return {true, ""};
        return {false, "connect: timed out"};
    }

    std::optional<Error> probe() override
    {
        const std::lock_guard lock(state_.mutex);
        ++state_.probes;
        state_.asked.notify_all();
        return std::nullopt;
    }

    const std::string& name() const override { return name_; }

private:
    PrinterState& state_;
    std::string name_ = "tcp://printer:9100";
};

// Waits until the printer has been asked `probes` times in all.
void waitForProbes(PrinterState& state, int probes)
{
    std::unique_lock lock(state.mutex);
    ASSERT_TRUE(state.asked.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return state.probes >= probes; }));
}

TEST(BoardPrinterTest, EachRelapseDoublesTheWaitUntilALabelPrints)
{
    PrinterState state;
    BoardPrinter printer(std::make_unique<CountingPrinter>(state), kInterval);

    // Down at the first label; asked again after the interval.
    EXPECT_FALSE(printer.printBoardLabel("^XA^XZ").printed);
    EXPECT_EQ(printer.probeWait(), kInterval);
    waitForProbes(state, 1);

    // Back by the question, down again at the next label: twice the wait,
    // and then four times.
    for (int relapse = 1; relapse <= 2; ++relapse) {
        PrintResult result;
        // The probe marks it back as it ends; until then the label is
        // refused at once.
        do {
            result = printer.printBoardLabel("^XA^XZ");
        } while (result.error.find(" is down since ") != std::string::npos);
        EXPECT_FALSE(result.printed);
        EXPECT_EQ(result.error, "connect: timed out");
        EXPECT_EQ(printer.probeWait(), kInterval * (1 << relapse));
        waitForProbes(state, relapse + 1);
    }

    // A label that prints ends the relapses.
    {
        const std::lock_guard lock(state.mutex);
        state.prints = true;
    }
    PrintResult result;
    do {
        result = printer.printBoardLabel("^XA^XZ");
    } while (!result.printed);
    EXPECT_EQ(printer.probeWait(), kInterval);
}

} // namespace
