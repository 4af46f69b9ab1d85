// What the two ledger backends share beyond the interface: the tables (one
// schema for both, but for the type of a template's bytes), the queries
// that read boards back, and the boards made from their rows. A backend
// runs the SQL its own way; a row is anything with text(column) and
// number(column), as each backend's row reader has them.
#pragma once

#include "ledger/types.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The schema, version kSchemaVersion. bytesType: SQLite's "BLOB",
// PostgreSQL's "BYTEA" (a template need not be text).
std::string ledgerSchema(std::string_view bytesType);

// The statements that bring a ledger of schema version from (1 or more,
// below kSchemaVersion) up to kSchemaVersion, the version itself included.
std::string schemaUpgrade(std::int64_t from);

// The columns of boards that boardFromRow reads, in its order.
inline constexpr std::string_view kBoardColumns =
    "serial, counter, variant, state, station, allocated, updated, board_date, template_name, "
    "common_crc, device_crc, image_sha256";

// The addresses and the history of boards, each row led by its board's
// serial number, in order; where is "" or " WHERE serial = " and the
// backend's placeholder.
std::string macRowsQuery(std::string_view where);
std::string eventRowsQuery(std::string_view where);

// Each station's programmed and failed events since the third parameter,
// counted since the first (an hour ago) and the second (the day's start),
// with the time of its last one, one row per station; the parameters are the
// backend's placeholders. The events' index by time bounds the reading to
// the window.
std::string stationActivityQuery(std::string_view hourAgo, std::string_view dayStart,
                                 std::string_view since);

// A station's activity from a row of stationActivityQuery.
template <typename Row>
StationActivity activityFromRow(const Row& row)
{
    return {row.text(0), row.number(1), row.number(2), row.number(3), row.number(4), row.text(5)};
}

// A board from a row of kBoardColumns.
template <typename Row>
BoardEntry boardFromRow(const Row& row)
{
    BoardEntry board;
    board.serial = row.text(0);
    board.counter = row.number(1);
    board.variant = row.text(2);
    board.state = parseState(row.text(3)).value_or(BoardState::Allocated);
    board.station = row.text(4);
    board.allocated = row.text(5);
    board.updated = row.text(6);
    board.date = row.text(7);
    board.templateName = row.text(8);
    board.commonCRC = row.text(9);
    board.deviceCRC = row.text(10);
    board.sha256 = row.text(11);
    return board;
}

// Gives the rows of macRowsQuery and eventRowsQuery to the boards they
// belong to; rows of other boards are left out.
class BoardDetails {
public:
    explicit BoardDetails(std::vector<BoardEntry>& boards)
    {
        for (BoardEntry& board : boards)
            bySerial_.emplace(board.serial, &board);
    }

    template <typename Row>
    void addMac(const Row& row)
    {
        if (BoardEntry* board = find(row.text(0)))
            board->macs.push_back(row.number(1));
    }

    template <typename Row>
    void addEvent(const Row& row)
    {
        if (BoardEntry* board = find(row.text(0)))
            board->history.push_back({row.text(1), row.text(2),
                                      parseEvent(row.text(3)).value_or(EventKind::Allocated),
                                      row.text(4)});
    }

private:
    BoardEntry* find(const std::string& serial) const
    {
        const auto it = bySerial_.find(serial);
        return it == bySerial_.end() ? nullptr : it->second;
    }

    std::map<std::string, BoardEntry*> bySerial_;
};
