// The sender over the ledger's own outbox (cli/ledger_outbox), on every
// backend: the claim's tries made failed tries, the wait after a failure
// kept as the ledger's next try, a delivery marked, and what waits counted.
#include "cli/ledger_outbox.h"
#include "clock.h"
#include "fault_backend.h"
#include "image.h"
#include "ledgers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::Backend;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr MacNumber kPool = 0x021a2b000000;

// A new ledger at location with boards voided boards (one event each in
// the outbox): their serials.
std::vector<std::string> ledgerWithVoidedBoards(const std::string& location, int boards)
{
    LedgerSetup setup;
    setup.pattern = parseSerialPattern("SN-###").value();
    setup.pools = {{kPool, kPool + 63}};
    setup.time = "2024-05-17T10:00:00Z";
    EXPECT_FALSE(initLedger(location, setup, {}));
    auto opened = openLedger(location, {});
    EXPECT_TRUE(opened) << opened.error().message();
    std::vector<std::string> serials;
    if (!opened)
        return serials;
    AllocationRequest request;
    request.variant = "DU-KO";
    request.macCount = 2;
    request.station = "s1";
    request.time = "2024-05-17T10:00:01Z";
    request.date = "17.05.2024";
    request.templateName = "golden.json";
    request.templateText = "{}";
    request.templateSHA256 = std::string(64, 'a');
    for (int board = 0; board < boards; ++board) {
        auto allocated = opened.value()->allocate(request);
        EXPECT_TRUE(allocated) << allocated.error().message();
        if (!allocated)
            return serials;
        Outcome voided;
        voided.serial = allocated.value().serial;
        voided.kind = EventKind::Voided;
        voided.station = "s1";
        voided.time = "2024-05-17T10:00:02Z";
        voided.detail = "scrapped";
        EXPECT_FALSE(opened.value()->record(voided));
        serials.push_back(voided.serial);
    }
    return serials;
}

class LedgerOutboxSender : public ::testing::TestWithParam<Backend> {};

TEST_P(LedgerOutboxSender, SendsTheLedgersEventsAndMarksThem)
{
    TempDir dir;
    const auto fresh = testing_support::freshLedger(GetParam(), dir);
    if (fresh.location.empty())
        GTEST_SKIP() << fresh.skipReason;
    const std::vector<std::string> serials = ledgerWithVoidedBoards(fresh.location, 2);
    ASSERT_EQ(serials.size(), 2u);
    auto opened = openLedger(fresh.location, {});
    ASSERT_TRUE(opened) << opened.error().message();
    Ledger& ledger = *opened.value();

    // Takes the second board's event and fails the first's; keeps the id
    // of each.
    const std::string program = dir.write("send",
                                          "#!/bin/sh\n"
                                          "printf '%s\\n' \"$IDPLATE_EVENT_ID\" >> \"$1\"\n"
                                          "case $(cat) in *" +
                                              serials[0] + "*) exit 1 ;; esac\n",
                                          0755);
    auto deliverer =
        openDeliverer({.destination = "exec:" + program, .args = {dir.path() + "/got"}});
    ASSERT_TRUE(deliverer) << deliverer.error().message();
    LedgerOutbox outbox(ledger, claimerName("s1"));
    ASSERT_EQ(outbox.waiting().value(), 2u);

    Sender sender(outbox, *deliverer.value());
    const auto before = std::time(nullptr);
    const auto sent = sender.sendDue(std::nullopt, Clock::time_point::max());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent.value().delivered, 1u);
    EXPECT_EQ(sent.value().triedAgain, 1u);
    EXPECT_EQ(outbox.waiting().value(), 1u);

    const auto rows = ledger.outboxRows();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows.value().size(), 1u);
    const OutboxRow& failed = rows.value()[0];
    EXPECT_EQ(failed.serial, serials[0]);
    EXPECT_EQ(failed.state, OutboxState::Pending);
    EXPECT_EQ(failed.tries, 1u);
    EXPECT_EQ(failed.lastError, "exited with status 1");
    // The first wait, three quarters of a second to a second, from the
    // mark's moment rounded up to the ledger's whole seconds: never
    // shorter, so never due within the pass that failed it.
    EXPECT_GT(failed.nextTry, utcText(before));
    EXPECT_LE(failed.nextTry, utcText(std::time(nullptr) + 2));
    // Not due again before it.
    const auto early = sender.sendDue(std::nullopt, Clock::time_point::max());
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_EQ(early.value().claimed, 0u);
    // Both went out, the failed one once so far.
    const std::string got = testing_support::readFile(dir.path() + "/got");
    EXPECT_EQ(got.size(), 2 * (4 + 32 + 1)) << got;
    EXPECT_NE(got.find(failed.id + "\n"), std::string::npos) << got;
}

