// The ledger in a PostgreSQL database, shared by every station of a floor.
//
// Every writing transaction starts by locking the row it must not share:
// allocate and add-pool the one ledger row (SELECT ... FOR UPDATE), record
// the board's row. Allocations therefore queue on one row lock and each one
// reads the counter and the pools as the previous one committed them; the
// queue moves as fast as one short transaction, which never spans a chip
// write. Waiting is bounded: lock_timeout ends a wait on a lock, and a
// transaction that meets a serialization failure or a deadlock (possible
// only if the server's settings differ from what this file expects) is run
// again after a short random pause, until the ledger's lock timeout has
// passed.
//
// Every value reaches the server as a bound parameter (PQexecParams); the
// only texts sent as SQL are the constant statements below. An allocation
// is on the server's disk before allocate returns (beginFor says how, and
// what the other transactions keep). libpq reads the URI, so the password
// file (PGPASSFILE, ~/.pgpass) and service files (service=...) work as they
// do for every libpq client.
#include "ledger_postgres.h"

#include "ledger.h"
#include "ledger_tables.h"
#include "loaded_library.h"

#include <algorithm>
#include <charconv>
#include <libpq-fe.h>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// libpq, loaded when the station first opens a PostgreSQL ledger. Linked
// at build time, it and what it needs (TLS, Kerberos, LDAP, SASL: some
// twenty libraries) were loaded and relocated by every run of the station,
// SQLite ledgers included, and took more than half of a run's time.
struct LibPQ {
    decltype(&::PQclear) PQclear;
    decltype(&::PQconnectdbParams) PQconnectdbParams;
    decltype(&::PQerrorMessage) PQerrorMessage;
    decltype(&::PQexec) PQexec;
    decltype(&::PQexecParams) PQexecParams;
    decltype(&::PQfinish) PQfinish;
    decltype(&::PQfreemem) PQfreemem;
    decltype(&::PQgetlength) PQgetlength;
    decltype(&::PQgetvalue) PQgetvalue;
    decltype(&::PQntuples) PQntuples;
    decltype(&::PQresultErrorField) PQresultErrorField;
    decltype(&::PQresultStatus) PQresultStatus;
    decltype(&::PQstatus) PQstatus;
    decltype(&::PQtransactionStatus) PQtransactionStatus;
    decltype(&::PQunescapeBytea) PQunescapeBytea;
};

void bindLibPQ(LoadedLibrary& library, LibPQ& lib)
{
    library.bind(lib.PQclear, "PQclear");
    library.bind(lib.PQconnectdbParams, "PQconnectdbParams");
    library.bind(lib.PQerrorMessage, "PQerrorMessage");
    library.bind(lib.PQexec, "PQexec");
    library.bind(lib.PQexecParams, "PQexecParams");
    library.bind(lib.PQfinish, "PQfinish");
    library.bind(lib.PQfreemem, "PQfreemem");
    library.bind(lib.PQgetlength, "PQgetlength");
    library.bind(lib.PQgetvalue, "PQgetvalue");
    library.bind(lib.PQntuples, "PQntuples");
    library.bind(lib.PQresultErrorField, "PQresultErrorField");
    library.bind(lib.PQresultStatus, "PQresultStatus");
    library.bind(lib.PQstatus, "PQstatus");
    library.bind(lib.PQtransactionStatus, "PQtransactionStatus");
    library.bind(lib.PQunescapeBytea, "PQunescapeBytea");
}

LibraryFunctions<LibPQ> pq(IDPLATE_LIBPQ_SONAME, bindLibPQ);

using Clock = std::chrono::steady_clock;

// The kinds of error a transaction is run again for: the server gave up on
// it for another one's sake (SQLSTATE 40001 serialization_failure, 40P01
// deadlock_detected), or a lock stayed taken for the whole lock_timeout
// (55P03 lock_not_available). Never returned to the caller.
constexpr int kTryAgain = -100;
constexpr int kLockWait = -101;

// Two inits of one database at once queue on this (an advisory lock of
// that database), so the second finds the first's ledger instead of
// failing halfway through creating the same tables.
constexpr std::string_view kInitLock = "SELECT pg_advisory_xact_lock(7306086316531790927)";

// One value for a statement's $n.
struct Param {
    std::string value;
    bool null = false;
    bool binary = false;
};

Param text(std::string_view value)
{
    return {std::string(value)};
}

Param number(std::uint64_t value)
{
    return {std::to_string(value)};
}

