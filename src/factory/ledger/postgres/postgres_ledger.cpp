// The ledger in a PostgreSQL database, shared by every station of a floor,
// directly or through a connection pooler in transaction mode.
//
// Every writing transaction starts by locking the row it must not share:
// allocate and add-pool the one ledger row (SELECT ... FOR UPDATE), record
// the board's row. Allocations therefore queue on one row lock and each one
// reads the counter and the pools as the previous one committed them; the
// queue moves as fast as one short transaction, which never spans a chip
// write. The statements of a transaction go out in pipelines (one Sync
// each), so that the lock is held for as few round trips as can be: an
// allocation is one round trip that starts the transaction, takes the lock
// and reads the counter and the pools, and one that writes the board and
// commits. Waiting is bounded: lock_timeout ends a wait on a lock, and a
// transaction that meets a serialization failure or a deadlock (possible
// only if the server's settings differ from what this file expects) is run
// again after a short random pause, until the ledger's lock timeout has
// passed.
//
// Nothing is kept in the session between transactions: each one sets what
// it needs locally (set_config(..., true)), and every statement is sent
// unnamed with its parameters, so that a pooler in transaction mode may
// give each transaction another server connection. (Named prepared
// statements would not survive that: the pooler Debian 12 ships does not
// carry them from one server connection to another.)
//
// Every value reaches the server as a bound parameter (PQsendQueryParams);
// the only texts sent as SQL are the constant statements below. libpq reads the
// URI, so the password file (PGPASSFILE, ~/.pgpass) and service files
// (service=...) work as they do for every libpq client.
#include "ledger/postgres/postgres_ledger.h"

#include "ledger/errors.h"
#include "ledger/postgres/libpq.h"
#include "ledger/postgres/location.h"
#include "ledger/sql.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <poll.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The shared statements (ledger/sql.h) as the server takes them: their
// ?N parameters as $N, for the same values in the same order. Made when the
// program is built; a '?' that is not a parameter does not build.
template <std::size_t N>
class ServerSql {
public:
    consteval explicit ServerSql(const char (&sql)[N])
    {
        for (std::size_t i = 0; i < N; ++i) {
            if (sql[i] == '?' && !(i + 1 < N && sql[i + 1] >= '1' && sql[i + 1] <= '9'))
                throw "a '?' that is no parameter";
            text_[i] = sql[i] == '?' ? '$' : sql[i];
        }
    }
    // The statement with more after it.
    template <std::size_t M>
    consteval ServerSql<N + M - 1> operator+(const char (&more)[M]) const
    {
        char joined[N + M - 1] = {};
        for (std::size_t i = 0; i + 1 < N; ++i)
            joined[i] = text_[i];
        for (std::size_t i = 0; i < M; ++i)
            joined[N - 1 + i] = more[i];
        return ServerSql<N + M - 1>(joined);
    }
    operator std::string_view() const { return {text_, N - 1}; }

private:
    char text_[N] = {};
};

// A shared query built as the run goes, as the server takes it.
std::string serverSql(std::string sql)
{
    for (std::size_t at = sql.find('?'); at != std::string::npos; at = sql.find('?', at + 1))
        sql[at] = '$';
    return sql;
}

constexpr ServerSql kServerSchemaVersion(kSelectSchemaVersion);
constexpr ServerSql kServerSelectLedger(kSelectLedger);
// The counter's lock: every allocation of every station queues on it.
constexpr auto kServerLockLedger = ServerSql(kSelectLedger) + " FOR UPDATE";
constexpr ServerSql kServerInsertLedger(kInsertLedger);
constexpr ServerSql kServerSelectPools(kSelectPools);
constexpr ServerSql kServerInsertPool(kInsertPool);
constexpr ServerSql kServerSelectAllocation(kSelectAllocation);
// The board's row locked: events on one board take their turns.
constexpr auto kServerLockBoard = ServerSql(kSelectState) + " FOR UPDATE";
constexpr ServerSql kServerMarkDelivered(kMarkDelivered);
constexpr ServerSql kServerMarkRejected(kMarkRejected);
constexpr ServerSql kServerReleaseOutbox(kReleaseOutbox);
constexpr ServerSql kServerRequeueRejected(kRequeueRejected);
constexpr ServerSql kServerSelectOutboxRows(kSelectOutboxRows);
constexpr ServerSql kServerSelectOutboxCounts(kSelectOutboxCounts);
constexpr ServerSql kServerCountBoardPending(kCountBoardPending);
constexpr ServerSql kServerCountStationPending(kCountStationPending);
constexpr ServerSql kServerSelectLastOutboxError(kSelectLastOutboxError);
// The server's clock, which every station of a floor shares whatever its
// own says: a lease one station took ends, and a retry comes due, at the
// same moment for all. The transaction's start, in UTC, to the second.
constexpr SqlClock kServerClock = {
    "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')",
    "to_char((now() + {seconds} * interval '1 second' + interval '999999 microseconds') "
    "AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')",
};
// The outbox's rows of the orders in ?1, an array.
constexpr std::string_view kInOrders = "o.id = ANY (?1::bigint[])";

