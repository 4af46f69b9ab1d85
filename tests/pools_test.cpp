// The station's arithmetic: MAC ranges and pools, serial patterns and
// counters, board states, and how a ledger's name is shown.
#include "ledger/ledger.h"
#include "ledger/pools.h"

#include "cases.h"
#include "text.h"

#include <gtest/gtest.h>

namespace {

using testing_support::PrintTo;

constexpr MacNumber mac(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                        std::uint64_t e, std::uint64_t f)
{
    return a << 40 | b << 32 | c << 24 | d << 16 | e << 8 | f;
}

struct RangeCase {
    std::string name;
    std::string text;
    MacRange range;        // when accepted
    std::string message{}; // when refused
};

class MacRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MacRangeTest, ParsesOrRefuses)
{
    const RangeCase& c = GetParam();
    const auto range = parseMacRange(c.text);
    if (c.message.empty()) {
        ASSERT_TRUE(range) << range.error().message();
        EXPECT_EQ(range.value(), c.range);
    } else {
        ASSERT_FALSE(range);
        EXPECT_EQ(range.error().message(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MacRangeTest,
    ::testing::Values(
        RangeCase{"FirstLast",
                  "02:1a:2b:00:00:10-02:1a:2b:00:00:1f",
                  {mac(2, 0x1a, 0x2b, 0, 0, 0x10), mac(2, 0x1a, 0x2b, 0, 0, 0x1f)}},
        RangeCase{"OneAddress",
                  "02:00:00:00:00:01-02:00:00:00:00:01",
                  {mac(2, 0, 0, 0, 0, 1), mac(2, 0, 0, 0, 0, 1)}},
        RangeCase{"UpperCase",
                  "0A:BC:DE:00:00:00-0a:bc:de:00:00:FF",
                  {mac(0xa, 0xbc, 0xde, 0, 0, 0), mac(0xa, 0xbc, 0xde, 0, 0, 0xff)}},
        RangeCase{"MaL24",
                  "02:1a:2b:00:00:00/24",
                  {mac(2, 0x1a, 0x2b, 0, 0, 0), mac(2, 0x1a, 0x2b, 0xff, 0xff, 0xff)}},
        RangeCase{"MaM28",
                  "02:1a:2b:c0:00:00/28",
                  {mac(2, 0x1a, 0x2b, 0xc0, 0, 0), mac(2, 0x1a, 0x2b, 0xcf, 0xff, 0xff)}},
        RangeCase{"MaS36",
                  "02:1a:2b:3c:d0:00/36",
                  {mac(2, 0x1a, 0x2b, 0x3c, 0xd0, 0), mac(2, 0x1a, 0x2b, 0x3c, 0xdf, 0xff)}},
        RangeCase{"Slash48",
                  "02:1a:2b:3c:4d:5e/48",
                  {mac(2, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e), mac(2, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e)}},
        RangeCase{"UpToLastUnicastOfFirstByte",
                  "fe:ff:ff:ff:ff:00-fe:ff:ff:ff:ff:ff",
                  {mac(0xfe, 0xff, 0xff, 0xff, 0xff, 0), mac(0xfe, 0xff, 0xff, 0xff, 0xff, 0xff)}},
        RangeCase{"Reversed",
                  "02:00:00:00:00:02-02:00:00:00:00:01",
                  {},
                  "\"02:00:00:00:00:02-02:00:00:00:00:01\" is reversed: 02:00:00:00:00:02 comes "
                  "after 02:00:00:00:00:01"},
        RangeCase{"MulticastFirstByte",
                  "01:00:5e:00:00:00/24",
                  {},
                  "\"01:00:5e:00:00:00/24\" holds multicast addresses (01:00:5e:00:00:00 and "
                  "others with an odd first byte)"},
        RangeCase{"SpansFirstBytes",
                  "02:ff:ff:ff:ff:ff-04:00:00:00:00:00",
                  {},
                  "\"02:ff:ff:ff:ff:ff-04:00:00:00:00:00\" holds multicast addresses "
                  "(03:00:00:00:00:00 and others with an odd first byte)"},
        RangeCase{"ShortPrefixHoldsMulticast",
                  "00:00:00:00:00:00/7",
                  {},
                  "\"00:00:00:00:00:00/7\" holds the all-zero address"},
        RangeCase{"Slash7",
                  "02:00:00:00:00:00/7",
                  {},
                  "\"02:00:00:00:00:00/7\" holds multicast addresses (03:00:00:00:00:00 and "
                  "others with an odd first byte)"},
        RangeCase{"AllZero",
                  "00:00:00:00:00:00-00:00:00:00:00:ff",
                  {},
                  "\"00:00:00:00:00:00-00:00:00:00:00:ff\" holds the all-zero address"},
        RangeCase{"BaseBitsPastPrefix",
                  "02:1a:2b:3c:00:00/24",
                  {},
                  "\"02:1a:2b:3c:00:00/24\": 02:1a:2b:3c:00:00 has bits set past the first 24 "
                  "(the block starts at 02:1a:2b:00:00:00)"},
        RangeCase{"BitsZero",
                  "02:00:00:00:00:00/0",
                  {},
                  "\"02:00:00:00:00:00/0\" is not FIRST-LAST or BASE/BITS (BITS 1 to 48)"},
        RangeCase{"Bits49",
                  "02:00:00:00:00:00/49",
                  {},
                  "\"02:00:00:00:00:00/49\" is not FIRST-LAST or BASE/BITS (BITS 1 to 48)"},
        RangeCase{"OneAddressOnly",
                  "02:00:00:00:00:00",
                  {},
                  "\"02:00:00:00:00:00\" is not FIRST-LAST or BASE/BITS (BITS 1 to 48)"},
        RangeCase{"DashesInAddress",
                  "02-00-00-00-00-00-02-00-00-00-00-ff",
                  {},
                  "\"02-00-00-00-00-00-02-00-00-00-00-ff\" is not FIRST-LAST or BASE/BITS (BITS "
                  "1 to 48)"},
        RangeCase{"Blank",
                  "02:00:00:00:00:00 - 02:00:00:00:00:ff",
                  {},
                  "\"02:00:00:00:00:00 - 02:00:00:00:00:ff\" is not FIRST-LAST or BASE/BITS "
                  "(BITS 1 to 48)"}),
    testing_support::caseName<RangeCase>);

Pool pool(MacNumber first, MacNumber last, MacNumber next)
{
    return {{first, last}, next};
}

TEST(PoolTest, OverlapIsSharingAnyAddress)
{
    const std::vector<Pool> pools = {pool(0x020000000100, 0x0200000001ff, 0x020000000100)};
    EXPECT_FALSE(checkNoOverlap(pools, {0x020000000000, 0x0200000000ff})); // just below
    EXPECT_FALSE(checkNoOverlap(pools, {0x020000000200, 0x0200000002ff})); // just above
    for (const MacRange range :
         {MacRange{0x020000000000, 0x020000000100}, MacRange{0x0200000001ff, 0x020000000300},
          MacRange{0x020000000180, 0x020000000181}, MacRange{0x020000000000, 0x020000000fff}}) {
        const auto err = checkNoOverlap(pools, range);
        ASSERT_TRUE(err) << rangeText(range);
        EXPECT_TRUE(isRefusal(*err));
        EXPECT_EQ(err->message(),
                  rangeText(range) + " overlaps pool 02:00:00:00:01:00-02:00:00:00:01:ff");
    }
}

TEST(PoolTest, BlockIsLowestFreeInOnePool)
{
    // Given in any order; the lower pool is used first.
    const std::vector<Pool> pools = {pool(0x020000000100, 0x0200000001ff, 0x020000000104),
                                     pool(0x020000000000, 0x0200000000ff, 0x020000000010)};
    const auto block = takeMacBlock(pools, 4, "WI-ZU");
    ASSERT_TRUE(block);
    EXPECT_EQ(block.value().pool, 1u);
    EXPECT_EQ(block.value().first, 0x020000000010u);
    EXPECT_EQ(block.value().count, 4u);
}

TEST(PoolTest, BlockNeverStraddlesTwoPools)
{
    // Two adjacent pools: the first has 3 addresses left, a WI-ZU board
    // needs 4, so they come from the second; a DU-KO board still fits in
    // the first.
    const std::vector<Pool> pools = {pool(0x020000000000, 0x0200000000ff, 0x0200000000fd),
                                     pool(0x020000000100, 0x0200000001ff, 0x020000000100)};
    const auto wizu = takeMacBlock(pools, 4, "WI-ZU");
    ASSERT_TRUE(wizu);
    EXPECT_EQ(wizu.value().pool, 1u);
    EXPECT_EQ(wizu.value().first, 0x020000000100u);
    const auto duko = takeMacBlock(pools, 2, "DU-KO");
    ASSERT_TRUE(duko);
    EXPECT_EQ(duko.value().pool, 0u);
    EXPECT_EQ(duko.value().first, 0x0200000000fdu);
}

TEST(PoolTest, LastAddressIsGivenThenExhausted)
{
    const MacNumber last = 0x0200000000ff;
    std::vector<Pool> pools = {pool(0x020000000000, last, last - 1)};
    const auto block = takeMacBlock(pools, 2, "DU-KO");
    ASSERT_TRUE(block);
    EXPECT_EQ(block.value().first, last - 1);
    pools[0].next = last + 1;
    EXPECT_EQ(pools[0].free(), 0u);
    EXPECT_EQ(pools[0].used(), 256u);
    const auto none = takeMacBlock(pools, 2, "DU-KO");
    ASSERT_FALSE(none);
    EXPECT_TRUE(isRefusal(none.error()));
    EXPECT_EQ(none.error().message(),
              "MAC pools exhausted: a DU-KO board needs 2 consecutive addresses from one pool, 0 "
              "remain (at most 0 in one pool): add a pool with add-pool");
}

TEST(PoolTest, ExhaustionSaysHowManyRemain)
{
    const std::vector<Pool> pools = {pool(0x020000000000, 0x0200000000ff, 0x0200000000fd),
                                     pool(0x020000000100, 0x0200000001ff, 0x0200000001ff)};
    const auto none = takeMacBlock(pools, 4, "WI-ZU");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "MAC pools exhausted: a WI-ZU board needs 4 consecutive addresses from one pool, 4 "
              "remain (at most 3 in one pool): add a pool with add-pool");
}

TEST(PoolTest, MacsPerVariant)
{
    EXPECT_EQ(macsPerBoard("DU-KO"), 2u);
    EXPECT_EQ(macsPerBoard("WI-ZU"), 4u);
    EXPECT_EQ(macsPerBoard("XX-YY"), 0u);
}

TEST(PoolTest, MacTextIsBigEndian)
{
    EXPECT_EQ(macText(0x021a2b3c4d5e), "02:1a:2b:3c:4d:5e");
    EXPECT_EQ(rangeText({kLastMac - 1, kLastMac}), "ff:ff:ff:ff:ff:fe-ff:ff:ff:ff:ff:ff");
}

struct PatternCase {
    std::string name;
    std::string text;
    std::string prefix{}, suffix{};
    unsigned width = 0;
    std::string message{}; // when refused
};

class SerialPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(SerialPatternTest, ParsesOrRefuses)
{
    const PatternCase& c = GetParam();
    const auto pattern = parseSerialPattern(c.text);
    if (c.message.empty()) {
        ASSERT_TRUE(pattern) << pattern.error().message();
        EXPECT_EQ(pattern.value().prefix, c.prefix);
        EXPECT_EQ(pattern.value().width, c.width);
        EXPECT_EQ(pattern.value().suffix, c.suffix);
        EXPECT_EQ(pattern.value().text(), c.text);
    } else {
        ASSERT_FALSE(pattern);
        EXPECT_EQ(pattern.error().message(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, SerialPatternTest,
    ::testing::Values(
        PatternCase{"Prefix", "SN-######", "SN-", "", 6},
        PatternCase{"PrefixAndSuffix", "A#B", "A", "B", 1},
        PatternCase{"OnlyCounter", "####", "", "", 4},
        PatternCase{"EighteenDigits", "##################", "", "", 18},
        PatternCase{"ThirtyThreeBytes", "KYX-DU-KO-2024-######-LINE-A-0001", "", "", 0,
                    "\"KYX-DU-KO-2024-######-LINE-A-0001\": its serial numbers are 33 bytes "
                    "long, the field holds 32"},
        PatternCase{"ExactlyThirtyTwo", "KYX-DU-KO-2024-######-LINE-A-001", "KYX-DU-KO-2024-",
                    "-LINE-A-001", 6},
        PatternCase{"NoRun", "SN-", "", "", 0, "\"SN-\" has no '#' for the counter"},
        PatternCase{"TwoRuns", "SN-##-##", "", "", 0, "\"SN-##-##\" has more than one run of '#'"},
        PatternCase{"NineteenDigits", "###################", "", "", 0,
                    "\"###################\": a counter of 19 digits is too wide (at most 18)"},
        PatternCase{"Blank", "SN ###", "", "", 0,
                    "\"SN ###\": a serial number is printable ASCII without blanks"},
        PatternCase{"NotASCII", "S\xc3\xa9-###", "", "", 0,
                    "\"S\xc3\xa9-###\": a serial number is printable ASCII without blanks"},
        PatternCase{"Empty", "", "", "", 0, "\"\" has no '#' for the counter"}),
    testing_support::caseName<PatternCase>);

TEST(SerialTest, CounterIsZeroPaddedToTheRun)
{
    const SerialPattern pattern = parseSerialPattern("SN-####-X").value();
    EXPECT_EQ(pattern.maxCounter(), 9999u);
    EXPECT_EQ(takeSerial(pattern, 0).value(), "SN-0000-X");
    EXPECT_EQ(takeSerial(pattern, 7).value(), "SN-0007-X");
    EXPECT_EQ(takeSerial(pattern, 9999).value(), "SN-9999-X");
    const auto none = takeSerial(pattern, 10000);
    ASSERT_FALSE(none);
    EXPECT_TRUE(isRefusal(none.error()));
    EXPECT_EQ(none.error().message(),
              "serial numbers exhausted: SN-####-X ends at SN-9999-X, 0 "
              "remain");
}

TEST(SerialTest, WidestRunHoldsItsLargestCounter)
{
    const SerialPattern pattern = parseSerialPattern("##################").value();
    EXPECT_EQ(pattern.maxCounter(), 999999999999999999u);
    EXPECT_EQ(takeSerial(pattern, pattern.maxCounter()).value(), "999999999999999999");
    EXPECT_EQ(takeSerial(pattern, 1).value(), "000000000000000001");
}

TEST(SerialTest, StartMustFitTheRun)
{
    const SerialPattern pattern = parseSerialPattern("SN-###").value();
    EXPECT_EQ(parseSerialStart("0", pattern).value(), 0u);
    EXPECT_EQ(parseSerialStart("999", pattern).value(), 999u);
    for (const char* bad : {"1000", "-1", "", "1e3", " 1", "99999999999999999999"}) {
        const auto start = parseSerialStart(bad, pattern);
        ASSERT_FALSE(start) << bad;
        EXPECT_EQ(start.error().message(),
                  quote(bad) + " is not a counter SN-### holds (0 to 999)");
    }
}

struct NameCase {
    std::string name;
    std::string location;
    std::string shown;
};

class LedgerNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(LedgerNameTest, PasswordIsNeverShown)
{
    EXPECT_EQ(ledgerDisplayName(GetParam().location), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LedgerNameTest,
    ::testing::Values(
        NameCase{"SqlitePath", "/var/lib/factory/ledger.db", "/var/lib/factory/ledger.db"},
        NameCase{"SqlitePathWithColonAndAt", "a:b@c.db", "a:b@c.db"},
        NameCase{"NoPassword", "postgresql://station@db.factory/ledger",
                 "postgresql://station@db.factory/ledger"},
        NameCase{"UserPassword", "postgresql://station:s3cret@db.factory:5432/ledger",
                 "postgresql://station:***@db.factory:5432/ledger"},
        NameCase{"ShortScheme", "postgres://u:p@h/d", "postgres://u:***@h/d"},
        NameCase{"PasswordWithAtAndColon", "postgresql://u:a:b@c@h/d", "postgresql://u:***@h/d"},
        NameCase{"AtInPathOnly", "postgresql://h/d?user=a@b", "postgresql://h/d?user=a@b"},
        NameCase{"PasswordParameter",
                 "postgresql:///ledger?host=/run/pg&password=s3cret&sslmode=disable",
                 "postgresql:///ledger?host=/run/pg&password=***&sslmode=disable"},
        NameCase{"PasswordParameterLast", "postgresql://h/d?password=x",
                 "postgresql://h/d?password=***"},
        NameCase{"BothForms", "postgresql://u:p@h/d?password=q",
                 "postgresql://u:***@h/d?password=***"},
        NameCase{"EmptyPassword", "postgresql://u:@h/d", "postgresql://u:***@h/d"}),
    testing_support::caseName<NameCase>);

TEST(LedgerRuleTest, StatesFollowEvents)
{
    using S = BoardState;
    using E = EventKind;
    EXPECT_EQ(stateAfter("B", S::Allocated, E::Programmed).value(), S::Programmed);
    EXPECT_EQ(stateAfter("B", S::Allocated, E::Failed).value(), S::Failed);
    EXPECT_EQ(stateAfter("B", S::Failed, E::Reworked).value(), S::Programmed);
    EXPECT_EQ(stateAfter("B", S::Programmed, E::ReworkFailed).value(), S::Failed);
    EXPECT_EQ(stateAfter("B", S::Allocated, E::Reworked).value(), S::Programmed);
    EXPECT_EQ(stateAfter("B", S::Programmed, E::Voided).value(), S::Void);
    EXPECT_EQ(stateAfter("B", S::Allocated, E::Voided).value(), S::Void);
    // A label printed changes nothing but the board's history.
    EXPECT_EQ(stateAfter("B", S::Programmed, E::LabelPrinted).value(), S::Programmed);

    struct Refused {
        S state;
        E event;
        bool refusal;
        std::string message;
    };
    for (const Refused& r : {
             Refused{S::Void, E::Reworked, true, "board B is void; a void board is not reworked"},
             Refused{S::Void, E::ReworkFailed, true,
                     "board B is void; a void board is not reworked"},
             Refused{S::Void, E::Voided, true, "board B is void already"},
             Refused{S::Programmed, E::Programmed, false,
                     "board B is programmed, no longer allocated"},
             Refused{S::Void, E::Failed, false, "board B is void, no longer allocated"},
             // Only the station that allocated the board reports its write,
             // once: a board failed already was reported.
             Refused{S::Failed, E::Programmed, false, "board B is failed, no longer allocated"},
             Refused{S::Failed, E::Failed, false, "board B is failed, no longer allocated"},
             Refused{S::Allocated, E::Allocated, false,
                     "board B: allocated is recorded by allocate only"},
             Refused{S::Allocated, E::LabelPrinted, true,
                     "board B is allocated; only a programmed board's label is printed"},
             Refused{S::Failed, E::LabelPrinted, true,
                     "board B is failed; only a programmed board's label is printed"},
             Refused{S::Void, E::LabelPrinted, true,
                     "board B is void; only a programmed board's label is printed"},
         }) {
        const auto next = stateAfter("B", r.state, r.event);
        ASSERT_FALSE(next) << r.message;
        EXPECT_EQ(next.error().message(), r.message);
        EXPECT_EQ(isRefusal(next.error()), r.refusal) << r.message;
    }
}

TEST(LedgerRuleTest, NamesRoundTrip)
{
    for (const BoardState state :
         {BoardState::Allocated, BoardState::Programmed, BoardState::Failed, BoardState::Void})
        EXPECT_EQ(parseState(stateName(state)), state);
    EXPECT_FALSE(parseState("voided"));
    for (const EventKind kind :
         {EventKind::Allocated, EventKind::Programmed, EventKind::Failed, EventKind::Reworked,
          EventKind::ReworkFailed, EventKind::Voided, EventKind::LabelPrinted})
        EXPECT_EQ(parseEvent(eventName(kind)), kind);
    EXPECT_EQ(std::string(eventName(EventKind::ReworkFailed)), "rework-failed");
    EXPECT_EQ(std::string(eventName(EventKind::LabelPrinted)), "label-printed");
    EXPECT_EQ(std::string(stateName(BoardState::Void)), "void");
}

TEST(LedgerRuleTest, SchemaVersionFromANewerReleaseIsRefused)
{
    EXPECT_FALSE(checkSchemaVersion("l.db", kSchemaVersion));
    const auto newer = checkSchemaVersion("l.db", kSchemaVersion + 1);
    ASSERT_TRUE(newer);
    EXPECT_FALSE(isRefusal(*newer));
    EXPECT_EQ(newer->message(),
              "ledger l.db has schema version 4, newer than this "
              "idplate-factory knows (3): use a newer release");
    // The first release's ledgers are brought up to date when opened.
    EXPECT_FALSE(checkSchemaVersion("l.db", 1));
    EXPECT_EQ(checkSchemaVersion("l.db", 0)->message(),
              "ledger l.db has schema version 0, which no release writes");
}

TEST(LedgerRuleTest, WaitIsShownInItsUnit)
{
    EXPECT_EQ(lockTimeout("l.db", std::chrono::seconds(10)).message(),
              "ledger l.db stayed locked by other stations for 10 s; nothing was changed");
    EXPECT_EQ(lockTimeout("l.db", std::chrono::milliseconds(250)).message(),
              "ledger l.db stayed locked by other stations for 250 ms; nothing was changed");
}

} // namespace