// An empty text is NULL: a value not known yet, or one left as it is.
Param textOrNull(std::string_view value)
{
    return {std::string(value), value.empty()};
}

// Bytes as they are (BYTEA, sent in binary: nothing is escaped or decoded).
Param bytes(std::string_view value)
{
    return {std::string(value), false, true};
}

struct ResultDeleter {
    void operator()(PGresult* result) const { pq().PQclear(result); }
};

// The rows a statement returned, their values as text.
class Rows {
public:
    explicit Rows(PGresult* result) : result_(result) {}

    // One row, as the shared readers of ledger_tables.h take it.
    struct Row {
        const Rows& rows;
        int index;
        std::string text(int column) const { return rows.text(index, column); }
        std::uint64_t number(int column) const { return rows.number(index, column); }
    };

    const PGresult* result() const { return result_.get(); }
    int size() const { return pq().PQntuples(result_.get()); }
    Row row(int index) const { return {*this, index}; }
    std::string text(int row, int column) const
    {
        return {pq().PQgetvalue(result_.get(), row, column),
                static_cast<std::size_t>(pq().PQgetlength(result_.get(), row, column))};
    }
    std::uint64_t number(int row, int column) const
    {
        const char* value = pq().PQgetvalue(result_.get(), row, column);
        std::int64_t n = 0;
        std::from_chars(value, value + pq().PQgetlength(result_.get(), row, column), n);
        return static_cast<std::uint64_t>(n);
    }
    std::string bytes(int row, int column) const
    {
        std::size_t length = 0;
        unsigned char* raw = pq().PQunescapeBytea(
            reinterpret_cast<const unsigned char*>(pq().PQgetvalue(result_.get(), row, column)),
            &length);
        if (!raw)
            return {};
        std::string out(reinterpret_cast<const char*>(raw), length);
        pq().PQfreemem(raw);
        return out;
    }

private:
    std::unique_ptr<PGresult, ResultDeleter> result_;
};

// The first line of a libpq message, which ends in a line feed and may go
// on with hints on further lines.
std::string firstLine(std::string_view message)
{
    return std::string(message.substr(0, message.find('\n')));
}

enum class Access {
    Write,    // READ COMMITTED: each statement sees what committed before it
    Unsynced, // the same, committed without waiting for the server's disk
    Read,     // REPEATABLE READ, READ ONLY: one snapshot for all the statements
};

// How each kind of transaction begins. A commit that waits for the
// server's disk holds its row locks until the disk has it, so allocations,
// which all lock the one ledger row, would go no faster than one disk sync
// each. An allocation therefore commits without waiting, which frees the
// lock at once, and then waits for the disk outside the lock (synced):
// the stations' syncs overlap, and allocate still returns only once its
// commit is on the disk, before a byte of it can reach a chip. Another
// station that sees the allocation meanwhile changes nothing: its own
// commit comes later in the server's log, which is synced in order.
// What the station records after a write (programmed, failed, reworked)
// does not wait at all: if the server loses it in a crash of its own, the
// board is back to allocated (or its state before the rework), as a board
// whose station died is, and its identity stays taken. A void, an
// operator's decision, is synced like init and add-pool.
const char* beginFor(Access access)
{
    switch (access) {
    case Access::Write: return "BEGIN ISOLATION LEVEL READ COMMITTED";
    case Access::Unsynced:
        return "BEGIN ISOLATION LEVEL READ COMMITTED; SET LOCAL synchronous_commit TO off";
    case Access::Read: return "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
    }
    return "BEGIN";
}

