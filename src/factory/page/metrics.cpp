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
    return std::string(text, end);
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

} // namespace

void LedgerTimeHistogram::observe(std::chrono::microseconds time)
{
    const double seconds = static_cast<double>(time.count()) / 1e6;
    std::size_t bucket = 0;
    while (bucket < kBounds.size() && seconds > kBounds[bucket])
        ++bucket;
    ++counts_[bucket];
    sum_ += time;
}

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
    for (const BoardResult result :
         {BoardResult::Programmed, BoardResult::Failed, BoardResult::Refused})
        out += "idplate_station_boards_total{outcome=" + metricLabelValue(resultName(result)) +
               "} " + std::to_string(metrics.boards[static_cast<std::size_t>(result)]) + "\n";

    family(out, "idplate_station_ledger_seconds", "histogram",
           "The ledger's part of each board this station programmed or failed: allocation and "
           "recording.");
    const auto cumulative = metrics.ledgerTime.cumulative();
    for (std::size_t i = 0; i < cumulative.size(); ++i) {
        const std::string bound = i < LedgerTimeHistogram::kBounds.size()
                                      ? number(LedgerTimeHistogram::kBounds[i])
                                      : "+Inf";
        out += "idplate_station_ledger_seconds_bucket{le=" + metricLabelValue(bound) + "} " +
               std::to_string(cumulative[i]) + "\n";
    }
    out += "idplate_station_ledger_seconds_sum " + number(metrics.ledgerTime.sumSeconds()) + "\n";
    out += "idplate_station_ledger_seconds_count " + std::to_string(cumulative.back()) + "\n";

    family(out, "idplate_station_last_board_timestamp_seconds", "gauge",
           "When this station finished its last board, in seconds since the epoch.");
    if (metrics.lastBoard)
        out += "idplate_station_last_board_timestamp_seconds " + number(*metrics.lastBoard) + "\n";

    if (!metrics.ledger)
        return out;
    family(out, "idplate_ledger_free_mac_addresses", "gauge",
           "MAC addresses the ledger can still give, in each pool.");
    for (const Pool& pool : metrics.ledger->pools)
        out += "idplate_ledger_free_mac_addresses{pool=" + metricLabelValue(rangeText(pool.range)) +
               "} " + std::to_string(pool.free()) + "\n";
    family(out, "idplate_ledger_free_serial_numbers", "gauge",
           "Serial numbers the ledger can still give.");
    out += "idplate_ledger_free_serial_numbers " +
           std::to_string(metrics.ledger->pattern.freeFrom(metrics.ledger->nextCounter)) + "\n";
    return out;
}
