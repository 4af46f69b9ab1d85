// What the two ledger backends share beyond the interface: the tables (one
// schema for both, but for the type of a template's bytes), every statement
// both run, the queries that read boards back, and the boards made from
// their rows. A backend runs the SQL its own way; a row is anything with
// text(column) and number(column), as each backend's row reader has them.
//
// The statements number their parameters ?1, ?2, ... as SQLite reads them
// (which takes ?N by its number, where it would number $N by the order
// they first appear in); the PostgreSQL backend gives them to its server as
// $1, $2, ... (postgres/postgres_ledger.cpp).
#pragma once

#include "ledger/backend.h"
#include "ledger/types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The schema, version kSchemaVersion. bytesType: SQLite's "BLOB",
// PostgreSQL's "BYTEA" (a template need not be text).
std::string ledgerSchema(std::string_view bytesType);

// The statements that bring a ledger of schema version from (1 or more,
// below kSchemaVersion) up to kSchemaVersion, the version itself included.
std::string schemaUpgrade(std::int64_t from);

// The ledger's one row, its schema version and serial counter.
inline constexpr char kSelectSchemaVersion[] = "SELECT schema_version FROM ledger WHERE id = 1";
inline constexpr char kSelectLedger[] =
    "SELECT serial_pattern, next_counter FROM ledger WHERE id = 1";
// init's: ?1 the schema version, ?2 the serial pattern, ?3 the first
// counter, ?4 the time.
inline constexpr char kInsertLedger[] =
    "INSERT INTO ledger (id, schema_version, serial_pattern, next_counter, created) "
    "VALUES (1, ?1, ?2, ?3, ?4)";

// The pools by their first address; a new one (?1 its first address, ?2
// its last, ?3 the time), nothing given from it yet.
inline constexpr char kSelectPools[] =
    "SELECT first_mac, last_mac, next_mac FROM pools ORDER BY first_mac";
inline constexpr char kInsertPool[] =
    "INSERT INTO pools (first_mac, last_mac, next_mac, added) VALUES (?1, ?2, ?1, ?3)";

// The board allocated as ?1, an allocation's id.
inline constexpr char kSelectAllocation[] = "SELECT serial FROM boards WHERE allocation = ?1";
// The state of board ?1.
inline constexpr char kSelectState[] = "SELECT state FROM boards WHERE serial = ?1";

// The columns of boards that boardFromRow reads, in its order.
inline constexpr std::string_view kBoardColumns =
    "serial, counter, variant, state, station, allocated, updated, board_date, template_name, "
    "common_crc, device_crc, image_sha256";

// The boards query asks for, by counter, each row kBoardColumns and, with
// withBody, the template's bytes after them; ?1 is boardsQueryValue when
// there is one.
std::string boardsQuery(const BoardQuery& query, bool withBody);
// The serial number or the state's name query asks for; none for every
// board.
std::optional<std::string> boardsQueryValue(const BoardQuery& query);

// The addresses and the history of boards, each row led by its board's
// serial number, in order: of every board, or of board ?1 (oneBoard).
std::string macRowsQuery(bool oneBoard);
std::string eventRowsQuery(bool oneBoard);

// Each station's programmed and failed events since ?3, counted since ?1
// (an hour ago) and ?2 (the day's start), with the time of its last one,
// one row per station. The events' index by time bounds the reading to the
// window.
std::string stationActivityQuery();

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