class Connection {
public:
    Connection(const std::string& location, std::chrono::milliseconds timeout)
            : location_(location), name_(ledgerDisplayName(location)), timeout_(timeout),
              random_(static_cast<unsigned>(::getpid()) ^
                      static_cast<unsigned>(Clock::now().time_since_epoch().count()))
    {}
    ~Connection() { pq().PQfinish(conn_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& name() const { return name_; }

    // Connects, and bounds every lock wait of the session by the ledger's
    // timeout. The URI's own connect_timeout wins over the one given here;
    // the client encoding is always UTF-8, as every text the station
    // stores is.
    std::optional<Error> connect()
    {
        const std::string seconds = std::to_string(
            std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(timeout_).count()));
        const char* const keywords[] = {"fallback_application_name", "connect_timeout", "dbname",
                                        "client_encoding", nullptr};
        const char* const values[] = {"idplate-factory", seconds.c_str(), location_.c_str(), "UTF8",
                                      nullptr};
        conn_ = pq().PQconnectdbParams(keywords, values, 1);
        if (!conn_)
            return ledgerFault(name_, "out of memory");
        if (pq().PQstatus(conn_) != CONNECTION_OK)
            return ledgerFault(name_,
                               scrubLocation(firstLine(pq().PQerrorMessage(conn_)), location_));
        auto set = run("SELECT set_config('lock_timeout', $1, false)",
                       {number(static_cast<std::uint64_t>(timeout_.count()))});
        if (!set)
            return set.error();
        return std::nullopt;
    }

    // Runs one statement with its parameters; its rows, or the error. The
    // SQLSTATE of a failure is kept for the caller (lastState).
    Result<Rows> run(std::string_view sql, const std::vector<Param>& params = {})
    {
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        for (const Param& param : params) {
            values.push_back(param.null ? nullptr : param.value.c_str());
            lengths.push_back(static_cast<int>(param.value.size()));
            formats.push_back(param.binary ? 1 : 0);
        }
        const std::string statement(sql);
        Rows rows(pq().PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()),
                                    nullptr, values.data(), lengths.data(), formats.data(), 0));
        return check(std::move(rows));
    }

    // Runs constant SQL that may hold several statements and takes no
    // parameters (the schema).
    std::optional<Error> runScript(std::string_view sql)
    {
        const std::string script(sql);
        auto rows = check(Rows(pq().PQexec(conn_, script.c_str())));
        if (!rows)
            return rows.error();
        return std::nullopt;
    }

    const std::string& lastState() const { return lastState_; }

    // Runs body in one transaction, committed when body returns nothing.
    // Run again when the server gave up on it for another transaction's
    // sake, after a pause, for as long as the ledger's timeout allows.
    template <typename Body>
    std::optional<Error> transaction(Access access, Body&& body)
    {
        const auto start = Clock::now();
        std::chrono::milliseconds pause{2};
        for (;;) {
            std::optional<Error> err = runScript(beginFor(access));
            if (!err)
                err = body();
            if (!err) {
                auto commit = run("COMMIT");
                if (commit)
                    return std::nullopt;
                err = commit.error();
            }
            if (pq().PQtransactionStatus(conn_) != PQTRANS_IDLE)
                pq().PQclear(pq().PQexec(conn_, "ROLLBACK"));
            if (err->code() != kTryAgain && err->code() != kLockWait)
                return err;
            const auto left = timeout_ - (Clock::now() - start);
            if (err->code() == kLockWait || left <= Clock::duration::zero())
                return lockTimeout(name_, timeout_);
            std::uniform_int_distribution<long long> spread(pause.count() / 2, pause.count());
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(spread(random_)), left));
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    }

    // Returns once everything this session committed is on the server's
    // disk: a transaction of its own that changes the board's own row (no
    // other station waits for it) and waits for its commit to be synced;
    // the log is synced in order, so every earlier commit is on the disk
    // with it. A transaction that writes nothing would not wait.
    std::optional<Error> synced(const std::string& serial)
    {
        auto rows = run("UPDATE boards SET updated = updated WHERE serial = $1", {text(serial)});
        if (!rows)
            return settled(rows.error());
        return std::nullopt;
    }

    // An error outside a transaction: nothing to run again.
    Error settled(const Error& err) const
    {
        if (err.code() == kTryAgain || err.code() == kLockWait)
            return lockTimeout(name_, timeout_);
        return err;
    }

private:
    Result<Rows> check(Rows rows)
    {
        const PGresult* result = rows.result();
        const auto status = pq().PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            lastState_.clear();
            return rows;
        }
        const char* state = result ? pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        lastState_ = state ? state : "";
        if (lastState_ == "40001" || lastState_ == "40P01")
            return Error("try again", kTryAgain);
        if (lastState_ == "55P03")
            return Error("lock wait", kLockWait);
        if (lastState_ == "25006") // read_only_sql_transaction
            return readOnlyLedger(name_);
        const char* primary =
            result ? pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        const std::string what = primary ? primary : firstLine(pq().PQerrorMessage(conn_));
        return ledgerFault(name_, scrubLocation(what, location_));
    }

    std::string location_;
    std::string name_;
    std::chrono::milliseconds timeout_;
    PGconn* conn_ = nullptr;
    std::string lastState_;
    std::minstd_rand random_;
};

