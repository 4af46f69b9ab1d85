// The ledger's part of programming a board, measured: several station
// processes at once, each programming boards into image files the way
// idplate-factory program does (open the ledger, allocate, build, write,
// read back, record), timing the ledger's steps. Prints one line:
//
//   stations boards seconds boards/s open_p99_ms ledger_p50_ms ledger_p99_ms ledger_max_ms
//
// where "ledger" is allocation plus recording of one board.
//
// Usage: factory-bench LEDGER TEMPLATE DIR STATIONS BOARDS_PER_STATION
#include "fileio.h"
#include "ledger.h"
#include "station.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// One station: its boards one after the other; every duration in
// microseconds goes to out as "open ledger\n" pairs.
int station(const std::string& location, const BoardTemplate& board, const std::string& dir, int id,
            int boards, FILE* out)
{
    for (int b = 0; b < boards; ++b) {
        const auto t0 = Clock::now();
        auto ledger = openLedger(location, {});
        if (!ledger) {
            std::fprintf(stderr, "%s\n", ledger.error().message().c_str());
            return 1;
        }
        const auto t1 = Clock::now();
        auto allocation = ledger.value()->allocate(
            {board.variant, macsPerBoard(board.variant), "bench" + std::to_string(id), utcNow(),
             "01.02.2024", board.name, board.text, board.sha256});
        const auto t2 = Clock::now();
        if (!allocation) {
            std::fprintf(stderr, "%s\n", allocation.error().message().c_str());
            return 1;
        }
        const Identity identity{allocation.value().serial, "01.02.2024", allocation.value().macs};
        auto image = buildBoardImage(board, identity, {});
        const std::string target =
            dir + "/" + std::to_string(id) + "-" + std::to_string(b) + ".bin";
        auto back = writeAndVerify(target, image.value(), identity);
        if (!back) {
            std::fprintf(stderr, "%s\n", back.error().message().c_str());
            return 1;
        }
        Outcome outcome;
        outcome.serial = identity.serial;
        outcome.station = "bench" + std::to_string(id);
        outcome.time = utcNow();
        outcome.commonCRC = back.value().commonCRC;
        outcome.deviceCRC = back.value().deviceCRC;
        outcome.sha256 =
            sha256Hex({reinterpret_cast<const char*>(image.value().data()), image.value().size()});
        const auto t3 = Clock::now();
        if (auto err = ledger.value()->record(outcome)) {
            std::fprintf(stderr, "%s\n", err->message().c_str());
            return 1;
        }
        const auto t4 = Clock::now();
        std::fprintf(out, "%.3f %.3f\n", millis(t1 - t0), millis(t2 - t1) + millis(t4 - t3));
    }
    return 0;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: factory-bench LEDGER TEMPLATE DIR STATIONS BOARDS_PER_STATION\n");
        return 2;
    }
    const std::string location = argv[1], dir = argv[3];
    const int stations = std::atoi(argv[4]), boards = std::atoi(argv[5]);
    auto text = File::openRead(argv[2]);
    if (!text)
        return 2;
    const std::string templ = text.value().readAtMost(1 << 20).value();
    auto board = loadTemplate(argv[2], templ, "01.02.2024", {});
    if (!board) {
        std::fprintf(stderr, "%s\n", board.error().message().c_str());
        return 2;
    }

    const std::string samples = dir + "/samples";
    std::vector<pid_t> children;
    const auto start = Clock::now();
    for (int s = 0; s < stations; ++s) {
        const pid_t pid = fork();
        if (pid == 0) {
            FILE* out = std::fopen((samples + std::to_string(s)).c_str(), "w");
            const int status = station(location, board.value(), dir, s, boards, out);
            std::fclose(out);
            std::_Exit(status);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    const double seconds = millis(Clock::now() - start) / 1000;
    if (failed)
        return 1;

    std::vector<double> opens, ledger;
    for (int s = 0; s < stations; ++s) {
        FILE* in = std::fopen((samples + std::to_string(s)).c_str(), "r");
        double open = 0, part = 0;
        while (in && std::fscanf(in, "%lf %lf", &open, &part) == 2) {
            opens.push_back(open);
            ledger.push_back(part);
        }
        if (in)
            std::fclose(in);
    }
    const double total = stations * boards;
    std::printf("%d %d %.2f %.0f %.2f %.2f %.2f %.2f\n", stations, stations * boards, seconds,
                total / seconds, percentile(opens, 0.99), percentile(ledger, 0.5),
                percentile(ledger, 0.99), percentile(ledger, 1.0));
    return 0;
}
