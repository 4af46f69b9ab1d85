#include "fault_backend.h"

#include <array>

namespace testing_support {

namespace {

constexpr std::array kCallNames = {
    "transaction",        "durable",
    "reconnect",          "checkFile",
    "schemaVersion",      "upgradeSchema",
    "readSummary",        "insertPool",
    "insertBoard",        "allocatedAs",
    "lockBoard",          "updateBoard",
    "readBoards",         "readStationActivity",
    "publishLedger",      "claimForInit",
    "createSchema",       "insertLedger",
    "leaseOutbox",        "readOutboxEvents",
    "markOutbox",         "requeueRejected",
    "readOutboxRows",     "readOutboxSummary",
    "countPendingOutbox",
};

} // namespace

const char* callName(BackendCall call)
{
    return kCallNames[static_cast<std::size_t>(call)];
}

FaultBackend::FaultBackend(std::unique_ptr<LedgerBackend> real,
                           std::chrono::milliseconds lockTimeout)
        : real_(std::move(real)), lockTimeout_(lockTimeout), counts_(kCallNames.size(), 0)
{}

void FaultBackend::failCall(BackendCall call, int nth, Fault fault)
{
    armed_.push_back({call, nth, fault});
}

int FaultBackend::count(BackendCall call) const
{
    const std::lock_guard lock(countsMutex_);
    return counts_[static_cast<std::size_t>(call)];
}

std::optional<Fault> FaultBackend::next(BackendCall call)
{
    {
        const std::lock_guard lock(countsMutex_);
        ++counts_[static_cast<std::size_t>(call)];
    }
    calls_.emplace_back(callName(call));
    std::optional<Fault> fault;
    for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->call == call && --it->left == 0) {
            fault = fault ? fault : it->fault;
            it = armed_.erase(it);
        } else {
            ++it;
        }
    }
    if (fault)
        calls_.back() += " failed";
    return fault;
}

Error FaultBackend::error(Fault fault)
{
    const std::string lost = "ledger " + name() + ": server closed the connection unexpectedly";
    switch (fault) {
    case Fault::LostBefore: broken_ = true; return Error(lost, ErrorKind::ConnectionLost);
    case Fault::LostInCommit:
    case Fault::LostAfterCommit: broken_ = true; return Error(lost, ErrorKind::InDoubt);
    case Fault::Busy: return lockTimeout(name(), lockTimeout_);
    case Fault::SyncFailed: return ledgerFault(name(), "sync: input/output error");
    case Fault::DiskFull: break;
    }
    return ledgerFault(name(), "no space left on device");
}

template <typename T, typename Real>
T FaultBackend::statement(BackendCall call, Real&& real)
{
    if (const auto fault = next(call))
        return T(error(*fault));
    return real();
}

const std::string& FaultBackend::name() const
{
    return real_->name();
}

std::optional<Error> FaultBackend::transaction(Access access, Commit commit,
                                               const std::function<std::optional<Error>()>& body)
{
    const auto fault = next(BackendCall::Transaction);
    // As a real backend does: a transaction that begins on a connection
    // broken since its last use runs on a new one.
    if (broken_) {
        calls_.emplace_back("(a new connection)");
        if (auto err = real_->reconnect())
            return err;
        broken_ = false;
    }
    if (!fault)
        return real_->transaction(access, commit, body);
    switch (*fault) {
    case Fault::Busy: return error(*fault);
    case Fault::LostBefore:
    case Fault::LostInCommit:
    case Fault::DiskFull:
        // The body runs; its commit is never made.
        return real_->transaction(access, commit, [&]() -> std::optional<Error> {
            if (auto err = body())
                return err;
            return error(*fault);
        });
    case Fault::LostAfterCommit:
    case Fault::SyncFailed: break;
    }
    if (auto err = real_->transaction(access, commit, body))
        return err;
    // A commit that is not made durable has no sync to fail.
    if (*fault == Fault::SyncFailed && commit != Commit::Durable)
        return std::nullopt;
    return error(*fault);
}

std::optional<Error> FaultBackend::durable(const std::string& serial)
{
    const auto fault = next(BackendCall::Durable);
    if (broken_ && !fault)
        return Error("ledger " + name() + ": the connection broke", ErrorKind::ConnectionLost);
    if (!fault)
        return real_->durable(serial);
    // Done underneath, then lost or refused on the way back.
    if (*fault == Fault::LostAfterCommit || *fault == Fault::SyncFailed)
        if (auto err = real_->durable(serial))
            return err;
    Error err = error(*fault);
    // Whatever broke a durability check, it leaves the commit to settle
    // (ledger/backend.h).
    if (err.kind() == ErrorKind::InDoubt)
        return Error(err.message(), ErrorKind::ConnectionLost);
    return err;
}

std::optional<Error> FaultBackend::reconnect()
{
    if (next(BackendCall::Reconnect))
        return ledgerFault(name(), "connection to server failed: Connection refused");
    broken_ = false;
    return real_->reconnect();
}

std::optional<Error> FaultBackend::checkFile()
{
    return statement<std::optional<Error>>(BackendCall::CheckFile,
                                           [&] { return real_->checkFile(); });
}