// The connection's pools, by first address.
Result<std::vector<Pool>> readPools(Connection& db)
{
    auto rows = db.run("SELECT first_mac, last_mac, next_mac FROM pools ORDER BY first_mac");
    if (!rows)
        return rows.error();
    std::vector<Pool> pools;
    const Rows& r = rows.value();
    for (int i = 0; i < r.size(); ++i)
        pools.push_back({{r.number(i, 0), r.number(i, 1)}, r.number(i, 2)});
    return pools;
}

// The ledger row, locked against every other writer until the transaction
// ends when lock is set, and the pools as they are once it is held.
Result<LedgerSummary> readSummary(Connection& db, bool lock)
{
    auto rows = db.run(lock ? "SELECT serial_pattern, next_counter FROM ledger WHERE id = 1 "
                              "FOR UPDATE"
                            : "SELECT serial_pattern, next_counter FROM ledger WHERE id = 1");
    if (!rows)
        return rows.error();
    if (rows.value().size() != 1)
        return notInitialised(db.name());
    auto pattern = parseSerialPattern(rows.value().text(0, 0));
    if (!pattern)
        return ledgerFault(db.name(), "serial pattern: " + pattern.error().message());
    auto pools = readPools(db);
    if (!pools)
        return pools.error();
    return LedgerSummary{std::move(pattern).value(), rows.value().number(0, 1),
                         std::move(pools).value()};
}

// The addresses and the history of boards (all of them, or the one with
// serial onlySerial).
std::optional<Error> readDetails(Connection& db, std::vector<BoardEntry>& boards,
                                 const std::string& onlySerial)
{
    BoardDetails details(boards);
    std::vector<Param> params;
    std::string where;
    if (!onlySerial.empty()) {
        params.push_back(text(onlySerial));
        where = " WHERE serial = $1";
    }
    auto macs = db.run(macRowsQuery(where), params);
    if (!macs)
        return macs.error();
    for (int i = 0; i < macs.value().size(); ++i)
        details.addMac(macs.value().row(i));
    auto events = db.run(eventRowsQuery(where), params);
    if (!events)
        return events.error();
    for (int i = 0; i < events.value().size(); ++i)
        details.addEvent(events.value().row(i));
    return std::nullopt;
}

class PostgresLedger final : public Ledger {
public:
    explicit PostgresLedger(std::unique_ptr<Connection> db) : db_(std::move(db)) {}

    std::optional<Error> addPool(const MacRange& range, const std::string& time) override
    {
        // Under the ledger row's lock: two stations adding overlapping
        // pools at once must not both pass the check.
        return db_->transaction(Access::Write, [&]() -> std::optional<Error> {
            auto ledger = readSummary(*db_, true);
            if (!ledger)
                return ledger.error();
            if (auto err = checkNoOverlap(ledger.value().pools, range))
                return err;
            auto insert = db_->run(
                "INSERT INTO pools (first_mac, last_mac, next_mac, added) "
                "VALUES ($1, $2, $1, $3)",
                {number(range.first), number(range.last), text(time)});
            if (!insert)
                return insert.error();
            return std::nullopt;
        });
    }

    Result<Allocation> allocate(const AllocationRequest& request) override
    {
        Allocation allocation;
        auto err = db_->transaction(Access::Unsynced, [&]() -> std::optional<Error> {
            allocation = {};
            auto summary = readSummary(*db_, true);
            if (!summary)
                return summary.error();
            const LedgerSummary& ledger = summary.value();
            auto serial = takeSerial(ledger.pattern, ledger.nextCounter);
            if (!serial)
                return serial.error();
            auto block = takeMacBlock(ledger.pools, request.macCount, request.variant);
            if (!block)
                return block.error();
            allocation.serial = serial.value();
            allocation.counter = ledger.nextCounter;
            for (unsigned i = 0; i < block.value().count; ++i)
                allocation.macs.push_back(block.value().first + i);
            return insertBoard(request, allocation, ledger.pools[block.value().pool]);
        });
        if (err)
            return *err;
        // Committed, the ledger's lock free again: now wait for the disk.
        if (auto synced = db_->synced(allocation.serial))
            return *synced;
        return allocation;
    }

