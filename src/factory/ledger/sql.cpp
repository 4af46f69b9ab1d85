#include "ledger/sql.h"

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE ledger (
    id             INTEGER PRIMARY KEY CHECK (id = 1),
    schema_version INTEGER NOT NULL,
    serial_pattern TEXT    NOT NULL,
    next_counter   BIGINT  NOT NULL,
    created        TEXT    NOT NULL
);
CREATE TABLE pools (
    first_mac BIGINT PRIMARY KEY,
    last_mac  BIGINT NOT NULL,
    next_mac  BIGINT NOT NULL,
    added     TEXT   NOT NULL,
    CHECK (first_mac <= last_mac AND next_mac >= first_mac AND next_mac <= last_mac + 1)
);
CREATE TABLE templates (
    sha256 TEXT PRIMARY KEY,
    body   {bytes} NOT NULL
);
CREATE TABLE boards (
    serial          TEXT   PRIMARY KEY,
    counter         BIGINT NOT NULL UNIQUE,
    variant         TEXT   NOT NULL,
    state           TEXT   NOT NULL
                    CHECK (state IN ('allocated', 'programmed', 'failed', 'void')),
    station         TEXT   NOT NULL,
    allocated       TEXT   NOT NULL,
    updated         TEXT   NOT NULL,
    board_date      TEXT   NOT NULL,
    pool            BIGINT NOT NULL REFERENCES pools (first_mac),
    template_name   TEXT   NOT NULL,
    template_sha256 TEXT   NOT NULL REFERENCES templates (sha256),
    common_crc      TEXT,
    device_crc      TEXT,
    image_sha256    TEXT,
    allocation      TEXT
);
CREATE UNIQUE INDEX boards_by_allocation ON boards (allocation);
CREATE TABLE macs (
    mac    BIGINT  PRIMARY KEY,
    serial TEXT    NOT NULL REFERENCES boards (serial),
    idx    INTEGER NOT NULL,
    UNIQUE (serial, idx)
);
CREATE TABLE events (
    serial     TEXT    NOT NULL REFERENCES boards (serial),
    seq        INTEGER NOT NULL,
    event_time TEXT    NOT NULL,
    station    TEXT    NOT NULL,
    event      TEXT    NOT NULL,
    detail     TEXT    NOT NULL,
    PRIMARY KEY (serial, seq)
);
CREATE INDEX events_by_time ON events (event_time);
)sql";

// From version 1: the allocation's id, and the events found by time.
constexpr std::string_view kUpgradeFrom1 = R"sql(
ALTER TABLE boards ADD COLUMN allocation TEXT;
CREATE UNIQUE INDEX boards_by_allocation ON boards (allocation);
CREATE INDEX events_by_time ON events (event_time);
UPDATE ledger SET schema_version = 2 WHERE id = 1;
)sql";

constexpr std::string_view kBytesType = "{bytes}";

} // namespace

std::string ledgerSchema(std::string_view bytesType)
{
    std::string schema(kSchema);
    schema.replace(schema.find(kBytesType), kBytesType.size(), bytesType);
    return schema;
}

std::string schemaUpgrade(std::int64_t from)
{
    return from == 1 ? std::string(kUpgradeFrom1) : std::string();
}

std::string boardsQuery(const BoardQuery& query, bool withBody)
{
    std::string sql = "SELECT " + std::string(kBoardColumns);
    sql +=
        withBody ? ", body FROM boards JOIN templates ON sha256 = template_sha256" : " FROM boards";
    if (!query.serial.empty())
        sql += " WHERE serial = ?1";
    else if (query.state)
        sql += " WHERE state = ?1";
    return sql + " ORDER BY counter";
}

std::optional<std::string> boardsQueryValue(const BoardQuery& query)
{
    if (!query.serial.empty())
        return query.serial;
    if (query.state)
        return stateName(*query.state);
    return std::nullopt;
}

std::string macRowsQuery(bool oneBoard)
{
    return std::string("SELECT serial, mac FROM macs") + (oneBoard ? " WHERE serial = ?1" : "") +
           " ORDER BY serial, idx";
}

std::string eventRowsQuery(bool oneBoard)
{
    return std::string("SELECT serial, event_time, station, event, detail FROM events") +
           (oneBoard ? " WHERE serial = ?1" : "") + " ORDER BY serial, seq";
}

std::string stationActivityQuery()
{
    const auto counted = [](std::string_view event, std::string_view from) {
        return "COUNT(*) FILTER (WHERE event = '" + std::string(event) +
               "' AND event_time >= " + std::string(from) + ")";
    };
    return "SELECT station, " + counted("programmed", "?1") + ", " + counted("failed", "?1") +
           ", " + counted("programmed", "?2") + ", " + counted("failed", "?2") +
           ", MAX(event_time) FROM events WHERE event_time >= ?3"
           " AND event IN ('programmed', 'failed') GROUP BY station";
}
