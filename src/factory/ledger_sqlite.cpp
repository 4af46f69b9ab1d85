// The ledger in an SQLite file, for one station (or a few processes on one
// machine sharing the file). Writers take the database lock with BEGIN
// IMMEDIATE and wait for it up to the lock timeout (a busy handler); in WAL
// mode readers never wait for a writer.
//
// Durability: synchronous=NORMAL in WAL mode. A commit is in the log (in
// the kernel's page cache) before COMMIT returns, so a committed allocation
// survives the station process being killed at any moment; the log is
// synced at checkpoints, not at every commit. After a power loss or a
// kernel crash the ledger is intact, but the last commits before it (those
// since the last checkpoint that the kernel had not written out yet) may
// be gone, and their serial numbers and addresses could be given again:
// after a power cut, compare the last boards made with the ledger. FULL
// would sync every commit, about 10 ms each on an ordinary disk, twice per
// board, which is the whole of the ledger's time budget; a floor that must
// survive power loss uses the PostgreSQL ledger, whose server syncs.
#include "ledger.h"
#include "ledger_tables.h"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One use of a prepared statement: its values bound, its rows stepped
// through. The statement itself stays prepared in its Database, and is
// reset and unbound when the use ends, so that it holds no lock and no
// value past it.
class Statement {
public:
    Statement(sqlite3_stmt* stmt, int rc) : stmt_(stmt), rc_(rc) {}
    ~Statement()
    {
        if (stmt_ == nullptr)
            return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value)
    {
        keep(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, std::uint64_t value)
    {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, std::string_view text)
    {
        keep(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT));
        return *this;
    }
    // An empty text is bound as NULL: a value not known yet.
    Statement& bindOrNull(int index, std::string_view text)
    {
        if (text.empty()) {
            keep(sqlite3_bind_null(stmt_, index));
            return *this;
        }
        return bind(index, text);
    }
    Statement& bindBytes(int index, std::string_view bytes)
    {
        keep(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                               SQLITE_TRANSIENT));
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or the error.
    int step()
    {
        if (rc_ != SQLITE_OK)
            return rc_;
        return sqlite3_step(stmt_);
    }
    // Runs a statement that returns no rows: SQLITE_DONE or the error.
    int run()
    {
        const int rc = step();
        return rc == SQLITE_ROW ? SQLITE_DONE : rc;
    }
    // For running the statement again with other values.
    void reset() { sqlite3_reset(stmt_); }

    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::uint64_t number(int column) const { return static_cast<std::uint64_t>(integer(column)); }
    std::string text(int column) const
    {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return data ? std::string(data,
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

private:
    void keep(int rc)
    {
        if (rc_ == SQLITE_OK)
            rc_ = rc;
    }
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// About ten boards' worth of the log's pages.
constexpr int kCheckpointPages = 128;

class Database {
public:
    Database(std::string name) : name_(std::move(name)) {}
    ~Database()
    {
        for (const Prepared& prepared : prepared_)
            sqlite3_finalize(prepared.stmt);
        sqlite3_close_v2(db_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens path; flags as for sqlite3_open_v2. Every connection enforces
    // the foreign keys.
    std::optional<Error> open(const std::string& path, int flags, std::chrono::milliseconds timeout)
    {
        timeout_ = timeout;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const int err = sqlite3_system_errno(db_);
            return ledgerFault(name_, err != 0 ? errnoText(err) : sqlite3_errmsg(db_));
        }
        sqlite3_extended_result_codes(db_, 0);
        // Every run of the station is a process of its own: checkpointing
        // and deleting the log at each exit would cost more syncs than the
        // run's own two transactions. The log is checkpointed as it grows,
        // every kCheckpointPages pages: a run that opens the ledger alone
        // reads the whole log back to rebuild its index, and with SQLite's
        // default of 1000 pages (4 MB) that reading was most of the
        // ledger's part of a run.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_wal_autocheckpoint(db_, kCheckpointPages);
        sqlite3_busy_handler(db_, waitForLock, this);
        return exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL");
    }

    const std::string& name() const { return name_; }

    // A use of the statement sql, prepared on the first use and kept for
    // the connection's life. A statement that does not prepare is not
    // kept; its use fails with the error.
    Statement statement(std::string_view sql)
    {
        for (const Prepared& prepared : prepared_)
            if (prepared.sql == sql)
                return Statement(prepared.stmt, SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        const int rc =
            sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return Statement(nullptr, rc);
        }
        prepared_.push_back({std::string(sql), stmt});
        return Statement(stmt, SQLITE_OK);
    }

    // Prepares the statements a writing transaction will run before it
    // takes the write lock, so that parsing them is not part of the time
    // the other stations wait.
    void prepare(std::initializer_list<std::string_view> sqls)
    {
        for (std::string_view sql : sqls)
            statement(sql);
    }

    // The error message of the connection's last failed call.
    const char* message() const { return sqlite3_errmsg(db_); }

    // The error for a failed call that returned rc.
    Error fault(int rc) const
    {
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            return lockTimeout(name_, timeout_);
        if (rc == SQLITE_READONLY)
            return readOnlyLedger(name_);
        return ledgerFault(name_, sqlite3_errmsg(db_));
    }

    std::optional<Error> exec(const char* sql)
    {
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return fault(rc);
        return std::nullopt;
    }

    // Runs body in one transaction: committed when it returns nothing,
    // rolled back when it returns an error. A writing transaction takes the
    // write lock at once, so two stations never both read the counter and
    // then collide on the upgrade.
    template <typename Body>
    std::optional<Error> transaction(bool writing, Body&& body)
    {
        if (writing && sqlite3_db_readonly(db_, "main") == 1)
            return readOnlyLedger(name_);
        if (auto err = exec(writing ? "BEGIN IMMEDIATE" : "BEGIN"))
            return err;
        std::optional<Error> err = body();
        if (!err)
            err = exec("COMMIT");
        if (err && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return err;
    }

private:
    // Called while another connection holds the lock: retry after a short
    // sleep until the timeout. SQLite's own busy timeout backs off up to
    // 100 ms between tries, so a station could sleep long after the lock
    // was freed. Stations hold it for well under a millisecond, but with a
    // few of them queued a wait of several milliseconds is common, so the
    // tries stay 0.2 ms apart for the first 10 ms.
    static int waitForLock(void* self, int tries)
    {
        auto& db = *static_cast<Database*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (tries == 0)
            db.waitStart_ = now;
        if (now - db.waitStart_ >= db.timeout_)
            return 0;
        ::usleep(tries < 50 ? 200 : 1000);
        return 1;
    }

    struct Prepared {
        std::string sql;
        sqlite3_stmt* stmt;
    };

    std::string name_;
    sqlite3* db_ = nullptr;
    std::vector<Prepared> prepared_;
    std::chrono::milliseconds timeout_{0};
    std::chrono::steady_clock::time_point waitStart_;
};

// The statements of an allocation and of a recording, prepared before the
// write lock is taken.
constexpr std::string_view kSelectLedger =
    "SELECT serial_pattern, next_counter FROM ledger WHERE id = 1";
constexpr std::string_view kSelectPools =
    "SELECT first_mac, last_mac, next_mac FROM pools ORDER BY first_mac";
constexpr std::string_view kInsertTemplate =
    "INSERT INTO templates (sha256, body) VALUES (?1, ?2) ON CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kInsertBoard =
    "INSERT INTO boards (serial, counter, variant, state, station, allocated, updated, "
    "board_date, pool, template_name, template_sha256) "
    "VALUES (?1, ?2, ?3, 'allocated', ?4, ?5, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertMac = "INSERT INTO macs (mac, serial, idx) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpdatePool = "UPDATE pools SET next_mac = ?1 WHERE first_mac = ?2";
constexpr std::string_view kUpdateCounter = "UPDATE ledger SET next_counter = ?1 WHERE id = 1";
constexpr std::string_view kInsertEvent =
    "INSERT INTO events (serial, seq, event_time, station, event, detail) "
    "SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, ?4, ?5 FROM events WHERE serial = ?1";
constexpr std::string_view kSelectState = "SELECT state FROM boards WHERE serial = ?1";
constexpr std::string_view kUpdateBoard =
    "UPDATE boards SET state = ?2, updated = ?3, common_crc = COALESCE(?4, common_crc), "
    "device_crc = COALESCE(?5, device_crc), image_sha256 = COALESCE(?6, image_sha256), "
    "board_date = COALESCE(?7, board_date) WHERE serial = ?1";

Result<std::vector<Pool>> readPools(Database& db)
{
    Statement select = db.statement(kSelectPools);
    std::vector<Pool> pools;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW)
        pools.push_back({{select.number(0), select.number(1)}, select.number(2)});
    if (rc != SQLITE_DONE)
        return db.fault(rc);
    return pools;
}

Result<LedgerSummary> readSummary(Database& db)
{
    Statement select = db.statement(kSelectLedger);
    const int rc = select.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? notInitialised(db.name()) : db.fault(rc);
    auto pattern = parseSerialPattern(select.text(0));
    if (!pattern)
        return ledgerFault(db.name(), "serial pattern: " + pattern.error().message());
    auto pools = readPools(db);
    if (!pools)
        return pools.error();
    return LedgerSummary{std::move(pattern).value(), select.number(1), std::move(pools).value()};
}

// The addresses and the history of the boards, the boards found by serial.
std::optional<Error> readDetails(Database& db, std::vector<BoardEntry>& boards,
                                 const std::string& onlySerial)
{
    BoardDetails details(boards);
    const std::string where = onlySerial.empty() ? "" : " WHERE serial = ?1";
    Statement macs = db.statement(macRowsQuery(where));
    Statement events = db.statement(eventRowsQuery(where));
    if (!onlySerial.empty()) {
        macs.bind(1, onlySerial);
        events.bind(1, onlySerial);
    }
    int rc;
    while ((rc = macs.step()) == SQLITE_ROW)
        details.addMac(macs);
    if (rc != SQLITE_DONE)
        return db.fault(rc);
    while ((rc = events.step()) == SQLITE_ROW)
        details.addEvent(events);
    if (rc != SQLITE_DONE)
        return db.fault(rc);
    return std::nullopt;
}

class SqliteLedger final : public Ledger {
public:
    explicit SqliteLedger(std::unique_ptr<Database> db) : db_(std::move(db)) {}

    std::optional<Error> addPool(const MacRange& range, const std::string& time) override
    {
        return db_->transaction(true, [&]() -> std::optional<Error> {
            auto pools = readPools(*db_);
            if (!pools)
                return pools.error();
            if (auto err = checkNoOverlap(pools.value(), range))
                return err;
            Statement insert = db_->statement(
                "INSERT INTO pools (first_mac, last_mac, next_mac, "
                "added) VALUES (?1, ?2, ?1, ?3)");
            if (const int rc = insert.bind(1, range.first).bind(2, range.last).bind(3, time).run();
                rc != SQLITE_DONE)
                return db_->fault(rc);
            return std::nullopt;
        });
    }

    Result<Allocation> allocate(const AllocationRequest& request) override
    {
        Allocation allocation;
        db_->prepare({kSelectLedger, kSelectPools, kInsertTemplate, kInsertBoard, kInsertMac,
                      kUpdatePool, kUpdateCounter, kInsertEvent});
        auto err = db_->transaction(true, [&]() -> std::optional<Error> {
            auto summary = readSummary(*db_);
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
            const Pool& pool = ledger.pools[block.value().pool];
            for (unsigned i = 0; i < block.value().count; ++i)
                allocation.macs.push_back(block.value().first + i);
            return insertBoard(request, allocation, pool);
        });
        if (err)
            return *err;
        return allocation;
    }

    std::optional<Error> record(const Outcome& outcome) override
    {
        db_->prepare({kSelectState, kUpdateBoard, kInsertEvent});
        return db_->transaction(true, [&]() -> std::optional<Error> {
            Statement select = db_->statement(kSelectState);
            const int rc = select.bind(1, outcome.serial).step();
            if (rc == SQLITE_DONE)
                return unknownBoard(db_->name(), outcome.serial);
            if (rc != SQLITE_ROW)
                return db_->fault(rc);
            const auto current = parseState(select.text(0));
            if (!current)
                return ledgerFault(db_->name(),
                                   "board " + outcome.serial + " has state " + select.text(0));
            auto next = stateAfter(outcome.serial, *current, outcome.kind);
            if (!next)
                return next.error();

            const bool verified =
                outcome.kind == EventKind::Programmed || outcome.kind == EventKind::Reworked;
            Statement update = db_->statement(kUpdateBoard);
            update.bind(1, outcome.serial).bind(2, std::string_view(stateName(next.value())));
            update.bind(3, outcome.time);
            update.bindOrNull(4, verified ? outcome.commonCRC : "");
            update.bindOrNull(5, verified ? outcome.deviceCRC : "");
            update.bindOrNull(6, verified ? outcome.sha256 : "");
            update.bindOrNull(7, outcome.date);
            if (const int urc = update.run(); urc != SQLITE_DONE)
                return db_->fault(urc);
            return insertEvent(outcome.serial, outcome.time, outcome.station, outcome.kind,
                               outcome.detail);
        });
    }

    Result<BoardEntry> board(const std::string& serial) override
    {
        std::vector<BoardEntry> found;
        std::string body;
        auto err = db_->transaction(false, [&]() -> std::optional<Error> {
            Statement select = db_->statement("SELECT " + std::string(kBoardColumns) +
                                              " FROM boards WHERE serial = ?1");
            const int rc = select.bind(1, serial).step();
            if (rc == SQLITE_DONE)
                return unknownBoard(db_->name(), serial);
            if (rc != SQLITE_ROW)
                return db_->fault(rc);
            found.push_back(boardFromRow(select));
            Statement templ = db_->statement(
                "SELECT t.body FROM templates t JOIN boards b ON "
                "b.template_sha256 = t.sha256 WHERE b.serial = ?1");
            if (const int trc = templ.bind(1, serial).step(); trc != SQLITE_ROW)
                return db_->fault(trc);
            found.back().templateText = templ.text(0);
            return readDetails(*db_, found, serial);
        });
        if (err)
            return *err;
        return std::move(found.front());
    }

    Result<std::vector<BoardEntry>> boards(std::optional<BoardState> state) override
    {
        std::vector<BoardEntry> found;
        auto err = db_->transaction(false, [&]() -> std::optional<Error> {
            Statement select =
                db_->statement("SELECT " + std::string(kBoardColumns) + " FROM boards" +
                               (state ? " WHERE state = ?1" : "") + " ORDER BY counter");
            if (state)
                select.bind(1, std::string_view(stateName(*state)));
            int rc;
            while ((rc = select.step()) == SQLITE_ROW)
                found.push_back(boardFromRow(select));
            if (rc != SQLITE_DONE)
                return db_->fault(rc);
            return readDetails(*db_, found, "");
        });
        if (err)
            return *err;
        return found;
    }

    Result<LedgerSummary> summary() override
    {
        std::optional<LedgerSummary> summary;
        auto err = db_->transaction(false, [&]() -> std::optional<Error> {
            auto read = readSummary(*db_);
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
    std::optional<Error> insertBoard(const AllocationRequest& request, const Allocation& allocation,
                                     const Pool& pool)
    {
        Database& db = *db_;
        Statement templ = db.statement(kInsertTemplate);
        if (const int rc =
                templ.bind(1, request.templateSHA256).bindBytes(2, request.templateText).run();
            rc != SQLITE_DONE)
            return db_->fault(rc);

        Statement board = db.statement(kInsertBoard);
        board.bind(1, allocation.serial).bind(2, allocation.counter).bind(3, request.variant);
        board.bind(4, request.station).bind(5, request.time).bind(6, request.date);
        board.bind(7, pool.range.first).bind(8, request.templateName);
        board.bind(9, request.templateSHA256);
        if (const int rc = board.run(); rc != SQLITE_DONE)
            return db_->fault(rc);

        Statement mac = db.statement(kInsertMac);
        for (std::size_t i = 0; i < allocation.macs.size(); ++i) {
            mac.reset();
            mac.bind(1, allocation.macs[i]).bind(2, allocation.serial);
            mac.bind(3, static_cast<std::int64_t>(i));
            if (const int rc = mac.run(); rc != SQLITE_DONE)
                return db_->fault(rc);
        }

        Statement next = db.statement(kUpdatePool);
        if (const int rc = next.bind(1, allocation.macs.back() + 1).bind(2, pool.range.first).run();
            rc != SQLITE_DONE)
            return db_->fault(rc);
        Statement counter = db.statement(kUpdateCounter);
        if (const int rc = counter.bind(1, allocation.counter + 1).run(); rc != SQLITE_DONE)
            return db_->fault(rc);
        return insertEvent(allocation.serial, request.time, request.station, EventKind::Allocated,
                           "");
    }

    std::optional<Error> insertEvent(const std::string& serial, const std::string& time,
                                     const std::string& station, EventKind kind,
                                     std::string_view detail)
    {
        Statement event = db_->statement(kInsertEvent);
        event.bind(1, serial).bind(2, time).bind(3, station);
        event.bind(4, std::string_view(eventName(kind))).bind(5, detail);
        if (const int rc = event.run(); rc != SQLITE_DONE)
            return db_->fault(rc);
        return std::nullopt;
    }

    std::unique_ptr<Database> db_;
};

// The schema version of an open database: notInitialised when it has no
// ledger table (an empty file, or another program's database).
std::optional<Error> checkSchema(Database& db)
{
    Statement select = db.statement("SELECT schema_version FROM ledger WHERE id = 1");
    int rc = select.step();
    if (rc == SQLITE_ROW)
        return checkSchemaVersion(db.name(), select.integer(0));
    if (rc == SQLITE_DONE)
        return notInitialised(db.name());
    if (rc == SQLITE_ERROR && std::string_view(db.message()).starts_with("no such table"))
        return notInitialised(db.name());
    return db.fault(rc);
}

// Syncs the directory holding path, so that a new name in it is on the disk.
void syncDirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::optional<Error> initSqliteLedger(const std::string& path, const LedgerSetup& setup,
                                      const LedgerOptions& options)
{
    const std::string name = ledgerDisplayName(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return alreadyInitialised(name);
    if (errno != ENOENT)
        return ledgerFault(name, errnoText(errno));

    // The ledger is made under a name of its own and linked to path only
    // when complete: link never replaces a file, so two inits racing, or a
    // file appearing meanwhile, cannot lose a ledger; and a killed init
    // leaves no half-made one at path.
    const std::string temp = path + ".init-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    std::optional<Error> err;
    {
        Database db(name);
        err = db.open(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options.lockTimeout);
        if (!err)
            err = db.transaction(true, [&]() -> std::optional<Error> {
                if (auto schema = db.exec(ledgerSchema("BLOB").c_str()))
                    return schema;
                Statement ledger = db.statement(
                    "INSERT INTO ledger (id, schema_version, serial_pattern, "
                    "next_counter, created) VALUES (1, ?1, ?2, ?3, ?4)");
                ledger.bind(1, std::int64_t{kSchemaVersion}).bind(2, setup.pattern.text());
                ledger.bind(3, setup.firstCounter).bind(4, setup.time);
                if (const int rc = ledger.run(); rc != SQLITE_DONE)
                    return db.fault(rc);
                Statement pool = db.statement(
                    "INSERT INTO pools (first_mac, last_mac, next_mac, "
                    "added) VALUES (?1, ?2, ?1, ?3)");
                for (const MacRange& range : setup.pools) {
                    pool.reset();
                    pool.bind(1, range.first).bind(2, range.last).bind(3, setup.time);
                    if (const int rc = pool.run(); rc != SQLITE_DONE)
                        return db.fault(rc);
                }
                return std::nullopt;
            });
        // Stations share the file through the write-ahead log: readers do
        // not wait for writers, and a commit appends instead of rewriting.
        if (!err)
            err = db.exec("PRAGMA journal_mode = WAL");
    }
    if (!err && ::link(temp.c_str(), path.c_str()) != 0)
        err = errno == EEXIST ? alreadyInitialised(name) : ledgerFault(name, errnoText(errno));
    ::unlink(temp.c_str());
    if (!err)
        syncDirectoryOf(path);
    return err;
}

Result<std::unique_ptr<Ledger>> openSqliteLedger(const std::string& path,
                                                 const LedgerOptions& options)
{
    auto db = std::make_unique<Database>(ledgerDisplayName(path));
    // Opening would create a missing file; a missing ledger must stay
    // missing, so that a mistyped path is not taken for an empty ledger.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? notInitialised(db->name())
                               : ledgerFault(db->name(), errnoText(errno));
    if (auto err = db->open(path, SQLITE_OPEN_READWRITE, options.lockTimeout))
        return *err;
    if (auto err = checkSchema(*db))
        return *err;
    return std::unique_ptr<Ledger>(std::make_unique<SqliteLedger>(std::move(db)));
}