    std::optional<Error> record(const Outcome& outcome) override
    {
        const Access access = outcome.kind == EventKind::Voided ? Access::Write : Access::Unsynced;
        return db_->transaction(access, [&]() -> std::optional<Error> {
            // The board's row lock: two events on one board take their
            // turns, and each sees the state the other left.
            auto current = db_->run("SELECT state FROM boards WHERE serial = $1 FOR UPDATE",
                                    {text(outcome.serial)});
            if (!current)
                return current.error();
            if (current.value().size() != 1)
                return unknownBoard(db_->name(), outcome.serial);
            const std::string stateText = current.value().text(0, 0);
            const auto state = parseState(stateText);
            if (!state)
                return ledgerFault(db_->name(),
                                   "board " + outcome.serial + " has state " + stateText);
            auto next = stateAfter(outcome.serial, *state, outcome.kind);
            if (!next)
                return next.error();

            const bool verified =
                outcome.kind == EventKind::Programmed || outcome.kind == EventKind::Reworked;
            auto update = db_->run(
                "WITH board AS (UPDATE boards SET state = $2, updated = $3, "
                "common_crc = COALESCE($4, common_crc), device_crc = COALESCE($5, device_crc), "
                "image_sha256 = COALESCE($6, image_sha256), "
                "board_date = COALESCE($7, board_date) WHERE serial = $1) "
                "INSERT INTO events (serial, seq, event_time, station, event, detail) "
                "SELECT $1, COALESCE(MAX(seq), 0) + 1, $3, $8, $9, $10 FROM events "
                "WHERE serial = $1",
                {text(outcome.serial), text(stateName(next.value())), text(outcome.time),
                 textOrNull(verified ? outcome.commonCRC : ""),
                 textOrNull(verified ? outcome.deviceCRC : ""),
                 textOrNull(verified ? outcome.sha256 : ""), textOrNull(outcome.date),
                 text(outcome.station), text(eventName(outcome.kind)), text(outcome.detail)});
            if (!update)
                return update.error();
            return std::nullopt;
        });
    }

    Result<BoardEntry> board(const std::string& serial) override
    {
        std::vector<BoardEntry> found;
        auto err = db_->transaction(Access::Read, [&]() -> std::optional<Error> {
            found.clear();
            auto rows = db_->run("SELECT " + std::string(kBoardColumns) +
                                     ", body FROM boards JOIN templates ON sha256 = "
                                     "template_sha256 WHERE serial = $1",
                                 {text(serial)});
            if (!rows)
                return rows.error();
            if (rows.value().size() != 1)
                return unknownBoard(db_->name(), serial);
            found.push_back(boardFromRow(rows.value().row(0)));
            found.back().templateText = rows.value().bytes(0, 12);
            return readDetails(*db_, found, serial);
        });
        if (err)
            return *err;
        return std::move(found.front());
    }

    Result<std::vector<BoardEntry>> boards(std::optional<BoardState> state) override
    {
        std::vector<BoardEntry> found;
        auto err = db_->transaction(Access::Read, [&]() -> std::optional<Error> {
            found.clear();
            std::vector<Param> params;
            if (state)
                params.push_back(text(stateName(*state)));
            auto rows = db_->run("SELECT " + std::string(kBoardColumns) + " FROM boards" +
                                     (state ? " WHERE state = $1" : "") + " ORDER BY counter",
                                 params);
            if (!rows)
                return rows.error();
            for (int i = 0; i < rows.value().size(); ++i)
                found.push_back(boardFromRow(rows.value().row(i)));
            return readDetails(*db_, found, "");
        });
        if (err)
            return *err;
        return found;
    }

    Result<LedgerSummary> summary() override
    {
        std::optional<LedgerSummary> summary;
        auto err = db_->transaction(Access::Read, [&]() -> std::optional<Error> {
            auto read = readSummary(*db_, false);
            if (!read)
                return read.error();
            summary = std::move(read).value();
            return std::nullopt;
        });
        if (err)
            return *err;
        return std::move(*summary);
    }

private:
    // Everything allocate writes, in one statement: the template (once per
    // content), the board, its addresses, its first event, and the pool's
    // and the counter's next values. The unique constraints on the serial
    // number, the counter and every address back up the arithmetic.
    std::optional<Error> insertBoard(const AllocationRequest& request, const Allocation& allocation,
                                     const Pool& pool)
    {
        auto rows = db_->run(
            "WITH template AS (INSERT INTO templates (sha256, body) VALUES ($9, $10) "
            "ON CONFLICT (sha256) DO NOTHING), "
            "board AS (INSERT INTO boards (serial, counter, variant, state, station, allocated, "
            "updated, board_date, pool, template_name, template_sha256) VALUES ($1, $2, $3, "
            "'allocated', $4, $5, $5, $6, $7, $8, $9)), "
            "addresses AS (INSERT INTO macs (mac, serial, idx) SELECT $11::bigint + i, $1, i "
            "FROM generate_series(0, $12::integer - 1) AS i), "
            "event AS (INSERT INTO events (serial, seq, event_time, station, event, detail) "
            "VALUES ($1, 1, $5, $4, 'allocated', '')), "
            "pool AS (UPDATE pools SET next_mac = $11::bigint + $12::integer WHERE first_mac = $7) "
            "UPDATE ledger SET next_counter = $2::bigint + 1 WHERE id = 1",
            {text(allocation.serial), number(allocation.counter), text(request.variant),
             text(request.station), text(request.time), text(request.date),
             number(pool.range.first), text(request.templateName), text(request.templateSHA256),
             bytes(request.templateText), number(allocation.macs.front()),
             number(allocation.macs.size())});
        if (!rows)
            return rows.error();
        return std::nullopt;
    }

