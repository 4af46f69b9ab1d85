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
    allocation      TEXT,
    work_order      TEXT,
    software        TEXT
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
    image_sha256 TEXT,
    software     TEXT,
    PRIMARY KEY (serial, seq)
);
CREATE INDEX events_by_time ON events (event_time);
{outbox})sql";

// Version 3's tables, for a new ledger and for the upgrade: the boards'
// fields, found by name and value; the outbox, one row per event for the
// MES, in the order of its key, and its pending rows found in that order;
// by board, its rows not yet sent (pending or rejected), which hold back
// their board's later events: a claim looks them up for every event it
// takes, so that it never reads the whole outbox.
constexpr std::string_view kOutboxSchema = R"sql(
CREATE TABLE fields (
    serial TEXT NOT NULL REFERENCES boards (serial),
    name   TEXT NOT NULL,
    value  TEXT NOT NULL,
    PRIMARY KEY (serial, name)
);
CREATE INDEX fields_by_value ON fields (name, value);
CREATE TABLE outbox (
    id              {order},
    event_id        TEXT    NOT NULL,
    serial          TEXT    NOT NULL,
    seq             INTEGER NOT NULL,
    state           TEXT    NOT NULL DEFAULT 'pending'
                    CHECK (state IN ('pending', 'delivered', 'rejected')),
    tries           INTEGER NOT NULL DEFAULT 0,
    failures        INTEGER NOT NULL DEFAULT 0,
    next_try        TEXT,
    tried_at        TEXT,
    last_error      TEXT,
    failed_at       TEXT,
    lease_until     TEXT,
    claimed_by      TEXT,
    delivered_at    TEXT,
    rejected_status INTEGER,
    rejected_answer TEXT,
    FOREIGN KEY (serial, seq) REFERENCES events (serial, seq)
);
CREATE UNIQUE INDEX outbox_by_event ON outbox (event_id);
CREATE INDEX outbox_pending ON outbox (id) WHERE state = 'pending';
CREATE INDEX outbox_unsent_by_board ON outbox (serial, seq) WHERE state IN ('pending', 'rejected');
)sql";

// From version 1: the allocation's id, and the events found by time.
constexpr std::string_view kUpgradeFrom1 = R"sql(
ALTER TABLE boards ADD COLUMN allocation TEXT;
CREATE UNIQUE INDEX boards_by_allocation ON boards (allocation);
CREATE INDEX events_by_time ON events (event_time);
UPDATE ledger SET schema_version = 2 WHERE id = 1;
)sql";

// From version 2: the traceability and the outbox. The events recorded
// before get no outbox row: a ledger brought up to version 3 does not send
// its history.
constexpr std::string_view kUpgradeFrom2 = R"sql(
ALTER TABLE boards ADD COLUMN work_order TEXT;
ALTER TABLE boards ADD COLUMN software TEXT;
ALTER TABLE events ADD COLUMN image_sha256 TEXT;
ALTER TABLE events ADD COLUMN software TEXT;
{outbox}UPDATE ledger SET schema_version = 3 WHERE id = 1;
)sql";

void replaceOnce(std::string& text, std::string_view placeholder, std::string_view with)
{
    text.replace(text.find(placeholder), placeholder.size(), with);
}

std::string outboxSchema(const SchemaTypes& types)
{
    std::string schema(kOutboxSchema);
    replaceOnce(schema, "{order}", types.orderKey);
    return schema.substr(1);
}

} // namespace

std::string ledgerSchema(const SchemaTypes& types)
{
    std::string schema(kSchema);
    replaceOnce(schema, "{bytes}", types.bytes);
    replaceOnce(schema, "{outbox}", outboxSchema(types));
    return schema;
}

std::string schemaUpgrade(std::int64_t from, const SchemaTypes& types)
{
    std::string upgrade;
    if (from <= 1)
        upgrade += kUpgradeFrom1;
    if (from <= 2) {
        std::string to3(kUpgradeFrom2);
        replaceOnce(to3, "{outbox}", outboxSchema(types));
        upgrade += to3;
    }
    return upgrade;
}

std::string boardsQuery(const BoardQuery& query, bool withBody)
{
    std::string sql = "SELECT " + std::string(kBoardColumns);
    sql +=
        withBody ? ", body FROM boards JOIN templates ON sha256 = template_sha256" : " FROM boards";
    int parameter = 0;
    std::string where;
    // The number appended to its '?' (GCC 12 at -O2 takes "?" + a
    // temporary for an overlapping copy, -Wrestrict).
    const auto next = [&] {
        std::string placeholder = "?";
        placeholder += std::to_string(++parameter);
        return placeholder;
    };
    if (!query.serial.empty())
        where = "serial = " + next();
    else if (query.state)
        where = "state = " + next();
    // The fields' index by name and value finds each one's boards.
    for (std::size_t i = 0; i < query.fields.size(); ++i) {
        if (!where.empty())
            where += " AND ";
        const std::string name = next();
        where += "serial IN (SELECT serial FROM fields WHERE name = " + name +
                 " AND value = " + next() + ")";
    }
    if (!where.empty())
        sql += " WHERE " + where;
    return sql + " ORDER BY counter";
}