// A PostgreSQL array of texts as the server reads one in text form: every
// element quoted, its quotes and backslashes escaped.
std::string textArray(const std::vector<std::string>& texts)
{
    std::string out = "{";
    for (const std::string& text : texts) {
        if (out.size() > 1)
            out += ',';
        out += '"';
        for (const char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// One statement and its parameters.
struct Statement {
    std::string sql;
    std::vector<Param> params;
};

struct ResultDeleter {
    void operator()(PGresult* result) const { pq().PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The rows a statement returned, their values as text.
class Rows {
public:
    explicit Rows(ResultPtr result) : result_(std::move(result)) {}

    // One row, as the shared readers of ledger/sql.h take it.
    struct Row {
        const Rows& rows;
        int index;
        std::string text(int column) const { return rows.text(index, column); }
        std::uint64_t number(int column) const { return rows.number(index, column); }
    };

    int size() const { return result_ ? pq().PQntuples(result_.get()) : 0; }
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
    ResultPtr result_;
};

// The first line of a libpq message, which ends in a line feed and may go
// on with hints on further lines.
std::string firstLine(std::string_view message)
{
    return std::string(message.substr(0, message.find('\n')));
}

// "3 s": a wait, in whole seconds rounded up.
std::string secondsText(milliseconds wait)
{
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " s";
}

class Connection {
public:
    Connection(const std::string& location, milliseconds timeout)
            : location_(location), name_(postgresDisplayName(location)), timeout_(timeout),
              // Longer than a lock wait, which the server ends itself.
              statementWait_(timeout + milliseconds(1000)),
              // Longer again: the server did not end the statement, so it
              // no longer answers at all.
              answerWait_(timeout + milliseconds(2000)),
              random_(static_cast<unsigned>(::getpid()) ^
                      static_cast<unsigned>(Clock::now().time_since_epoch().count()))
    {}
    ~Connection() { drop(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& name() const { return name_; }

    // Connects. The URI's own settings win over the ones given here (they
    // come after these and before the encoding): the whole connection
    // attempt is bounded by the ledger's timeout (libpq's least is 2 s), and
    // on TCP a peer that vanishes is noticed by keepalives and the kernel's
    // limit on unacknowledged data. The client encoding is always UTF-8, as
    // every text the station stores is.
    std::optional<Error> connect()
    {
        drop();
        const long long seconds =
            std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(timeout_).count());
        const std::string connectTimeout = std::to_string(seconds);
        const std::string keepIdle = std::to_string(std::min<long long>(seconds, 10));
        const std::string userTimeout = std::to_string(answerWait_.count());
        const char* const keywords[] = {"fallback_application_name",
                                        "connect_timeout",
                                        "keepalives",
                                        "keepalives_idle",
                                        "keepalives_interval",
                                        "keepalives_count",
                                        "tcp_user_timeout",
                                        "dbname",
                                        "client_encoding",
                                        nullptr};
        const char* const values[] = {
            "idplate-factory",   connectTimeout.c_str(), "1",    keepIdle.c_str(), "1", "3",
            userTimeout.c_str(), location_.c_str(),      "UTF8", nullptr};
        notices_.clear();
        // Started without waiting, so that the station's notice processor
        // is in place before the server says anything (a shutdown's
        // warning during the start-up would go to standard error as it
        // is), and so that the wait is the station's own.
        conn_ = pq().PQconnectStartParams(keywords, values, 1);
        if (!conn_)
            return ledgerFault(name_, "out of memory");
        pq().PQsetNoticeProcessor(conn_, keepNotice, this);
        const long long wait = connectSeconds(seconds);
        const auto deadline = Clock::now() + std::chrono::seconds(wait);
        auto polled = PGRES_POLLING_WRITING;
        while (pq().PQstatus(conn_) != CONNECTION_BAD && polled != PGRES_POLLING_OK &&
               polled != PGRES_POLLING_FAILED) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return connectFailed("no answer within " + std::to_string(wait) + " s");
            pollfd ready{pq().PQsocket(conn_),
                         static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return connectFailed(errnoText(errno));
            polled = pq().PQconnectPoll(conn_);
        }
        if (pq().PQstatus(conn_) != CONNECTION_OK)
            return connectFailed(firstLine(pq().PQerrorMessage(conn_)));
        return std::nullopt;
    }

    // Connects again, trying until the ledger's timeout has passed: a server
    // that restarts refuses connections for a while.
    std::optional<Error> reconnect()
    {
        const auto deadline = Clock::now() + timeout_;
        milliseconds pause{100};
        for (;;) {
            auto err = connect();
            if (!err || Clock::now() + pause >= deadline)
                return err;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, milliseconds(1000));
        }
    }

    bool connected() const { return conn_ != nullptr; }

    // Runs one statement with its parameters, after the statements queued
    // before it; its rows, or the first error.
    Result<Rows> run(std::string_view sql, std::vector<Param> params = {})
    {
        std::vector<Statement> one;
        one.push_back({std::string(sql), std::move(params)});
        auto rows = send(std::move(one), false);
        if (!rows)
            return rows.error();
        return std::move(rows.value().back());
    }

    // Runs the statements in one round trip, after the ones queued before
    // them: the server runs each in turn, with a snapshot of its own taken
    // when the one before has finished (and has got its locks). Each one's
    // rows, or the first error.
    Result<std::vector<Rows>> runAll(std::vector<Statement> statements)
    {
        return send(std::move(statements), false);
    }

    // A statement whose only answer is whether it worked: sent with the
    // next one that needs an answer, or with the commit, whose error its
    // failure then is.
    void queue(std::string_view sql, std::vector<Param> params)
    {
        pending_.push_back({std::string(sql), std::move(params)});
    }

    // Runs constant SQL that may hold several statements and takes no
    // parameters (the schema, the end of a transaction). commit: the
    // script ends a transaction, and a connection that breaks before its
    // answer leaves the transaction in doubt.
    std::optional<Error> runScript(std::string_view sql, bool commit = false)
    {
        if (!pending_.empty())
            if (auto sent = send({}, false); !sent)
                return sent.error();
        if (!conn_)
            return lost("the connection broke", false);
        const std::string script(sql);
        notices_.clear();
        if (!pq().PQsendQuery(conn_, script.c_str()))
            return failed(nullptr, commit).error();
        auto rows = collect(commit);
        if (!rows)
            return rows.error();
        return std::nullopt;
    }

    const std::string& lastState() const { return lastState_; }

    // A writing transaction of these statements alone, sent with its start
    // and its commit in one round trip: each one's rows. A connection that
    // breaks on the way leaves it in doubt.
    Result<std::vector<Rows>> commitAll(Commit commit, std::vector<Statement> statements)
    {
        pending_ = begin(Access::Write, commit);
        opening_ = false;
        statements.push_back({"COMMIT", {}});
        auto rows = send(std::move(statements), true);
        if (!rows) {
            if (conn_ && rows.error().kind() != ErrorKind::InDoubt)
                rollback();
            return rows.error();
        }
        rows.value().pop_back();
        return rows;
    }

    // Runs body in one transaction, committed when body returns nothing.
    // Run again when the server gave up on it for another transaction's
    // sake, after a pause, for as long as the ledger's timeout allows; and
    // once on a new connection when the old one turns out to have broken
    // since its last use (the round trip that starts the transaction
    // fails), which committed nothing.
    //
    // The start of the transaction goes out with its first statement, and
    // the writes body queues go out with the commit: an allocation is two
    // round trips, one that takes the counter's lock and reads the counter
    // and the pools, one that writes the board and commits.
    std::optional<Error> transaction(Access access, Commit commit,
                                     const std::function<std::optional<Error>()>& body)
    {
        const auto start = Clock::now();
        milliseconds pause{2};
        bool renewed = false;
        for (;;) {
            pending_ = begin(access, commit);
            opening_ = true;
            lostOpening_ = false;
            lastState_.clear();
            std::optional<Error> err = body();
            if (!err)
                if (auto committed = send({{"COMMIT", {}}}, true); !committed)
                    err = committed.error();
            if (!err)
                return std::nullopt;
            if (err->kind() == ErrorKind::ConnectionLost && lostOpening_ && !renewed) {
                renewed = true;
                if (auto again = reconnect())
                    return reconnectFailed(name_, *err, *again);
                continue;
            }
            // What the server said of the statement that failed, read
            // before the rollback's answer clears it.
            const Retry retry =
                err->kind() == ErrorKind::Failure ? retryFor(lastState_) : Retry::No;
            if (conn_ && err->kind() != ErrorKind::InDoubt)
                rollback();
            if (retry == Retry::No)
                return err;
            const auto left = timeout_ - (Clock::now() - start);
            if (retry == Retry::TimedOut || left <= Clock::duration::zero())
                return lockTimeout(name_, timeout_);
            std::uniform_int_distribution<long long> spread(pause.count() / 2, pause.count());
            std::this_thread::sleep_for(
                std::min<Clock::duration>(milliseconds(spread(random_)), left));
            pause = std::min(pause * 2, milliseconds(100));
        }
    }

private:
    // What a transaction that failed with the server's SQLSTATE state does:
    // gives up (any other failure); runs again, as the server gave it up
    // for another transaction's sake (40001 serialization_failure, 40P01
    // deadlock_detected); or gives up as a lock timeout, as a lock stayed
    // taken for as long as the transaction's lock_timeout (55P03
    // lock_not_available).
    enum class Retry { No, Again, TimedOut };
    static Retry retryFor(std::string_view state)
    {
        if (state == "40001" || state == "40P01")
            return Retry::Again;
        if (state == "55P03")
            return Retry::TimedOut;
        return Retry::No;
    }

    // The connection's time to connect: connect_timeout as libpq took it
    // from the URI or from the station (given), which libpq itself leaves
    // to whoever waits for a connection started without waiting.
    long long connectSeconds(long long given) const
    {
        long long seconds = given;
        if (PQconninfoOption* options = pq().PQconninfo(conn_)) {
            for (const PQconninfoOption* o = options; o->keyword; ++o)
                if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
                    std::from_chars(o->val, o->val + std::strlen(o->val), seconds);
                    // As libpq has it: 0 waits for ever, below 2 is 2.
                    seconds = seconds <= 0 ? std::numeric_limits<int>::max() / 1000
                                           : std::max<long long>(seconds, 2);
                }
            pq().PQconninfoFree(options);
        }
        return seconds;
    }

    // A connection that did not come about, and what the server said.
    Error connectFailed(const std::string& what)
    {
        std::string message = what;
        if (!notices_.empty())
            message += " (" + notices_ + ")";
        drop();
        return ledgerFault(name_, scrubLocation(message, location_));
    }

    // The start of a transaction, and its settings, local to it: how long
    // it waits for a row lock (0 is "do not wait": PostgreSQL's 0 would
    // mean "wait forever"), and for any statement, so that a server that
    // stops answering is noticed on its side too. Whatever the server's
    // default, a durable commit waits for the disk and a deferred one does
    // not (ledger/backend.h).
    std::vector<Statement> begin(Access access, Commit commit) const
    {
        std::vector<Param> settings = {
            number(static_cast<std::uint64_t>(std::max<long long>(1, timeout_.count()))),
            number(static_cast<std::uint64_t>(statementWait_.count()))};
        if (access == Access::Read)
            return {{"BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}},
                    {"SELECT set_config('lock_timeout', $1, true), "
                     "set_config('statement_timeout', $2, true)",
                     std::move(settings)}};
        settings.push_back(text(commit == Commit::Durable ? "on" : "off"));
        return {{"BEGIN ISOLATION LEVEL READ COMMITTED", {}},
                {"SELECT set_config('lock_timeout', $1, true), "
                 "set_config('statement_timeout', $2, true), "
                 "set_config('synchronous_commit', $3, true)",
                 std::move(settings)}};
    }

    void rollback()
    {
        pending_.clear();
        notices_.clear();
        (void)runScript("ROLLBACK");
    }

    // Sends what is queued and then statements, in one round trip; the rows
    // of statements.
    Result<std::vector<Rows>> send(std::vector<Statement> statements, bool commit)
    {
        const bool opening = std::exchange(opening_, false);
        std::vector<Statement> batch = std::exchange(pending_, {});
        const std::size_t queued = batch.size();
        for (Statement& statement : statements)
            batch.push_back(std::move(statement));
        auto rows = conn_ ? pipeline(batch, commit) : lost("the connection broke", false);
        if (!rows) {
            lostOpening_ = opening && rows.error().kind() == ErrorKind::ConnectionLost;
            return rows.error();
        }
        rows.value().erase(rows.value().begin(),
                           rows.value().begin() + static_cast<std::ptrdiff_t>(queued));
        return rows;
    }

    // The statements as one pipeline ended by one Sync. The server runs
    // them in order and, after one fails, skips the rest up to the Sync.
    Result<std::vector<Rows>> pipeline(const std::vector<Statement>& batch, bool commit)
    {
        notices_.clear();
        if (!pq().PQenterPipelineMode(conn_))
            return lost(firstLine(pq().PQerrorMessage(conn_)), false);
        for (const Statement& statement : batch) {
            std::vector<const char*> values;
            std::vector<int> lengths;
            std::vector<int> formats;
            for (const Param& param : statement.params) {
                values.push_back(param.null ? nullptr : param.value.c_str());
                lengths.push_back(static_cast<int>(param.value.size()));
                formats.push_back(param.binary ? 1 : 0);
            }
            if (!pq().PQsendQueryParams(conn_, statement.sql.c_str(),
                                        static_cast<int>(statement.params.size()), nullptr,
                                        values.data(), lengths.data(), formats.data(), 0))
                return lost(firstLine(pq().PQerrorMessage(conn_)), commit);
        }
        if (!pq().PQpipelineSync(conn_))
            return lost(firstLine(pq().PQerrorMessage(conn_)), commit);

        // Each statement's results end with a null; the Sync's own result
        // comes last.
        const auto deadline = Clock::now() + answerWait_;
        std::vector<ResultPtr> results(batch.size());
        ResultPtr failure;
        std::size_t answered = 0;
        for (;;) {
            // A connection that broke says so with an error result, once:
            // what follows is not the server's.
            if (pq().PQstatus(conn_) != CONNECTION_OK)
                return failed(failure.get(), commit).error();
            if (auto err = await(deadline, commit))
                return *err;
            ResultPtr result(pq().PQgetResult(conn_));
            if (!result) {
                if (++answered > batch.size())
                    return lost("its answers out of step with the statements sent", commit);
                continue;
            }
            const auto status = pq().PQresultStatus(result.get());
            if (status == PGRES_PIPELINE_SYNC)
                break;
            if (status == PGRES_PIPELINE_ABORTED)
                continue;
            if (!isOk(result.get())) {
                if (!failure)
                    failure = std::move(result);
            } else if (answered < batch.size()) {
                results[answered] = std::move(result);
            }
        }
        if (!pq().PQexitPipelineMode(conn_))
            return lost(firstLine(pq().PQerrorMessage(conn_)), commit);
        if (failure)
            return failed(failure.get(), commit).error();
        lastState_.clear();
        std::vector<Rows> rows;
        rows.reserve(results.size());
        for (ResultPtr& result : results)
            rows.emplace_back(std::move(result));
        return rows;
    }

    // Waits until libpq holds the next result, or the answer wait has
    // passed: a server that stopped answering is given up, with its
    // connection.
    std::optional<Error> await(Clock::time_point deadline, bool commit)
    {
        while (pq().PQisBusy(conn_)) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return lost("no answer within " + secondsText(answerWait_), commit);
            pollfd ready{pq().PQsocket(conn_), POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return lost(errnoText(errno), commit);
            if (!pq().PQconsumeInput(conn_))
                break;
        }
        return std::nullopt;
    }

    // Waits for the answer to what was just sent, until the answer wait
    // has passed: a server that stopped answering is given up, with its
    // connection.
    Result<Rows> collect(bool commit)
    {
        const auto deadline = Clock::now() + answerWait_;
        // The rows of the last statement are the script's; its first
        // failure is the one to report.
        ResultPtr last;
        ResultPtr failure;
        for (;;) {
            if (auto err = await(deadline, commit))
                return *err;
            ResultPtr result(pq().PQgetResult(conn_));
            if (!result)
                break;
            if (!isOk(result.get()) && !failure)
                failure = std::move(result);
            else
                last = std::move(result);
        }
        if (failure || !last)
            return failed(failure.get(), commit);
        lastState_.clear();
        return Rows(std::move(last));
    }

    static bool isOk(const PGresult* result)
    {
        const auto status = pq().PQresultStatus(result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

    // The error for a statement that failed with result (none: libpq gave
    // none, the connection is gone).
    Result<Rows> failed(const PGresult* result, bool commit)
    {
        const char* state = result ? pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        lastState_ = state ? state : "";
        const char* primary =
            result ? pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        const std::string what = primary ? primary : firstLine(pq().PQerrorMessage(conn_));
        if (pq().PQstatus(conn_) != CONNECTION_OK || connectionGone(lastState_))
            return lost(what, commit);
        // transaction() runs it again or gives up by the state (retryFor).
        if (retryFor(lastState_) == Retry::Again)
            return Error("try again");
        if (retryFor(lastState_) == Retry::TimedOut)
            return Error("lock wait");
        if (lastState_ == "25006") // read_only_sql_transaction
            return readOnlyLedger(name_);
        if (lastState_ == "57014") // query_canceled: the statement's own time ran out
            return ledgerFault(name_, "no answer within " + secondsText(statementWait_));
        return ledgerFault(name_, scrubLocation(what, location_));
    }

    // The connection is given up: what the server said last (its notices,
    // such as the reason it closed the connection) goes into the message.
    Error lost(const std::string& what, bool commit)
    {
        std::string message = what;
        if (!notices_.empty())
            message += " (" + notices_ + ")";
        drop();
        return Error("ledger " + name_ + ": " + scrubLocation(message, location_),
                     commit ? ErrorKind::InDoubt : ErrorKind::ConnectionLost);
    }

    void drop()
    {
        if (conn_)
            pq().PQfinish(conn_);
        conn_ = nullptr;
    }

    // libpq's notices and the server's messages outside a statement (a
    // FATAL before it closes the connection) would go to standard error as
    // they are; they are kept for the message of the failure they explain.
    static void keepNotice(void* self, const char* message)
    {
        auto& connection = *static_cast<Connection*>(self);
        std::string line = firstLine(message);
        // "FATAL:  terminating connection ...": the severity is the
        // station's own business.
        if (const auto colon = line.find(":  "); colon != std::string::npos && colon < 10)
            line.erase(0, colon + 3);
        if (!connection.notices_.empty())
            connection.notices_ += "; ";
        connection.notices_ += line;
    }

    std::string location_;
    std::string name_;
    milliseconds timeout_;
    milliseconds statementWait_;
    milliseconds answerWait_;
    PGconn* conn_ = nullptr;
    // What goes out with the next statement that needs an answer: the
    // start of the transaction, and writes (queue).
    std::vector<Statement> pending_;
    bool opening_ = false;     // the next round trip starts the transaction
    bool lostOpening_ = false; // the connection broke on that round trip
    std::string lastState_;
    std::string notices_;
    std::minstd_rand random_;
};

class PostgresLedger final : public LedgerBackend {
public:
    explicit PostgresLedger(std::unique_ptr<Connection> db) : db_(std::move(db)) {}

    const std::string& name() const override { return db_->name(); }

    std::optional<Error> transaction(Access access, Commit commit,
                                     const std::function<std::optional<Error>()>& body) override
    {
        return db_->transaction(access, commit, body);
    }

    // A transaction of its own that changes the board's own row (no other
    // station waits for it) and waits for its commit to be on the disk: the
    // server's log is written in order, so every earlier commit of this
    // session is on the disk with it. A transaction that writes nothing
    // would not wait.
    //
    // It may run on another server connection than the commit did: a new
    // one after the old one broke, or one a pooler hands out. If the server
    // crashed in between, the commit was lost with its memory, and the
    // board's row is not there: that is no success but an allocation to
    // settle (Ledger::settle), as after a connection that broke.
    std::optional<Error> durable(const std::string& serial) override
    {
        std::vector<Statement> touch;
        touch.push_back({"UPDATE boards SET updated = updated WHERE serial = $1 RETURNING serial",
                         {text(serial)}});
        auto rows = db_->commitAll(Commit::Durable, std::move(touch));
        if (!rows) {
            // Broken on the way of this commit or before: whether the
            // allocation is on the disk is not known either way.
            if (rows.error().kind() == ErrorKind::InDoubt)
                return Error(rows.error().message(), ErrorKind::ConnectionLost);
            return rows.error();
        }
        if (rows.value().front().size() != 1)
            return Error("ledger " + db_->name() + ": board " + serial +
                             " is gone: the server lost its allocation",
                         ErrorKind::ConnectionLost);
        return std::nullopt;
    }

    std::optional<Error> reconnect() override { return db_->reconnect(); }

    // The server keeps the ledger's files.
    std::optional<Error> checkFile() override { return std::nullopt; }

    // A ledger is in its database once init's transaction has committed.
    std::optional<Error> publishLedger() override { return std::nullopt; }

    // The inits' lock (kInitLock) first; then a ledger of any release is
    // refused: init never overwrites one.
    std::optional<Error> claimForInit() override
    {
        if (auto lock = db_->run(kInitLock); !lock)
            return lock.error();
        auto exists = db_->run("SELECT to_regclass('ledger') IS NOT NULL");
        if (!exists)
            return exists.error();
        if (exists.value().text(0, 0) == "t")
            return alreadyInitialised(db_->name());
        return std::nullopt;
    }

    std::optional<Error> createSchema() override
    {
        return db_->runScript(ledgerSchema(kPostgresTypes));
    }

    std::optional<Error> insertLedger(const LedgerSetup& setup, std::int64_t schemaVersion) override
    {
        auto ledger =
            db_->run(kServerInsertLedger,
                     {number(static_cast<std::uint64_t>(schemaVersion)), text(setup.pattern.text()),
                      number(setup.firstCounter), text(setup.time)});
        if (!ledger)
            return ledger.error();
        return std::nullopt;
    }

    Result<std::int64_t> schemaVersion() override
    {
        auto version = db_->run(kServerSchemaVersion);
        if (!version) {
            if (db_->lastState() == "42P01") // undefined_table: no ledger in this database
                return notInitialised(db_->name());
            return version.error();
        }
        if (version.value().size() != 1)
            return notInitialised(db_->name());
        return static_cast<std::int64_t>(version.value().number(0, 0));
    }

    std::optional<Error> upgradeSchema(std::int64_t from) override
    {
        return db_->runScript(schemaUpgrade(from, kPostgresTypes));
    }

    Result<LedgerSummary> readSummary(bool lock) override
    {
        // One round trip: the pools are read after the counter's lock is
        // held, with a snapshot of their own that holds every allocation
        // committed before it.
        std::vector<Statement> statements;
        statements.push_back(
            {std::string(lock ? std::string_view(kServerLockLedger) : kServerSelectLedger), {}});
        statements.push_back({std::string(kServerSelectPools), {}});
        auto read = db_->runAll(std::move(statements));
        if (!read)
            return read.error();
        const Rows& ledger = read.value()[0];
        if (ledger.size() != 1)
            return notInitialised(db_->name());
        auto pattern = parseSerialPattern(ledger.text(0, 0));
        if (!pattern)
            return ledgerFault(db_->name(), "serial pattern: " + pattern.error().message());
        LedgerSummary summary{std::move(pattern).value(), ledger.number(0, 1), {}};
        const Rows& r = read.value()[1];
        for (int i = 0; i < r.size(); ++i)
            summary.pools.push_back({{r.number(i, 0), r.number(i, 1)}, r.number(i, 2)});
        return summary;
    }

    std::optional<Error> insertPool(const MacRange& range, const std::string& time) override
    {
        db_->queue(kServerInsertPool, {number(range.first), number(range.last), text(time)});
        return std::nullopt;
    }

    // Everything allocate writes, in one statement: the template (once per
    // content), the board, its addresses and fields, its first event, and
    // the pool's and the counter's next values. The unique constraints on the serial
    // number, the counter and every address back up the arithmetic. It goes
    // out with the commit.
    std::optional<Error> insertBoard(const NewBoard& board) override
    {
        const AllocationRequest& request = board.request;
        const Allocation& allocation = board.allocation;
        std::vector<std::string> names, values;
        for (const BoardField& field : request.fields) {
            names.push_back(field.name);
            values.push_back(field.value);
        }
        db_->queue(
            "WITH template AS (INSERT INTO templates (sha256, body) VALUES ($9, $10) "
            "ON CONFLICT (sha256) DO NOTHING), "
            "board AS (INSERT INTO boards (serial, counter, variant, state, station, allocated, "
            "updated, board_date, pool, template_name, template_sha256, allocation, work_order, "
            "software) VALUES ($1, $2, $3, 'allocated', $4, $5, $5, $6, $7, $8, $9, $13, $14, "
            "$15)), "
            "addresses AS (INSERT INTO macs (mac, serial, idx) SELECT $11::bigint + i, $1, i "
            "FROM generate_series(0, $12::integer - 1) AS i), "
            "fields AS (INSERT INTO fields (serial, name, value) SELECT $1, f.name, f.value "
            "FROM unnest($16::text[], $17::text[]) AS f (name, value)), "
            "event AS (INSERT INTO events (serial, seq, event_time, station, event, detail, "
            "software) VALUES ($1, 1, $5, $4, 'allocated', '', $15)), "
            "pool AS (UPDATE pools SET next_mac = $11::bigint + $12::integer WHERE first_mac = $7) "
            "UPDATE ledger SET next_counter = $2::bigint + 1 WHERE id = 1",
            {text(allocation.serial), number(allocation.counter), text(request.variant),
             text(request.station), text(request.time), text(request.date), number(board.pool),
             text(request.templateName), text(request.templateSHA256), bytes(request.templateText),
             number(allocation.macs.front()), number(allocation.macs.size()), text(allocation.id),
             textOrNull(request.workOrder), textOrNull(request.software), text(textArray(names)),
             text(textArray(values))});
        return std::nullopt;
    }

    Result<std::string> allocatedAs(const std::string& allocationId) override
    {
        auto rows = db_->run(kServerSelectAllocation, {text(allocationId)});
        if (!rows)
            return rows.error();
        return rows.value().size() == 1 ? rows.value().text(0, 0) : std::string();
    }

    Result<BoardState> lockBoard(const std::string& serial) override
    {
        auto current = db_->run(kServerLockBoard, {text(serial)});
        if (!current)
            return current.error();
        if (current.value().size() != 1)
            return unknownBoard(db_->name(), serial);
        const std::string stateText = current.value().text(0, 0);
        const auto state = parseState(stateText);
        if (!state)
            return ledgerFault(db_->name(), "board " + serial + " has state " + stateText);
        return *state;
    }

    // It goes out with the commit, the event's outbox row in the same
    // statement: no round trip more.
    std::optional<Error> updateBoard(const RecordedEvent& event) override
    {
        const Outcome& outcome = event.outcome;
        std::vector<Param> params = {text(outcome.serial),
                                     text(stateName(event.next)),
                                     text(outcome.time),
                                     textOrNull(outcome.commonCRC),
                                     textOrNull(outcome.deviceCRC),
                                     textOrNull(outcome.sha256),
                                     textOrNull(outcome.date),
                                     text(outcome.station),
                                     text(eventName(outcome.kind)),
                                     text(outcome.detail),
                                     textOrNull(event.software)};
        constexpr std::string_view kBoardAndEvent =
            "WITH board AS (UPDATE boards SET state = $2, updated = $3, "
            "common_crc = COALESCE($4, common_crc), device_crc = COALESCE($5, device_crc), "
            "image_sha256 = COALESCE($6, image_sha256), "
            "board_date = COALESCE($7, board_date) WHERE serial = $1), "
            "event AS (INSERT INTO events (serial, seq, event_time, station, event, detail, "
            "image_sha256, software) SELECT $1, COALESCE(MAX(seq), 0) + 1, $3, $8, $9, $10, $6, "
            "$11 FROM events WHERE serial = $1 RETURNING seq) ";
        if (event.outboxId.empty()) {
            db_->queue(std::string(kBoardAndEvent) + "SELECT seq FROM event", std::move(params));
            return std::nullopt;
        }
        params.push_back(text(event.outboxId));
        db_->queue(std::string(kBoardAndEvent) +
                       "INSERT INTO outbox (event_id, serial, seq) SELECT $12, $1, seq FROM event",
                   std::move(params));
        return std::nullopt;
    }

    Result<std::vector<BoardEntry>> readBoards(const BoardQuery& query) override
    {
        // The templates' bytes come in the same round trip.
        std::vector<Param> params;
        for (const std::string& value : boardsQueryValues(query))
            params.push_back(text(value));
        auto rows = db_->run(serverSql(boardsQuery(query, query.withTemplate)), params);
        if (!rows)
            return rows.error();
        std::vector<BoardEntry> found;
        for (int i = 0; i < rows.value().size(); ++i) {
            found.push_back(boardFromRow(rows.value().row(i)));
            if (query.withTemplate)
                found.back().templateText = rows.value().bytes(i, 14);
        }
        if (auto err = readDetails(found, query.serial))
            return *err;
        return found;
    }

    Result<std::vector<StationActivity>> readStationActivity(const EventWindow& window) override
    {
        auto rows = db_->run(serverSql(stationActivityQuery()),
                             {text(window.hourAgo), text(window.dayStart), text(window.since())});
        if (!rows)
            return rows.error();
        std::vector<StationActivity> found;
        for (int i = 0; i < rows.value().size(); ++i)
            found.push_back(activityFromRow(rows.value().row(i)));
        return found;
    }

    // Rows another sender's transaction holds are passed over (SKIP
    // LOCKED), and the lease keeps them its own while it sends.
    Result<std::vector<std::int64_t>> leaseOutbox(const OutboxLease& lease) override
    {
        static const std::string query = serverSql(leaseOutboxQuery(true, kServerClock));
        auto rows = db_->run(query, {text(lease.claimer), text(lease.until), text(lease.now),
                                     number(lease.limit), text(lease.serial),
                                     number(static_cast<std::uint64_t>(lease.leaseSeconds))});
        if (!rows)
            return rows.error();
        std::vector<std::int64_t> orders;
        for (int i = 0; i < rows.value().size(); ++i)
            orders.push_back(static_cast<std::int64_t>(rows.value().number(i, 0)));
        return orders;
    }

    // One round trip: the events, their boards' addresses and fields.
    Result<std::vector<OutboxFacts>>
    readOutboxEvents(const std::vector<std::int64_t>& orders) override
    {
        std::string list = "{";
        for (const std::int64_t order : orders)
            list += (list.size() > 1 ? "," : "") + std::to_string(order);
        list += "}";
        std::vector<Statement> statements;
        statements.push_back({serverSql(outboxEventsQuery(kInOrders)), {text(list)}});
        statements.push_back({serverSql(outboxMacsQuery(kInOrders)), {text(list)}});
        statements.push_back({serverSql(outboxFieldsQuery(kInOrders)), {text(list)}});
        auto read = db_->runAll(std::move(statements));
        if (!read)
            return read.error();
        std::vector<OutboxFacts> found;
        const Rows& events = read.value()[0];
        for (int i = 0; i < events.size(); ++i)
            found.push_back(outboxFactsFromRow(events.row(i)));
        BoardDetails details(found);
        const Rows& macs = read.value()[1];
        for (int i = 0; i < macs.size(); ++i)
            details.addMac(macs.row(i));
        const Rows& fields = read.value()[2];
        for (int i = 0; i < fields.size(); ++i)
            details.addField(fields.row(i));
        BoardDetails::share(found);
        return found;
    }

    Result<bool> markOutbox(const OutboxMark& mark) override
    {
        using Kind = OutboxMark::Kind;
        auto rows = [&] {
            if (mark.kind == Kind::Delivered)
                return db_->run(kServerMarkDelivered, {text(mark.id), text(mark.time)});
            if (mark.kind == Kind::TryAgain) {
                static const std::string tryAgain = serverSql(markTryAgainQuery(kServerClock));
                return db_->run(tryAgain, {text(mark.id), text(mark.error), text(mark.time),
                                           number(static_cast<std::uint64_t>(mark.delaySeconds)),
                                           text(mark.claimer)});
            }
            if (mark.kind == Kind::Released)
                return db_->run(kServerReleaseOutbox, {text(mark.id), text(mark.claimer)});
            return db_->run(kServerMarkRejected,
                            {text(mark.id), number(mark.status), text(mark.answer),
                             text(mark.error), text(mark.claimer)});
        }();
        if (!rows)
            return rows.error();
        return rows.value().size() > 0;
    }

    Result<std::uint64_t> requeueRejected() override
    {
        auto rows = db_->run(kServerRequeueRejected);
        if (!rows)
            return rows.error();
        return static_cast<std::uint64_t>(rows.value().size());
    }

    Result<std::vector<OutboxRow>> readOutboxRows() override
    {
        auto rows = db_->run(kServerSelectOutboxRows);
        if (!rows)
            return rows.error();
        std::vector<OutboxRow> found;
        for (int i = 0; i < rows.value().size(); ++i)
            found.push_back(outboxRowFromRow(rows.value().row(i)));
        return found;
    }

    Result<std::uint64_t> countPendingOutbox(const PendingScope& scope) override
    {
        auto rows = scope.serial.empty() ? db_->run(kServerCountStationPending,
                                                    {text(scope.station), text(scope.since)})
                                         : db_->run(kServerCountBoardPending, {text(scope.serial)});
        if (!rows)
            return rows.error();
        return rows.value().row(0).number(0);
    }

    Result<OutboxSummary> readOutboxSummary() override
    {
        std::vector<Statement> statements;
        statements.push_back({std::string(std::string_view(kServerSelectOutboxCounts)), {}});
        statements.push_back({std::string(std::string_view(kServerSelectLastOutboxError)), {}});
        auto read = db_->runAll(std::move(statements));
        if (!read)
            return read.error();
        OutboxSummary summary;
        if (read.value()[0].size() == 1)
            outboxCountsFromRow(read.value()[0].row(0), summary);
        if (read.value()[1].size() == 1) {
            summary.lastError = read.value()[1].text(0, 0);
            summary.lastErrorTime = read.value()[1].text(0, 1);
        }
        return summary;
    }

private:
    // The addresses and the history of boards (all of them, or the one with
    // serial onlySerial).
    std::optional<Error> readDetails(std::vector<BoardEntry>& boards, const std::string& onlySerial)
    {
        BoardDetails details(boards);
        const bool oneBoard = !onlySerial.empty();
        std::vector<Param> params;
        if (oneBoard)
            params.push_back(text(onlySerial));
        std::vector<Statement> statements;
        statements.push_back({serverSql(macRowsQuery(oneBoard)), params});
        statements.push_back({serverSql(eventRowsQuery(oneBoard)), params});
        statements.push_back({serverSql(fieldRowsQuery(oneBoard)), std::move(params)});
        auto read = db_->runAll(std::move(statements));
        if (!read)
            return read.error();
        const Rows& macs = read.value()[0];
        for (int i = 0; i < macs.size(); ++i)
            details.addMac(macs.row(i));
        const Rows& events = read.value()[1];
        for (int i = 0; i < events.size(); ++i)
            details.addEvent(events.row(i));
        const Rows& fields = read.value()[2];
        for (int i = 0; i < fields.size(); ++i)
            details.addField(fields.row(i));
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

bool connectionGone(std::string_view state)
{
    return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

Result<std::unique_ptr<LedgerBackend>> newPostgresLedger(const std::string& uri,
                                                         const LedgerOptions& options)
{
    return openPostgresLedger(uri, options);
}

Result<std::unique_ptr<LedgerBackend>> openPostgresLedger(const std::string& uri,
                                                          const LedgerOptions& options)
{
    auto db = connect(uri, options);
    if (!db)
        return db.error();
    return std::unique_ptr<LedgerBackend>(std::make_unique<PostgresLedger>(std::move(db).value()));
}