    std::unique_ptr<Connection> db_;
};

Result<std::unique_ptr<Connection>> connect(const std::string& uri, const LedgerOptions& options)
{
    if (auto err = pq.load())
        return *err;
    auto db = std::make_unique<Connection>(uri, options.lockTimeout);
    if (auto err = db->connect())
        return *err;
    return db;
}

} // namespace

std::string scrubLocation(std::string_view message, std::string_view location)
{
    const std::string shown = ledgerDisplayName(location);
    std::string out;
    out.reserve(message.size());
    while (!message.empty()) {
        const auto open = message.find('"');
        const auto close = open == std::string_view::npos ? open : message.find('"', open + 1);
        if (close == std::string_view::npos) {
            out.append(message);
            break;
        }
        const std::string_view quoted = message.substr(open + 1, close - open - 1);
        out.append(message.substr(0, open + 1));
        if (quoted == location)
            out.append(shown);
        else if (!quoted.empty() && location.find(quoted) != std::string_view::npos &&
                 shown.find(quoted) == std::string::npos)
            out.append("***");
        else
            out.append(quoted);
        out.push_back('"');
        message.remove_prefix(close + 1);
    }
    return out;
}

std::optional<Error> initPostgresLedger(const std::string& uri, const LedgerSetup& setup,
                                        const LedgerOptions& options)
{
    auto db = connect(uri, options);
    if (!db)
        return db.error();
    Connection& c = *db.value();
    return c.transaction(Access::Write, [&]() -> std::optional<Error> {
        if (auto lock = c.run(kInitLock); !lock)
            return lock.error();
        // Any ledger, of any release: init never overwrites one.
        auto exists = c.run("SELECT to_regclass('ledger') IS NOT NULL");
        if (!exists)
            return exists.error();
        if (exists.value().text(0, 0) == "t")
            return alreadyInitialised(c.name());
        if (auto err = c.runScript(ledgerSchema("BYTEA")))
            return err;
        auto ledger = c.run(
            "INSERT INTO ledger (id, schema_version, serial_pattern, "
            "next_counter, created) VALUES (1, $1, $2, $3, $4)",
            {number(static_cast<std::uint64_t>(kSchemaVersion)), text(setup.pattern.text()),
             number(setup.firstCounter), text(setup.time)});
        if (!ledger)
            return ledger.error();
        for (const MacRange& range : setup.pools) {
            auto pool = c.run(
                "INSERT INTO pools (first_mac, last_mac, next_mac, added) "
                "VALUES ($1, $2, $1, $3)",
                {number(range.first), number(range.last), text(setup.time)});
            if (!pool)
                return pool.error();
        }
        return std::nullopt;
    });
}

Result<std::unique_ptr<Ledger>> openPostgresLedger(const std::string& uri,
                                                   const LedgerOptions& options)
{
    auto db = connect(uri, options);
    if (!db)
        return db.error();
    Connection& c = *db.value();
    auto version = c.run("SELECT schema_version FROM ledger WHERE id = 1");
    if (!version) {
        if (c.lastState() == "42P01") // undefined_table: no ledger in this database
            return notInitialised(c.name());
        return c.settled(version.error());
    }
    if (version.value().size() != 1)
        return notInitialised(c.name());
    if (auto err =
            checkSchemaVersion(c.name(), static_cast<std::int64_t>(version.value().number(0, 0))))
        return *err;
    return std::unique_ptr<Ledger>(std::make_unique<PostgresLedger>(std::move(db).value()));
}
