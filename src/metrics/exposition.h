// The board's identity for Prometheus' node exporter: the text its textfile
// collector reads, in the exposition format (one "# HELP" and one "# TYPE"
// line per metric, then its samples).
#pragma once

#include "error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What idplate's document says about the board, as label values.
struct BoardIdentity {
    std::string serial;          // the serial number, escapes decoded
    std::string variant;         // "DU-KO" or "WI-ZU"
    std::string hwRevision;      // "<major>.<minor>"
    std::string manufactureDate; // the date as the document writes it
    // mac0 to mac3, as many as the variant has: ("mac1", "02:1a:...").
    std::vector<std::pair<std::string, std::string>> macs;
};

// Reads a document of idplate's (the same strict reading idplate-macs does).
Result<BoardIdentity> readIdentity(std::string_view document);

// The metrics of one publication: idplate_read_success, 1 when idplate's
// status was 0; and idplate_board_info for the board, when there is one.
std::string metricsText(int status, const std::optional<BoardIdentity>& board);
