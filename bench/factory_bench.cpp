// The factory station's figures and the machine's own ceilings, measured
// for bench/factory.sh. Each mode forks STATIONS processes that work at
// once, each on a ledger connection of its own kept for all its boards,
// and prints one line:
//
//   stations boards seconds boards/s p50_ms p99_ms max_ms
//
// where the percentiles are of the ledger's part of one board: allocation
// (synced) plus recording.
//
//   factory-bench station LEDGER TEMPLATE DIR STATIONS BOARDS_PER_STATION
//       what idplate-factory station does, board after board: the station's
//       own run of a board (programBoard) into image files in DIR.
//   factory-bench ledger LEDGER STATIONS BOARDS_PER_STATION
//       the ledger's SQL for a board and nothing else: the allocation's
//       transaction, synced, and the recording's. The ceiling of a station.
//   factory-bench sync DIR SECONDS
//       the disk's own ceiling: 4 KiB written and fdatasync'd in a loop, in a
//       file in DIR; prints syncs/s.
#include "board/board.h"
#include "clock.h"
#include "fileio.h"
#include "ledger/ledger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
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

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

// One station's boards: work(station, board) returns the ledger's part of
// the board in milliseconds, or a negative value when it failed.
using Work = std::function<double(int station, int board)>;

// Runs stations processes of boards each at once and prints the line.
int runStations(const std::string& scratch, int stations, int boards,
                const std::function<Work(int station)>& start)
{
    std::vector<pid_t> children;
    const auto begin = Clock::now();
    for (int s = 0; s < stations; ++s) {
        const pid_t pid = fork();
        if (pid == 0) {
            FILE* out = std::fopen((scratch + std::to_string(s)).c_str(), "w");
            const Work work = start(s);
            int status = work ? 0 : 1;
            for (int b = 0; work && b < boards && status == 0; ++b) {
                const double part = work(s, b);
                if (part < 0)
                    status = 1;
                else
                    std::fprintf(out, "%.3f\n", part);
            }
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
    const double seconds = millis(Clock::now() - begin) / 1000;
    if (failed)
        return 1;
    std::vector<double> parts;
    for (int s = 0; s < stations; ++s) {
        FILE* in = std::fopen((scratch + std::to_string(s)).c_str(), "r");
        double part = 0;
        while (in && std::fscanf(in, "%lf", &part) == 1)
            parts.push_back(part);
        if (in)
            std::fclose(in);
    }
    const double total = static_cast<double>(stations) * boards;
    std::printf("%d %d %.2f %.0f %.2f %.2f %.2f\n", stations, stations * boards, seconds,
                total / seconds, percentile(parts, 0.5), percentile(parts, 0.99),
                percentile(parts, 1.0));
    return 0;
}

std::unique_ptr<Ledger> open(const std::string& location)
{
    LedgerOptions options;
    options.lockTimeout = std::chrono::seconds(60);
    auto ledger = openLedger(location, options);
    if (!ledger) {
        std::fprintf(stderr, "%s\n", ledger.error().message().c_str());
        return nullptr;
    }
    return std::move(ledger).value();
}

int stationMode(const std::string& location, const std::string& templatePath,
                const std::string& dir, int stations, int boards)
{
    auto text = readSmallFile(templatePath, 1 << 20);
    if (!text)
        return 2;
    auto board = loadTemplate(templatePath, text.value(), "01.02.2024", {});
    if (!board) {
        std::fprintf(stderr, "%s\n", board.error().message().c_str());
        return 2;
    }
    return runStations(dir + "/samples", stations, boards, [&](int s) -> Work {
        std::shared_ptr<Ledger> ledger = open(location);
        if (!ledger)
            return nullptr;
        StationSetup setup;
        setup.station = "bench" + std::to_string(s);
        setup.date = "01.02.2024";
        setup.mustExist = true;
        return [ledger, setup, &board, &dir](int station, int b) {
            const std::string target =
                dir + "/" + std::to_string(station) + "-" + std::to_string(b) + ".bin";
            // An empty image file: in station mode a target must exist.
            if (Descriptor(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)).get() < 0)
                return -1.0;
            const BoardOutcome outcome = programBoard(*ledger, board.value(), setup, target);
            if (outcome.result != BoardResult::Programmed || outcome.error) {
                std::fprintf(stderr, "%s\n", outcome.error ? outcome.error->message().c_str() : "");
                return -1.0;
            }
            return static_cast<double>(outcome.ledgerTime.count()) / 1000;
        };
    });
}

int ledgerMode(const std::string& location, const std::string& scratch, int stations, int boards)
{
    return runStations(scratch, stations, boards, [&](int s) -> Work {
        std::shared_ptr<Ledger> ledger = open(location);
        if (!ledger)
            return nullptr;
        const std::string station = "bench" + std::to_string(s);
        return [ledger, station](int, int) {
            const auto t0 = Clock::now();
            auto allocation = ledger->allocate({"DU-KO", 2, station, utcNow(), "01.02.2024",
                                                "bench.json", "{}", std::string(64, 'a')});
            if (!allocation) {
                std::fprintf(stderr, "%s\n", allocation.error().message().c_str());
                return -1.0;
            }
            Outcome outcome;
            outcome.serial = allocation.value().serial;
            outcome.station = station;
            outcome.time = utcNow();
            outcome.commonCRC = "0x01234567";
            outcome.deviceCRC = "0x89abcdef";
            outcome.sha256 = std::string(64, 'b');
            if (auto err = ledger->record(outcome)) {
                std::fprintf(stderr, "%s\n", err->message().c_str());
                return -1.0;
            }
            return millis(Clock::now() - t0);
        };
    });
}

int syncMode(const std::string& dir, int seconds)
{
    const std::string path = dir + "/sync-rate";
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (file.get() < 0)
        return 2;
    const std::string block(4096, 'x');
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    long syncs = 0;
    const auto begin = Clock::now();
    while (Clock::now() < end) {
        if (writeAll(file.get(), block) != 0 || ::fdatasync(file.get()) != 0)
            return 1;
        ++syncs;
    }
    ::unlink(path.c_str());
    std::printf("%.0f\n", static_cast<double>(syncs) / (millis(Clock::now() - begin) / 1000));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "station")
        return stationMode(args[1], args[2], args[3], std::atoi(args[4].c_str()),
                           std::atoi(args[5].c_str()));
    if (args.size() == 5 && args[0] == "ledger")
        return ledgerMode(args[1], args[2] + "/samples", std::atoi(args[3].c_str()),
                          std::atoi(args[4].c_str()));
    if (args.size() == 3 && args[0] == "sync")
        return syncMode(args[1], std::atoi(args[2].c_str()));
    std::fprintf(stderr,
                 "usage: factory-bench station LEDGER TEMPLATE DIR STATIONS BOARDS\n"
                 "       factory-bench ledger LEDGER DIR STATIONS BOARDS\n"
                 "       factory-bench sync DIR SECONDS\n");
    return 2;
}