// Waits until the file at path exists, or 10 s: whether it does.
bool appeared(const std::string& path)
{
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (::access(path.c_str(), F_OK) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ::access(path.c_str(), F_OK) == 0;
}

// A try that outlives its claim's lease, while another sender takes the
// event and delivers it: the late mark is not taken, and the pass counts
// it and goes on, without a fault. The event went out (twice; the receiver
// drops the repeat by its id) and nothing waits.
TEST_P(LedgerOutboxSender, AMarkTheLedgerNoLongerTakesIsCountedNotAFault)
{
    TempDir dir;
    const auto fresh = testing_support::freshLedger(GetParam(), dir);
    if (fresh.location.empty())
        GTEST_SKIP() << fresh.skipReason;
    ASSERT_EQ(ledgerWithVoidedBoards(fresh.location, 1).size(), 1u);
    auto opened = openLedger(fresh.location, {});
    ASSERT_TRUE(opened) << opened.error().message();
    auto other = openLedger(fresh.location, {});
    ASSERT_TRUE(other) << other.error().message();

    // Takes the event once the test lets it go on (a line on the pipe).
    const std::string started = dir.path() + "/started", go = dir.path() + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const std::string program =
        dir.write("send", "#!/bin/sh\n: > \"$1\"\nread -r line < \"$2\"\n", 0755);
    auto deliverer = openDeliverer({.destination = "exec:" + program, .args = {started, go}});
    ASSERT_TRUE(deliverer) << deliverer.error().message();
    LedgerOutbox outbox(*opened.value(), claimerName("s1"));
    Sender sender(outbox, *deliverer.value());
    std::optional<Result<SendReport>> sent;
    std::thread pass([&] { sent = sender.sendDue(std::nullopt, Clock::time_point::max()); });

    const bool tryStarted = appeared(started);
    // The other sender claims past the first's lease, and delivers.
    std::size_t taken = 0;
    if (tryStarted) {
        auto claimed = other.value()->claimOutbox("other", 10, std::chrono::seconds(60),
                                                  utcText(std::time(nullptr) + 120));
        EXPECT_TRUE(claimed) << claimed.error().message();
        if (claimed && claimed.value().size() == 1) {
            taken = 1;
            EXPECT_TRUE(testing_support::markTaken(other.value()->outboxDelivered(
                claimed.value()[0].id, utcText(std::time(nullptr) + 121))));
        }
    }
    // Lets the program end (it opens the pipe for reading, if it has not
    // yet; a started program always does).
    const int pipe = ::open(go.c_str(), O_WRONLY);
    EXPECT_GE(pipe, 0);
    if (pipe >= 0) {
        EXPECT_EQ(::write(pipe, "\n", 1), 1);
        ::close(pipe);
    }
    pass.join();
    ASSERT_TRUE(tryStarted);
    EXPECT_EQ(taken, 1u);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(*sent) << sent->error().message();
    EXPECT_EQ(sent->value().claimed, 1u);
    EXPECT_EQ(sent->value().lostLease, 1u);
    EXPECT_EQ(sent->value().delivered, 0u);
    EXPECT_EQ(outbox.waiting().value(), 0u);
    const auto summary = opened.value()->outboxSummary(utcNow());
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary.value().delivered, 1u);
}

