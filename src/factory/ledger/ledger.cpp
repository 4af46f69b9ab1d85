#include "ledger/ledger.h"

#include "clock.h"
#include "fileio.h"
#include "ledger/backend.h"
#include "ledger/listing.h"
#include "ledger/postgres/location.h"
#include "ledger/postgres/postgres_ledger.h"
#include "ledger/sqlite/sqlite_ledger.h"
#include "text.h"

#include <algorithm>
#include <thread>

namespace {

// A new allocation's id: 128 random bits, as 32 hexadecimal digits. The
// random source fails only on a kernel without getrandom (before 3.17).
std::string newAllocationId()
{
    auto id = randomHex(16);
    return id ? std::move(id).value() : std::string(32, '0');
}

// A new event's id for the outbox: "evt_" and 128 random bits as 32
// hexadecimal digits, unique among the ledger's events (its index refuses
// a second one), so that a receiver drops a repeat by it.
Result<std::string> newEventId()
{
    auto id = randomHex(16);
    if (!id)
        return id.error().wrap("an event's id");
    return "evt_" + std::move(id).value();
}

bool connectionBroke(const Error& error)
{
    return error.kind() == ErrorKind::ConnectionLost || error.kind() == ErrorKind::InDoubt;
}

using BackendOf = Result<std::unique_ptr<LedgerBackend>> (*)(const std::string& location,
                                                             const LedgerOptions& options);

// The backend that takes location, by sqlite or postgres; none for what
// no backend reads.
Result<std::unique_ptr<LedgerBackend>> backendFor(const std::string& location,
                                                  const LedgerOptions& options, BackendOf sqlite,
                                                  BackendOf postgres)
{
    if (auto err = locationError(location))
        return *err;
    return (isPostgresLocation(location) ? postgres : sqlite)(location, options);
}

} // namespace

const char* ledgerSoftware()
{
    return IDPLATE_VERSION;
}

std::string ledgerDisplayName(std::string_view location)
{
    if (locationKind(location) == LocationKind::SqliteFile)
        return std::string(location);
    return postgresDisplayName(location);
}

std::vector<std::string> ledgerFiles(const std::string& location)
{
    if (locationKind(location) != LocationKind::SqliteFile)
        return {};
    // SQLite follows a symbolic link to the ledger and keeps its log and
    // index beside the file it names: those are the files to keep, and the
    // names beside the link too, which a link planted there would reach.
    std::vector<std::string> names = {location};
    if (const auto real = realPathOf(location); real && *real != resolvedName(location))
        names.push_back(*real);
    std::vector<std::string> files;
    for (const std::string& name : names)
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            files.push_back(name + suffix);
    return files;
}

Result<std::unique_ptr<LedgerBackend>> newLedgerBackend(const std::string& location,
                                                        const LedgerOptions& options)
{
    return backendFor(location, options, newSqliteLedger, newPostgresLedger);
}

std::optional<Error> initLedger(LedgerBackend& backend, const LedgerSetup& setup)
{
    auto err = backend.transaction(Access::Write, Commit::Durable, [&]() -> std::optional<Error> {
        if (auto claimed = backend.claimForInit())
            return claimed;
        if (auto schema = backend.createSchema())
            return schema;
        if (auto ledger = backend.insertLedger(setup, kSchemaVersion))
            return ledger;
        for (const MacRange& range : setup.pools)
            if (auto pool = backend.insertPool(range, setup.time))
                return pool;
        return std::nullopt;
    });
    if (err)
        return err;
    return backend.publishLedger();
}

std::optional<Error> initLedger(const std::string& location, const LedgerSetup& setup,
                                const LedgerOptions& options)
{
    auto backend = newLedgerBackend(location, options);
    if (!backend)
        return backend.error();
    return initLedger(*backend.value(), setup);
}

Result<std::unique_ptr<LedgerBackend>> openLedgerBackend(const std::string& location,
                                                         const LedgerOptions& options)
{
    return backendFor(location, options, openSqliteLedger, openPostgresLedger);
}