std::vector<std::string> boardsQueryValues(const BoardQuery& query)
{
    std::vector<std::string> values;
    if (!query.serial.empty())
        values.push_back(query.serial);
    else if (query.state)
        values.push_back(stateName(*query.state));
    for (const BoardField& field : query.fields) {
        values.push_back(field.name);
        values.push_back(field.value);
    }
    return values;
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

std::string fieldRowsQuery(bool oneBoard)
{
    return std::string("SELECT serial, name, value FROM fields") +
           (oneBoard ? " WHERE serial = ?1" : "") + " ORDER BY serial, name";
}

namespace {

// A time the caller gave (?N), or clock's now when it gave none.
std::string givenOrNow(std::string_view given, const SqlClock& clock)
{
    return "COALESCE(NULLIF(" + std::string(given) + ", ''), " + std::string(clock.now) + ")";
}

// A time the caller gave, or seconds (a parameter) from clock's now.
std::string givenOrLater(std::string_view given, std::string_view seconds, const SqlClock& clock)
{
    std::string later(clock.later);
    replaceOnce(later, "{seconds}", "CAST(" + std::string(seconds) + " AS BIGINT)");
    return "COALESCE(NULLIF(" + std::string(given) + ", ''), " + later + ")";
}

} // namespace

std::string leaseOutboxQuery(bool skipLocked, const SqlClock& clock)
{
    // A board's events go out in the order they happened: one waits while
    // an earlier one of its board is pending (leased or not) or rejected,
    // until someone has fixed the cause and sent that one again. No try is
    // counted here: a claimed event may be left untried (a deadline, a
    // stop), and counts one only at its mark. tried_at is the claim's
    // time, the start of the try it leads to, which a failure's mark
    // keeps; a later claim sets it again before any mark.
    const std::string now = givenOrNow("?3", clock);
    return "UPDATE outbox SET claimed_by = ?1, lease_until = " + givenOrLater("?2", "?6", clock) +
           ", tried_at = " + now +
           " WHERE id IN (SELECT o.id FROM outbox o WHERE o.state = 'pending' "
           "AND (o.next_try IS NULL OR o.next_try <= " +
           now + ") AND (o.lease_until IS NULL OR o.lease_until <= " + now +
           ") AND (?5 = '' OR o.serial = ?5) "
           "AND NOT EXISTS (SELECT 1 FROM outbox p WHERE p.state IN ('pending', 'rejected') "
           "AND p.serial = o.serial AND p.seq < o.seq) ORDER BY o.id LIMIT ?4" +
           (skipLocked ? " FOR UPDATE SKIP LOCKED" : "") + ") RETURNING id";
}

std::string markTryAgainQuery(const SqlClock& clock)
{
    return "UPDATE outbox SET tries = tries + 1, failures = failures + 1, last_error = ?2, "
           "next_try = " +
           givenOrLater("?3", "?4", clock) +
           ", failed_at = tried_at, lease_until = NULL, claimed_by = NULL "
           "WHERE event_id = ?1 AND state = 'pending' AND (?5 = '' OR claimed_by = ?5) "
           "RETURNING event_id";
}

std::string outboxEventsQuery(std::string_view inOrders)
{
    return "SELECT o.id, o.event_id, o.tries, b.serial, b.variant, b.template_name, "
           "b.work_order, b.template_sha256, e.event_time, e.station, e.event, e.detail, "
           "e.image_sha256, e.software FROM outbox o "
           "JOIN events e ON e.serial = o.serial AND e.seq = o.seq "
           "JOIN boards b ON b.serial = o.serial WHERE " +
           std::string(inOrders) + " ORDER BY o.id";
}

std::string outboxMacsQuery(std::string_view inOrders)
{
    return "SELECT serial, mac FROM macs WHERE serial IN (SELECT o.serial FROM outbox o WHERE " +
           std::string(inOrders) + ") ORDER BY serial, idx";
}

std::string outboxFieldsQuery(std::string_view inOrders)
{
    return "SELECT serial, name, value FROM fields WHERE serial IN (SELECT o.serial FROM outbox o "
           "WHERE " +
           std::string(inOrders) + ") ORDER BY serial, name";
}