// A pass stopped while its first try hangs: that try given up and the
// claim's other event never tried. Neither shows a try, an error or a
// wait, and neither is leased: the next sender sends both at once.
TEST_P(LedgerOutboxSender, EventsLeftUntriedCountNoTry)
{
    TempDir dir;
    const auto fresh = testing_support::freshLedger(GetParam(), dir);
    if (fresh.location.empty())
        GTEST_SKIP() << fresh.skipReason;
    ASSERT_EQ(ledgerWithVoidedBoards(fresh.location, 2).size(), 2u);
    auto opened = openLedger(fresh.location, {});
    ASSERT_TRUE(opened) << opened.error().message();
    Ledger& ledger = *opened.value();

    const std::string started = dir.path() + "/started";
    const std::string hang = dir.write("hang", "#!/bin/sh\n: > \"$1\"\nexec sleep 1000\n", 0755);
    auto hanging = openDeliverer({.destination = "exec:" + hang, .args = {started}});
    ASSERT_TRUE(hanging) << hanging.error().message();
    LedgerOutbox outbox(ledger, claimerName("s1"));
    Sender stopped(outbox, *hanging.value());
    std::stop_source stop;
    std::optional<Result<SendReport>> sent;
    std::thread pass(
        [&] { sent = stopped.sendDue(std::nullopt, Clock::time_point::max(), stop.get_token()); });
    const bool tryStarted = appeared(started);
    stop.request_stop();
    pass.join();
    ASSERT_TRUE(tryStarted);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(*sent) << sent->error().message();
    EXPECT_EQ(sent->value().claimed, 2u);
    EXPECT_EQ(sent->value().untried, 2u);
    EXPECT_EQ(sent->value().triedAgain, 0u);

    const auto rows = ledger.outboxRows();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows.value().size(), 2u);
    for (const OutboxRow& row : rows.value()) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.state, OutboxState::Pending);
        EXPECT_EQ(row.tries, 0u);
        EXPECT_EQ(row.lastError, "");
        EXPECT_EQ(row.nextTry, "");
    }
    EXPECT_EQ(ledger.outboxSummary(utcNow()).value().failedTries, 0u);

    auto taking =
        openDeliverer({.destination = "exec:" + dir.write("take", "#!/bin/sh\nexit 0\n", 0755)});
    ASSERT_TRUE(taking) << taking.error().message();
    // The one whose try was cut keeps its lease: its receiver may still be
    // taking that request. The one never tried goes at once.
    Sender next(outbox, *taking.value());
    const auto again = next.sendDue(std::nullopt, Clock::time_point::max());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again.value().delivered, 1u);
    EXPECT_EQ(outbox.waiting().value(), 1u);
    // Once the lease has run out, it goes too.
    testing_support::execOnLedger(fresh.location,
                                  "UPDATE outbox SET lease_until = '2000-01-01T00:00:00Z' "
                                  "WHERE lease_until IS NOT NULL");
    const auto last = next.sendDue(std::nullopt, Clock::time_point::max());
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(last.value().delivered, 1u);
    EXPECT_EQ(outbox.waiting().value(), 0u);
}

// The marks of the events a receiver took in one pass are one write of the
// ledger's, not one each: a sender beside a fast line costs its ledger
// little.
TEST_P(LedgerOutboxSender, MarksWhatTheReceiverTookInOneWrite)
{
    TempDir dir;
    const auto fresh = testing_support::freshLedger(GetParam(), dir);
    if (fresh.location.empty())
        GTEST_SKIP() << fresh.skipReason;
    ASSERT_EQ(ledgerWithVoidedBoards(fresh.location, 5).size(), 5u);
    auto real = openLedgerBackend(fresh.location, {});
    ASSERT_TRUE(real) << real.error().message();
    auto backend = std::make_unique<testing_support::FaultBackend>(std::move(real).value(),
                                                                   std::chrono::seconds(10));
    const testing_support::FaultBackend& calls = *backend;
    Ledger ledger(std::move(backend));

    const std::string program = dir.write("send",
                                          "#!/bin/sh\n"
                                          "printf '%s\\n' \"$IDPLATE_EVENT_ID\" >> \"$1\"\n",
                                          0755);
    auto deliverer =
        openDeliverer({.destination = "exec:" + program, .args = {dir.path() + "/got"}});
    ASSERT_TRUE(deliverer) << deliverer.error().message();
    LedgerOutbox outbox(ledger, claimerName("s1"));
    Sender sender(outbox, *deliverer.value());
    using testing_support::BackendCall;
    const int transactions = calls.count(BackendCall::Transaction);
    const auto sent = sender.sendBatch(std::nullopt, Clock::time_point::max());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent.value().delivered, 5u);
    // The claim's, the read of its events, and the marks'.
    EXPECT_EQ(calls.count(BackendCall::Transaction) - transactions, 3);
    EXPECT_EQ(calls.count(BackendCall::MarkOutbox), 5);
    const auto rows = ledger.outboxRows();
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_TRUE(rows.value().empty());
    EXPECT_EQ(ledger.outboxSummary(utcNow()).value().delivered, 5u);
    EXPECT_EQ(testing_support::readFile(dir.path() + "/got").size(), 5 * (4 + 32 + 1));
}

INSTANTIATE_TEST_SUITE_P(Backends, LedgerOutboxSender,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing_support::backendCaseName);

} // namespace
