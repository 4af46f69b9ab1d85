// What list and pools print: the ledger's boards as CSV or as JSON lines,
// and the pools with the serial counter as text.
#pragma once

#include "ledger/types.h"

#include <string>

// The CSV header line and one board's line (RFC 4180: a field holding a
// comma, a quote or a line break is quoted, quotes doubled), each with its
// line feed. A field that starts with '=', '+', '-', '@', a tab or a
// carriage return gets a leading apostrophe, so that a spreadsheet shows
// it as text instead of running it as a formula.
std::string boardsCSVHeader();
std::string boardCSVLine(const BoardEntry& board);

// One board as one JSON document on one line, line feed included.
std::string boardJSONLine(const BoardEntry& board);

// The outbox command's CSV header line and one row's line, formula-safe as
// a board's are; one row as one JSON document on one line. Each with its
// line feed.
std::string outboxCSVHeader();
std::string outboxCSVLine(const OutboxRow& row);
std::string outboxJSONLine(const OutboxRow& row);

// The document an event of the outbox is sent as: one JSON object on one
// line, without a line feed (docs/factory.md shows one).
std::string eventDocument(const OutboxFacts& event);

// The serial counter's line, then one line per pool.
std::string poolsText(const LedgerSummary& summary);