Result<std::int64_t> FaultBackend::schemaVersion()
{
    return statement<Result<std::int64_t>>(BackendCall::SchemaVersion,
                                           [&] { return real_->schemaVersion(); });
}

std::optional<Error> FaultBackend::upgradeSchema(std::int64_t from)
{
    return statement<std::optional<Error>>(BackendCall::UpgradeSchema,
                                           [&] { return real_->upgradeSchema(from); });
}

Result<LedgerSummary> FaultBackend::readSummary(bool lock)
{
    return statement<Result<LedgerSummary>>(BackendCall::ReadSummary,
                                            [&] { return real_->readSummary(lock); });
}

std::optional<Error> FaultBackend::insertPool(const MacRange& range, const std::string& time)
{
    return statement<std::optional<Error>>(BackendCall::InsertPool,
                                           [&] { return real_->insertPool(range, time); });
}

std::optional<Error> FaultBackend::insertBoard(const NewBoard& board)
{
    return statement<std::optional<Error>>(BackendCall::InsertBoard,
                                           [&] { return real_->insertBoard(board); });
}

Result<std::string> FaultBackend::allocatedAs(const std::string& allocationId)
{
    return statement<Result<std::string>>(BackendCall::AllocatedAs,
                                          [&] { return real_->allocatedAs(allocationId); });
}

Result<BoardState> FaultBackend::lockBoard(const std::string& serial)
{
    return statement<Result<BoardState>>(BackendCall::LockBoard,
                                         [&] { return real_->lockBoard(serial); });
}

std::optional<Error> FaultBackend::updateBoard(const RecordedEvent& event)
{
    return statement<std::optional<Error>>(BackendCall::UpdateBoard,
                                           [&] { return real_->updateBoard(event); });
}

Result<std::vector<BoardEntry>> FaultBackend::readBoards(const BoardQuery& query)
{
    return statement<Result<std::vector<BoardEntry>>>(BackendCall::ReadBoards,
                                                      [&] { return real_->readBoards(query); });
}

Result<std::vector<StationActivity>> FaultBackend::readStationActivity(const EventWindow& window)
{
    return statement<Result<std::vector<StationActivity>>>(
        BackendCall::ReadStationActivity, [&] { return real_->readStationActivity(window); });
}

std::optional<Error> FaultBackend::publishLedger()
{
    const auto fault = next(BackendCall::PublishLedger);
    if (!fault)
        return real_->publishLedger();
    // A sync that failed comes after the ledger took its name.
    if (*fault == Fault::SyncFailed)
        if (auto err = real_->publishLedger())
            return err;
    return error(*fault);
}

std::optional<Error> FaultBackend::claimForInit()
{
    return statement<std::optional<Error>>(BackendCall::ClaimForInit,
                                           [&] { return real_->claimForInit(); });
}

std::optional<Error> FaultBackend::createSchema()
{
    return statement<std::optional<Error>>(BackendCall::CreateSchema,
                                           [&] { return real_->createSchema(); });
}

std::optional<Error> FaultBackend::insertLedger(const LedgerSetup& setup,
                                                std::int64_t schemaVersion)
{
    return statement<std::optional<Error>>(
        BackendCall::InsertLedger, [&] { return real_->insertLedger(setup, schemaVersion); });
}

Result<std::vector<std::int64_t>> FaultBackend::leaseOutbox(const OutboxLease& lease)
{
    return statement<Result<std::vector<std::int64_t>>>(BackendCall::LeaseOutbox,
                                                        [&] { return real_->leaseOutbox(lease); });
}

Result<std::vector<OutboxFacts>>
FaultBackend::readOutboxEvents(const std::vector<std::int64_t>& orders)
{
    return statement<Result<std::vector<OutboxFacts>>>(
        BackendCall::ReadOutboxEvents, [&] { return real_->readOutboxEvents(orders); });
}

Result<bool> FaultBackend::markOutbox(const OutboxMark& mark)
{
    return statement<Result<bool>>(BackendCall::MarkOutbox,
                                   [&] { return real_->markOutbox(mark); });
}

Result<std::uint64_t> FaultBackend::requeueRejected()
{
    return statement<Result<std::uint64_t>>(BackendCall::RequeueRejected,
                                            [&] { return real_->requeueRejected(); });
}

Result<std::vector<OutboxRow>> FaultBackend::readOutboxRows()
{
    return statement<Result<std::vector<OutboxRow>>>(BackendCall::ReadOutboxRows,
                                                     [&] { return real_->readOutboxRows(); });
}

Result<OutboxSummary> FaultBackend::readOutboxSummary()
{
    return statement<Result<OutboxSummary>>(BackendCall::ReadOutboxSummary,
                                            [&] { return real_->readOutboxSummary(); });
}

Result<std::uint64_t> FaultBackend::countPendingOutbox(const PendingScope& scope)
{
    return statement<Result<std::uint64_t>>(BackendCall::CountPendingOutbox,
                                            [&] { return real_->countPendingOutbox(scope); });
}

} // namespace testing_support