namespace {

// The schema version of the ledger, brought up to this program's when it
// is older: under the counter's lock, so that stations opening an old
// ledger at once bring it up once.
std::optional<Error> checkSchema(LedgerBackend& backend)
{
    std::int64_t version = 0;
    auto read = [&]() -> std::optional<Error> {
        auto found = backend.schemaVersion();
        if (!found)
            return found.error();
        version = found.value();
        return checkSchemaVersion(backend.name(), version);
    };
    if (auto err = backend.transaction(Access::Read, Commit::Durable, read))
        return err;
    if (version == kSchemaVersion)
        return std::nullopt;
    auto err = backend.transaction(Access::Write, Commit::Durable, [&]() -> std::optional<Error> {
        if (auto locked = backend.readSummary(true); !locked)
            return locked.error();
        if (auto again = read())
            return again;
        return version < kSchemaVersion ? backend.upgradeSchema(version) : std::nullopt;
    });
    if (err && !isRefusal(*err))
        return err->wrap("bringing the schema of ledger " + backend.name() + " from version " +
                         std::to_string(version) + " to " + std::to_string(kSchemaVersion) +
                         " (the ledger's owner, who ran init, may have to open it once)");
    return err;
}

} // namespace

Result<std::unique_ptr<Ledger>> openLedger(const std::string& location,
                                           const LedgerOptions& options)
{
    auto backend = openLedgerBackend(location, options);
    if (!backend)
        return backend.error();
    if (auto err = checkSchema(*backend.value()))
        return *err;
    return std::make_unique<Ledger>(std::move(backend).value(), options);
}

Ledger::Ledger(std::unique_ptr<LedgerBackend> backend, LedgerOptions options)
        : backend_(std::move(backend)), options_(options)
{}

Ledger::~Ledger() = default;

const std::string& Ledger::name() const
{
    return backend_->name();
}

std::optional<Error> Ledger::addPool(const MacRange& range, const std::string& time)
{
    // Under the counter's lock: two stations adding overlapping pools at
    // once must not both pass the check.
    return backend_->transaction(Access::Write, Commit::Durable, [&]() -> std::optional<Error> {
        auto ledger = backend_->readSummary(true);
        if (!ledger)
            return ledger.error();
        if (auto err = checkNoOverlap(ledger.value().pools, range))
            return err;
        return backend_->insertPool(range, time);
    });
}

Result<Allocation, AllocationError> Ledger::allocate(const AllocationRequest& request)
{
    // A ledger deleted under the station, or under a second name, takes
    // boards that no other station, and no later run, ever sees: nothing
    // more is allocated from it.
    if (gone_)
        return AllocationError(*gone_, AllocationFault::Gone);
    if (auto err = backend_->checkFile()) {
        gone_ = refusal(err->message());
        return AllocationError(*gone_, AllocationFault::Gone);
    }
    Allocation allocation;
    allocation.id = newAllocationId();
    // Every station queues on the counter's lock, and each one reads the
    // counter and the pools as the previous one committed them. The commit
    // does not wait for the disk, so the lock is free again at once; then
    // the commit is made durable outside it, where the stations' syncs
    // overlap.
    // What the arithmetic refused, on the last try.
    AllocationFault exhausted = AllocationFault::Fault;
    AllocationRequest recorded = request;
    recorded.software = ledgerSoftware();
    auto allocateOnce = [&]() -> std::optional<Error> {
        const std::string id = allocation.id;
        allocation = {};
        allocation.id = id;
        exhausted = AllocationFault::Fault;
        auto summary = backend_->readSummary(true);
        if (!summary)
            return summary.error();
        const LedgerSummary& ledger = summary.value();
        auto serial = takeSerial(ledger.pattern, ledger.nextCounter);
        if (!serial) {
            exhausted = AllocationFault::SerialsExhausted;
            return serial.error();
        }
        auto block = takeMacBlock(ledger.pools, request.macCount, request.variant);
        if (!block) {
            exhausted = AllocationFault::PoolsExhausted;
            return block.error();
        }
        allocation.serial = serial.value();
        allocation.counter = ledger.nextCounter;
        for (unsigned i = 0; i < block.value().count; ++i)
            allocation.macs.push_back(block.value().first + i);
        return backend_->insertBoard(
            {recorded, allocation, ledger.pools[block.value().pool].range.first});
    };
    // A connection that breaks before the commit went out committed
    // nothing: once more on a new one. One that breaks on the way of the
    // commit, or before the commit is on the disk, leaves the allocation in
    // doubt until the ledger has been asked.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto err = backend_->transaction(Access::Write, Commit::Deferred, allocateOnce);
        bool committed = !err;
        if (committed)
            err = backend_->durable(allocation.serial);
        if (!err)
            return allocation;
        if (!connectionBroke(*err))
            return AllocationError(*err, exhausted);
        if (!committed && err->kind() == ErrorKind::ConnectionLost) {
            if (auto again = backend_->reconnect())
                return AllocationError(reconnectFailed(name(), *err, *again),
                                       AllocationFault::Fault);
            continue;
        }
        auto held = settle(allocation);
        // The serial number is this board's only if the commit went
        // through; if it did not, the next board of any station may have
        // it by now. So the advice never says to void it, only how to tell.
        if (!held)
            return AllocationError(
                Error("ledger " + name() +
                      ": the connection broke as this board was allocated, and whether the "
                      "ledger holds its allocation is not known (" +
                      held.error().message() +
                      "); nothing was written to the chip. Once the ledger answers again, "
                      "list shows whose " +
                      allocation.serial + " is: allocated by station " + request.station + " at " +
                      request.time +
                      ", it is this board's and may be voided; anything else is another "
                      "board's, or nobody's, and must not be voided"),
                AllocationFault::Fault);
        if (held.value())
            return allocation;
        // Never committed: the next serial number and addresses, which may
        // well be the same ones.
    }
    return AllocationError(ledgerFault(name(), "the connection broke on every try to allocate"),
                           AllocationFault::Fault);
}

