/*
 * Turns the station's figures into Prometheus text and sorts each board's ledger time into a
 * histogram. The text is built by appending to one string, a family's HELP and TYPE lines first
 * and its samples after them. Times are counted one bucket each as boards finish, and summed into
 * running totals when the text is asked for. Nothing here locks: the page records boards and
 * renders the text under its own mutex.
 */
#include "page/metrics.h"

#include "text.h"

#include <charconv>

namespace {

// The shortest text that reads back as value, without an exponent, as
// Prometheus' own clients write bucket bounds ("0.0005", not "5e-04" or
// "0.00050000000000000001").
std::string number(double value)
{
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    // to_chars writes no terminating null, so the string is cut at the end it returned.
    return std::string(text, end);
}

// Call once for each family, before its samples. The help text goes out unescaped, so it must hold
// no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A family of one sample, without labels.
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value)
{
    family(out, name, type, help);
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// The outbox's figures are the ledger's, counted over every station and
// sender of a floor, not this station's: every station of a floor shows
// the same. Delivered events and failed tries only ever grow in a ledger
// (no row goes back to pending, none is deleted), which makes them
// counters; the rejected ones fall again when they are sent again.
void outboxMetrics(std::string& out, const OutboxSummary& outbox)
{
    single(out, "idplate_ledger_outbox_pending_events", "gauge",
           "Events in the ledger's outbox waiting to be delivered to the MES, of every station "
           "of the ledger.",
           outbox.pending);
    single(out, "idplate_ledger_outbox_oldest_pending_age_seconds", "gauge",
           "How long the oldest event waiting in the ledger's outbox has waited since it was "
           "recorded; 0 while none waits.",
           static_cast<std::uint64_t>(
               outbox.oldestPendingAge.value_or(std::chrono::seconds(0)).count()));
    single(out, "idplate_ledger_outbox_delivered_events_total", "counter",
           "Events of the ledger's outbox delivered to the MES, by every sender of the ledger: "
           "the ledger's count, not this station's.",
           outbox.delivered);
    single(out, "idplate_ledger_outbox_rejected_events", "gauge",
           "Events of the ledger's outbox that the MES rejected, waiting for deliver "
           "-retry-rejected: the ledger's count, which falls when they are sent again.",
           outbox.rejected);
    single(out, "idplate_ledger_outbox_failed_tries_total", "counter",
           "Tries to deliver an event of the ledger's outbox that failed or were rejected, by "
           "every sender of the ledger: the ledger's count, not this station's.",
           outbox.failedTries);
}

} // namespace

// Counts a time in the first bucket whose bound is not below it: 700 microseconds is 0.0007 s,
// which passes 0.0005 and stops at 0.001, index 1. A time equal to a bound stays in that bound's
// bucket, as "le" demands.
void LedgerTimeHistogram::observe(std::chrono::microseconds time)
{
    const double seconds = static_cast<double>(time.count()) / 1e6;
    std::size_t bucket = 0;
    // The size is tested first: a time over 10 s runs out of bounds and lands in the extra last
    // slot, which has none.
    while (bucket < kBounds.size() && seconds > kBounds[bucket])
        ++bucket;
    ++counts_[bucket];
    sum_ += time;
}

// Adds up a copy, so counts_ keeps one count per board and can go on being observed into. Counts
// of 2, 3, 0, 1 become 2, 5, 5, 6.
std::array<std::uint64_t, LedgerTimeHistogram::kBounds.size() + 1>
LedgerTimeHistogram::cumulative() const
{
    auto out = counts_;
    for (std::size_t i = 1; i < out.size(); ++i)
        out[i] += out[i - 1];
    return out;
}

std::string metricsText(const StationMetrics& metrics)
{
    std::string out;
    family(out, "idplate_station_boards_total", "counter",
           "Boards this station ran since it started, by outcome.");
    // An outcome without boards yet is written as 0, so its series exists from the first scrape.
    for (const BoardResult result :
         {BoardResult::Programmed, BoardResult::Failed, BoardResult::Refused})
        out += "idplate_station_boards_total{outcome=" + metricLabelValue(resultName(result)) +
               "} " + std::to_string(metrics.boards[static_cast<std::size_t>(result)]) + "\n";

    family(out, "idplate_station_ledger_seconds", "histogram",
           "The ledger's part of each board this station programmed or failed: allocation and "
           "recording.");
    const auto cumulative = metrics.ledgerTime.cumulative();
    for (std::size_t i = 0; i < cumulative.size(); ++i) {
        // The last index is one past the bounds and becomes the +Inf bucket.
        const std::string bound = i < LedgerTimeHistogram::kBounds.size()
                                      ? number(LedgerTimeHistogram::kBounds[i])
                                      : "+Inf";
        out += "idplate_station_ledger_seconds_bucket{le=" + metricLabelValue(bound) + "} " +
               std::to_string(cumulative[i]) + "\n";
    }
    out += "idplate_station_ledger_seconds_sum " + number(metrics.ledgerTime.sumSeconds()) + "\n";
    // Taken from the +Inf bucket, which the format requires the count to equal.
    out += "idplate_station_ledger_seconds_count " + std::to_string(cumulative.back()) + "\n";

    family(out, "idplate_station_last_board_timestamp_seconds", "gauge",
           "When this station finished its last board, in seconds since the epoch.");
    // Before the first board there is no sample, as a 0 would read as a board finished in 1970.
    if (metrics.lastBoard)
        out += "idplate_station_last_board_timestamp_seconds " + number(*metrics.lastBoard) + "\n";

    // Without a summary the outbox is left out too, even if it was read.
    if (!metrics.ledger)
        return out;
    family(out, "idplate_ledger_free_mac_addresses", "gauge",
           "MAC addresses the ledger can still give, in each pool.");
    for (const Pool& pool : metrics.ledger->pools)
        out += "idplate_ledger_free_mac_addresses{pool=" + metricLabelValue(rangeText(pool.range)) +
               "} " + std::to_string(pool.free()) + "\n";
    single(out, "idplate_ledger_free_serial_numbers", "gauge",
           "Serial numbers the ledger can still give.",
           metrics.ledger->pattern.freeFrom(metrics.ledger->nextCounter));
    // Tested apart from the summary, since the page's read fills in each on its own and one can
    // fail while the other succeeds.
    if (metrics.outbox)
        outboxMetrics(out, *metrics.outbox);
    return out;
}
