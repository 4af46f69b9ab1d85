// The sender over the ledger's own outbox (cli/ledger_outbox), on every
// backend: the claim's tries made failed tries, the wait after a failure
// kept as the ledger's next try, a delivery marked, and what waits counted.
#include "cli/ledger_outbox.h"
#include "clock.h"
#include "image.h"
#include "ledgers.h"

#include <gtest/gtest.h>

namespace {

using testing_support::Backend;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr MacNumber kPool = 0x021a2b000000;

class LedgerOutboxSender : public ::testing::TestWithParam<Backend> {};

TEST_P(LedgerOutboxSender, SendsTheLedgersEventsAndMarksThem)
{
    TempDir dir;
    const auto fresh = testing_support::freshLedger(GetParam(), dir);
    if (fresh.location.empty())
        GTEST_SKIP() << fresh.skipReason;
    LedgerSetup setup;
    setup.pattern = parseSerialPattern("SN-###").value();
    setup.pools = {{kPool, kPool + 63}};
    setup.time = "2024-05-17T10:00:00Z";
    ASSERT_FALSE(initLedger(fresh.location, setup, {}));
    auto opened = openLedger(fresh.location, {});
    ASSERT_TRUE(opened) << opened.error().message();
    Ledger& ledger = *opened.value();
    std::vector<std::string> serials;
    for (int board = 0; board < 2; ++board) {
        AllocationRequest request{"DU-KO",
                                  2,
                                  "s1",
                                  "2024-05-17T10:00:01Z",
                                  "17.05.2024",
                                  "golden.json",
                                  "{}",
                                  std::string(64, 'a'),
                                  "",
                                  {},
                                  ""};
        auto allocated = ledger.allocate(request);
        ASSERT_TRUE(allocated) << allocated.error().message();
        Outcome voided;
        voided.serial = allocated.value().serial;
        voided.kind = EventKind::Voided;
        voided.station = "s1";
        voided.time = "2024-05-17T10:00:02Z";
        voided.detail = "scrapped";
        ASSERT_FALSE(ledger.record(voided));
        serials.push_back(allocated.value().serial);
    }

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
    // The first wait, a second at most, rounded up to the ledger's whole
    // seconds: never before the next second.
    EXPECT_GT(failed.nextTry, utcText(before));
    EXPECT_LE(failed.nextTry, utcText(std::time(nullptr) + 1));
    // Not due again before it.
    const auto early = sender.sendDue(std::nullopt, Clock::time_point::max());
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_EQ(early.value().claimed, 0u);
    // Both went out, the failed one once so far.
    const std::string got = testing_support::readFile(dir.path() + "/got");
    EXPECT_EQ(got.size(), 2 * (4 + 32 + 1)) << got;
    EXPECT_NE(got.find(failed.id + "\n"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(Backends, LedgerOutboxSender,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing_support::backendCaseName);

} // namespace