Result<bool> Ledger::settle(const Allocation& allocation)
{
    // A server that restarts may take the new connection and then end it,
    // as it goes down once more, before it has answered: asked again, until
    // the ledger's timeout has passed (each new connection itself waits for
    // a server that refuses them), with a pause in between for a pooler
    // that takes connections at once while its server is down.
    const auto deadline = std::chrono::steady_clock::now() + options_.lockTimeout;
    std::chrono::milliseconds pause{50};
    for (;;) {
        auto held = settleOnce(allocation);
        if (held || !connectionBroke(held.error()) ||
            std::chrono::steady_clock::now() + pause >= deadline)
            return held;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

Result<bool> Ledger::settleOnce(const Allocation& allocation)
{
    if (auto err = backend_->reconnect())
        return *err;
    std::string serial;
    auto err = backend_->transaction(Access::Write, Commit::Durable, [&]() -> std::optional<Error> {
        // The counter's lock: an allocation still on its way on the broken
        // connection holds it until the database has committed or dropped
        // it.
        if (auto locked = backend_->readSummary(true); !locked)
            return locked.error();
        auto found = backend_->allocatedAs(allocation.id);
        if (!found)
            return found.error();
        serial = found.value();
        return std::nullopt;
    });
    if (err)
        return *err;
    if (serial.empty())
        return false;
    if (serial != allocation.serial)
        return ledgerFault(name(), "allocation " + allocation.id + " holds board " + serial +
                                       ", not " + allocation.serial);
    if (auto synced = backend_->durable(serial))
        return *synced;
    return true;
}

std::optional<Error> Ledger::record(const Outcome& outcome)
{
    // Only what was verified on the chip reaches the ledger: the image's
    // checksums, and a rework's new date, come with a successful write.
    Outcome applied = outcome;
    const bool verified =
        outcome.kind == EventKind::Programmed || outcome.kind == EventKind::Reworked;
    if (!verified) {
        applied.commonCRC.clear();
        applied.deviceCRC.clear();
        applied.sha256.clear();
    }
    if (outcome.kind != EventKind::Reworked)
        applied.date.clear();
    // One id for the event, however many tries it takes to record it.
    std::string outboxId;
    if (deliveredToMES(outcome.kind)) {
        auto id = newEventId();
        if (!id)
            return ledgerFault(name(), id.error().message());
        outboxId = std::move(id).value();
    }
    // A broken connection is opened again, and the event recorded on the
    // new one; a server that restarted twice in a row is ridden through
    // too.
    auto err = recordOnce(applied, outboxId);
    for (int attempt = 0; attempt < 3 && err && connectionBroke(*err); ++attempt) {
        if (auto again = backend_->reconnect())
            return reconnectFailed(name(), *err, *again);
        // The event may have landed before the connection broke.
        if (err->kind() == ErrorKind::InDoubt && recorded(applied))
            return std::nullopt;
        err = recordOnce(applied, outboxId);
    }
    return err;
}

std::optional<Error> Ledger::recordOnce(const Outcome& outcome, const std::string& outboxId)
{
    // A void, an operator's decision, is on the disk at once; what the
    // station records after a write is not waited for (backend.h).
    const Commit commit = outcome.kind == EventKind::Voided ? Commit::Durable : Commit::Deferred;
    return backend_->transaction(Access::Write, commit, [&]() -> std::optional<Error> {
        auto current = backend_->lockBoard(outcome.serial);
        if (!current)
            return current.error();
        auto next = stateAfter(outcome.serial, current.value(), outcome.kind);
        if (!next)
            return next.error();
        return backend_->updateBoard({outcome, next.value(), ledgerSoftware(), outboxId});
    });
}

bool Ledger::recorded(const Outcome& outcome)
{
    auto entry = board(outcome.serial);
    if (!entry || entry.value().history.empty())
        return false;
    const BoardEvent& last = entry.value().history.back();
    return last.kind == outcome.kind && last.time == outcome.time &&
           last.station == outcome.station && last.detail == outcome.detail;
}

std::optional<Error> Ledger::reading(const std::function<std::optional<Error>()>& body)
{
    auto err = backend_->transaction(Access::Read, Commit::Durable, body);
    if (!err || !connectionBroke(*err))
        return err;
    if (auto again = backend_->reconnect())
        return reconnectFailed(name(), *err, *again);
    return backend_->transaction(Access::Read, Commit::Durable, body);
}

template <typename T>
Result<T> Ledger::readValue(const std::function<Result<T>()>& read)
{
    std::optional<T> value;
    auto err = reading([&]() -> std::optional<Error> {
        auto got = read();
        if (!got)
            return got.error();
        value = std::move(got).value();
        return std::nullopt;
    });
    if (err)
        return *err;
    return std::move(*value);
}

Result<std::vector<BoardEntry>> Ledger::read(const BoardQuery& query)
{
    return readValue<std::vector<BoardEntry>>([&] { return backend_->readBoards(query); });
}

Result<BoardEntry> Ledger::board(const std::string& serial)
{
    auto found =
        read({.state = std::nullopt, .serial = serial, .withTemplate = true, .fields = {}});
    if (!found)
        return found.error();
    if (found.value().empty())
        return unknownBoard(name(), serial);
    return std::move(found.value().front());
}

Result<std::vector<BoardEntry>> Ledger::boards(std::optional<BoardState> state,
                                               const std::vector<BoardField>& fields)
{
    return read({.state = state, .serial = "", .withTemplate = false, .fields = fields});
}

Result<LedgerSummary> Ledger::summary()
{
    return readValue<LedgerSummary>([&] { return backend_->readSummary(false); });
}

Result<std::vector<StationActivity>> Ledger::stationActivity(const EventWindow& window)
{
    auto found = readValue<std::vector<StationActivity>>(
        [&] { return backend_->readStationActivity(window); });
    // By name, byte by byte: a database's collation would order them by
    // its locale's rules, each backend its own way.
    if (found)
        std::sort(found.value().begin(), found.value().end(),
                  [](const auto& a, const auto& b) { return a.station < b.station; });
    return found;
}

std::optional<Error> Ledger::writing(Commit commit,
                                     const std::function<std::optional<Error>()>& body)
{
    auto err = backend_->transaction(Access::Write, commit, body);
    if (!err || !connectionBroke(*err))
        return err;
    if (auto again = backend_->reconnect())
        return reconnectFailed(name(), *err, *again);
    return backend_->transaction(Access::Write, commit, body);
}

Result<std::vector<OutboxEvent>>
Ledger::claimOutbox(const std::string& claimer, std::uint64_t limit, std::chrono::seconds lease,
                    const std::optional<std::string>& now, const std::optional<std::string>& serial)
{
    // Without a time given, the backend's SQL takes the ledger's clock.
    std::string from, until;
    if (now) {
        const auto start = parseUtcText(*now);
        if (!start)
            return Error("claim of the outbox at " + *now + ": not a UTC time");
        from = *now;
        until = utcText(*start + static_cast<std::time_t>(lease.count()));
    }
    const std::string board = serial.value_or("");
    std::vector<std::int64_t> orders;
    // Durable: the claim's commit, and every commit before it (each event
    // that is sent now), is on the disk before anything is sent.
    auto err = writing(Commit::Durable, [&]() -> std::optional<Error> {
        auto leased = backend_->leaseOutbox(
            {claimer, limit, from, until, board, static_cast<std::int64_t>(lease.count())});
        if (!leased)
            return leased.error();
        orders = std::move(leased).value();
        return std::nullopt;
    });
    if (err)
        return *err;
    std::vector<OutboxEvent> events;
    if (orders.empty())
        return events;
    // The events' facts, read once the claim is committed, outside the
    // write lock the stations wait for: nothing of an event changes once
    // it is recorded, and its row is this claimer's now. A read that fails
    // leaves the claimed events leased, to be claimed again once the lease
    // has run out.
    std::vector<OutboxFacts> claimed;
    if (auto read = reading([&]() -> std::optional<Error> {
            auto facts = backend_->readOutboxEvents(orders);
            if (!facts)
                return facts.error();
            claimed = std::move(facts).value();
            return std::nullopt;
        }))
        return *read;
    for (const OutboxFacts& facts : claimed)
        events.push_back(
            {facts.id, facts.board.serial, facts.event.kind, facts.tries, eventDocument(facts)});
    return events;
}

Result<std::vector<bool>> Ledger::markAll(const std::vector<OutboxMark>& marks)
{
    std::vector<bool> marked;
    auto err = writing(Commit::Deferred, [&]() -> std::optional<Error> {
        // Again from the first after a broken connection: nothing of the
        // rolled back attempt stays.
        marked.clear();
        for (const OutboxMark& mark : marks) {
            auto done = backend_->markOutbox(mark);
            if (!done)
                return done.error();
            marked.push_back(done.value());
        }
        return std::nullopt;
    });
    if (err)
        return *err;
    return marked;
}

Result<bool> Ledger::mark(const OutboxMark& mark)
{
    auto marked = markAll({mark});
    if (!marked)
        return marked.error();
    return static_cast<bool>(marked.value().front());
}

Result<std::vector<bool>> Ledger::outboxDeliveredAll(const std::vector<std::string>& ids,
                                                     const std::string& now)
{
    std::vector<OutboxMark> marks(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        marks[i].kind = OutboxMark::Kind::Delivered;
        marks[i].id = ids[i];
        marks[i].time = now;
    }
    return markAll(marks);
}

Result<bool> Ledger::outboxDelivered(const std::string& id, const std::string& now)
{
    OutboxMark delivered;
    delivered.kind = OutboxMark::Kind::Delivered;
    delivered.id = id;
    delivered.time = now;
    return mark(delivered);
}

Result<bool> Ledger::outboxTryAgain(const std::string& id, const std::string& error,
                                    const std::string& nextTry, const std::string& claimer)
{
    OutboxMark failed;
    failed.kind = OutboxMark::Kind::TryAgain;
    failed.id = id;
    failed.time = nextTry;
    failed.error = plainText(error);
    failed.claimer = claimer;
    return mark(failed);
}

Result<bool> Ledger::outboxTryAgainAfter(const std::string& id, const std::string& error,
                                         std::chrono::seconds delay, const std::string& claimer)
{
    OutboxMark failed;
    failed.kind = OutboxMark::Kind::TryAgain;
    failed.id = id;
    failed.delaySeconds = static_cast<std::int64_t>(delay.count());
    failed.error = plainText(error);
    failed.claimer = claimer;
    return mark(failed);
}

Result<bool> Ledger::outboxRejected(const std::string& id, unsigned status, std::string_view answer,
                                    const std::string& error, const std::string& claimer)
{
    OutboxMark rejected;
    rejected.kind = OutboxMark::Kind::Rejected;
    rejected.id = id;
    rejected.error = plainText(error);
    rejected.status = status;
    // Kept as plain text: an answer may be any bytes, and is cut anywhere.
    rejected.answer = plainText(answer.substr(0, kRejectedAnswerBytes));
    rejected.claimer = claimer;
    return mark(rejected);
}

std::optional<Error> Ledger::releaseOutbox(const std::string& claimer,
                                           const std::vector<std::string>& ids)
{
    OutboxMark release;
    release.kind = OutboxMark::Kind::Released;
    release.claimer = claimer;
    return writing(Commit::Deferred, [&]() -> std::optional<Error> {
        for (const std::string& id : ids) {
            release.id = id;
            if (auto done = backend_->markOutbox(release); !done)
                return done.error();
        }
        return std::nullopt;
    });
}

Result<std::uint64_t> Ledger::retryRejected()
{
    std::uint64_t requeued = 0;
    auto err = writing(Commit::Durable, [&]() -> std::optional<Error> {
        auto done = backend_->requeueRejected();
        if (!done)
            return done.error();
        requeued = done.value();
        return std::nullopt;
    });
    if (err)
        return *err;
    return requeued;
}

Result<std::vector<OutboxRow>> Ledger::outboxRows()
{
    return readValue<std::vector<OutboxRow>>([&] { return backend_->readOutboxRows(); });
}

Result<std::uint64_t> Ledger::outboxPending(const PendingScope& scope)
{
    return readValue<std::uint64_t>([&] { return backend_->countPendingOutbox(scope); });
}

Result<OutboxSummary> Ledger::outboxSummary(const std::string& now)
{
    auto summary = readValue<OutboxSummary>([&] { return backend_->readOutboxSummary(); });
    if (!summary || summary.value().pending == 0)
        return summary;
    const auto at = parseUtcText(now);
    const auto oldest = parseUtcText(summary.value().oldestPending);
    if (at && oldest)
        summary.value().oldestPendingAge =
            std::chrono::seconds(std::max<std::time_t>(0, *at - *oldest));
    return summary;
}
