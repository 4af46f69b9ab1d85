// The station's metrics for Prometheus, in its text exposition format:
// the boards it ran since it started, by outcome; the free addresses of
// each pool and the free serial numbers, and the ledger's outbox (what
// waits for the MES, what went out or was refused, the failed tries), as
// its page last read them from the ledger; the ledger's part of a board,
// as a histogram; the time of its last board.
#pragma once

#include "board/board.h"
#include "ledger/ledger.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The ledger's part of the boards (allocation and recording), counted
// into buckets whose bounds suit a ledger part of a millisecond on SQLite
// and of tens of milliseconds on PostgreSQL, up to the lock timeout.
class LedgerTimeHistogram {
public:
    static constexpr std::array<double, 14> kBounds = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    void observe(std::chrono::microseconds time);
    // The boards at or under each bound, then all of them (+Inf).
    std::array<std::uint64_t, kBounds.size() + 1> cumulative() const;
    double sumSeconds() const { return static_cast<double>(sum_.count()) / 1e6; }

private:
    std::array<std::uint64_t, kBounds.size() + 1> counts_{};
    // Summed exactly, and turned into seconds once.
    std::chrono::microseconds sum_{0};
};

struct StationMetrics {
    std::array<std::uint64_t, kBoardResults> boards{}; // by BoardResult
    LedgerTimeHistogram ledgerTime;                    // of the boards programmed or failed
    std::optional<double> lastBoard;                   // Unix time, once there is a board
    // The pools and the counter, and the outbox, as last read; none before
    // the first read.
    std::optional<LedgerSummary> ledger;
    std::optional<OutboxSummary> outbox;
};

// The exposition text, each metric with its HELP and TYPE lines.
std::string metricsText(const StationMetrics& metrics);
