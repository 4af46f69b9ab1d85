// The station's loop in this process, on an SQLite ledger and lines from a
// pipe: what it tells beside each board's line. Its hook for what a
// recorded board wakes (the sender of its events) is called once per
// board it ran, after the board's record, which the ledger already holds;
// never for a line it refused before any board.
#include "board/board.h"
#include "board/image.h"
#include "board_json.h"
#include "fileio.h"
#include "ledger/ledger.h"
#include "ledgers.h"
#include "station/input.h"
#include "station/loop.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// Standard output sent to a file while it lives: the loop prints each
// board's line there.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path)
            : saved_(::dup(STDOUT_FILENO)),
              file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
    {
        ::dup2(file_, STDOUT_FILENO);
    }
    ~StdoutToFile()
    {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int saved_;
    int file_;
};

TEST(StationLoop, TellsEachRecordedBoardAfterItsRecord)
{
    TempDir dir;
    const std::string location = dir.path() + "/ledger.db";
    const RunResult init = runFactory({"init", "-ledger", location, "-serial", "SN-####",
                                       "-mac-pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"});
    ASSERT_EQ(init.status, 0) << init.err;
    auto ledger = openLedger(location, {});
    ASSERT_TRUE(ledger) << ledger.error().message();
    // What the hook sees, on a connection of its own as a station's sender
    // has: the events the outbox holds by then.
    auto reader = openLedger(location, {});
    ASSERT_TRUE(reader) << reader.error().message();

    const std::string templatePath = dir.write("duko.json", BoardJSON::duKo().text());
    auto board =
        loadTemplate(templatePath, BoardJSON::duKo().text(), "01.02.2024", {.chipSize = 0});
    ASSERT_TRUE(board) << board.error().message();
    StationSetup setup;
    setup.station = "line-1";
    setup.date = "01.02.2024";
    setup.keep.push_back({"the ledger", location});

    // Two boards, a line refused before any board, a third board.
    int lines[2];
    ASSERT_EQ(::pipe2(lines, O_CLOEXEC), 0);
    const std::string input =
        dir.path() + "/a.bin\n" + dir.path() + "/b.bin\n{\n" + dir.path() + "/c.bin\n";
    ASSERT_EQ(::write(lines[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(lines[1]);
    auto targets = TargetLines::open(lines[0]);
    ASSERT_TRUE(targets) << targets.error().message();

    std::vector<std::size_t> outboxAtEachCall;
    Result<bool> finished = false;
    {
        const StdoutToFile out(dir.path() + "/out");
        finished = runStation({.ledger = *ledger.value(),
                               .board = board.value(),
                               .setup = setup,
                               .input = targets.value(),
                               .boardRecorded = [&] {
                                   auto rows = reader.value()->outboxRows();
                                   outboxAtEachCall.push_back(rows ? rows.value().size() : 0);
                               }});
    }
    ::close(lines[0]);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_FALSE(finished.value()); // the refused line
    EXPECT_EQ(outboxAtEachCall, (std::vector<std::size_t>{1, 2, 3}));
    const std::string out = readFile(dir.path() + "/out");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

} // namespace
