// The station's page, its pure parts: the address it listens on, the Host
// and Origin it answers, the token's comparison, the escaping of every
// value into HTML and JSON, what the operator is told to do, the ledger's
// warnings, the floor's times and the metrics' text. And the page itself
// with a label renderer of the test's, on a port of a network namespace of
// the test's own: which board's label it serves.
#include "cases.h"
#include "fault_backend.h"
#include "image.h"
#include "ledgers.h"
#include "page/access.h"
#include "page/metrics.h"
#include "page/page.h"
#include "page/views.h"
#include "runner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::caseName;
using testing_support::PrintTo;

struct ListenCase {
    std::string name;
    std::string text;
    std::string shown; // ListenAddress::text(); empty when refused
    std::string error;
    bool loopback = false;
    bool wildcard = false;
};

const ListenCase kListenCases[] = {
    {"IPv4Loopback", "127.0.0.1:8080", "127.0.0.1:8080", "", true, false},
    {"AnyLoopback", "127.1.2.3:80", "127.1.2.3:80", "", true, false},
    {"Localhost", "localhost:8080", "127.0.0.1:8080", "", true, false},
    {"IPv6Loopback", "[::1]:8080", "[::1]:8080", "", true, false},
    {"IPv4Wildcard", "0.0.0.0:8080", "0.0.0.0:8080", "", false, true},
    {"IPv6Wildcard", "[::]:8080", "[::]:8080", "", false, true},
    {"LanAddress", "10.0.0.5:65535", "10.0.0.5:65535", "", false, false},
    {"IPv6Written", "[FE80:0:0::1]:1", "[fe80::1]:1", "", false, false},
    {"NoPort", "127.0.0.1", "", "not ADDRESS:PORT with a port from 1 to 65535"},
    {"NoPortIPv6", "[::1]", "", "not ADDRESS:PORT with a port from 1 to 65535"},
    {"PortZero", "127.0.0.1:0", "", "not ADDRESS:PORT with a port from 1 to 65535"},
    {"PortTooLarge", "127.0.0.1:65536", "", "not ADDRESS:PORT with a port from 1 to 65535"},
    {"PortLeadingZero", "127.0.0.1:08080", "", "not ADDRESS:PORT with a port from 1 to 65535"},
    {"PortSign", "127.0.0.1:+80", "", "not ADDRESS:PORT with a port from 1 to 65535"},
    {"NoAddress", ":8080", "",
     "no address: 127.0.0.1 for this machine only, 0.0.0.0 for every network it is on"},
    {"Name", "station.factory:8080", "", "not an IPv4 address or localhost"},
    {"IPv6Unbracketed", "::1:8080", "", "not an IPv4 address or localhost"},
    {"IPv4Bracketed", "[127.0.0.1]:8080", "", "not an IPv6 address"},
};

class Listen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(Listen, Parsed)
{
    const ListenCase& c = GetParam();
    const auto listen = parseListenAddress(c.text);
    if (c.shown.empty()) {
        ASSERT_FALSE(listen);
        EXPECT_EQ(listen.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(listen) << listen.error().message();
    EXPECT_EQ(listen.value().text(), c.shown);
    EXPECT_EQ(listen.value().loopback, c.loopback);
    EXPECT_EQ(listen.value().wildcard, c.wildcard);
}

INSTANTIATE_TEST_SUITE_P(Page, Listen, ::testing::ValuesIn(kListenCases), caseName<ListenCase>);

struct HostCase {
    std::string name;
    std::string listen;
    std::vector<std::string> names; // -http-host
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

const HostCase kHostCases[] = {
    {"Loopback",
     "127.0.0.1:8080",
     {},
     {"127.0.0.1:8080", "localhost:8080", "LOCALHOST:8080"},
     {"127.0.0.1", "localhost", "localhost.:8080", "127.0.0.1:80", "127.0.0.2:8080",
      "evil.example:8080", "[::1]:8080", "", ":8080", "localhost:8080x", "localhost:"}},
    {"Port80", "127.0.0.1:80", {}, {"127.0.0.1", "127.0.0.1:80", "localhost"}, {"127.0.0.1:8080"}},
    {"IPv6Loopback",
     "[::1]:8080",
     {},
     {"[::1]:8080", "localhost:8080"},
     // As a browser writes the address, and no other way.
     {"[0:0::1]:8080", "::1:8080", "[::1", "[::1]x8080", "127.0.0.1:8080"}},
    {"LanAddressAndNames",
     "10.0.0.5:8080",
     {"Station-1.factory", "station-1"},
     {"10.0.0.5:8080", "station-1.factory:8080", "STATION-1:8080"},
     {"localhost:8080", "10.0.0.6:8080", "station-2.factory:8080", "station-1.factory",
      "evil.example:8080"}},
    // A wildcard takes any address written as one: no DNS answer can
    // rebind it. Names still have to be given.
    {"Wildcard",
     "0.0.0.0:8080",
     {"station-1.factory"},
     {"10.1.2.3:8080", "127.0.0.1:8080", "[fe80::1]:8080", "localhost:8080",
      "station-1.factory:8080"},
     {"10.1.2.3.evil.example:8080", "evil.example:8080", "10.1.2.3:8081", "0x7f.1:8080"}},
};

class Hosts : public ::testing::TestWithParam<HostCase> {};

TEST_P(Hosts, AcceptedAndRefused)
{
    const HostCase& c = GetParam();
    const HostRules rules(parseListenAddress(c.listen).value(), c.names);
    for (const std::string& host : c.accepted) {
        EXPECT_TRUE(rules.hostAccepted(host)) << host;
        EXPECT_TRUE(rules.originAccepted("http://" + host)) << host;
        EXPECT_FALSE(rules.originAccepted("https://" + host)) << host;
    }
    for (const std::string& host : c.refused) {
        EXPECT_FALSE(rules.hostAccepted(host)) << host;
        EXPECT_FALSE(rules.originAccepted("http://" + host)) << host;
    }
    EXPECT_FALSE(rules.originAccepted("null"));
    EXPECT_FALSE(rules.originAccepted(""));
}

INSTANTIATE_TEST_SUITE_P(Page, Hosts, ::testing::ValuesIn(kHostCases), caseName<HostCase>);

TEST(Page, HostNamesForTheFlag)
{
    for (const char* name : {"station-1", "station-1.factory", "10.0.0.5"})
        EXPECT_FALSE(checkHostName(name)) << name;
    for (const char* name : {"", "station:8080", "st ation", "<b>", "[::1]", "stätion"})
        EXPECT_TRUE(checkHostName(name)) << name;
}

TEST(Page, Token)
{
    const auto a = newPageToken(), b = newPageToken();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.value().size(), 32u);
    EXPECT_EQ(a.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.value(), b.value());
    EXPECT_TRUE(tokenMatches(a.value(), a.value()));
    EXPECT_FALSE(tokenMatches(b.value(), a.value()));
    EXPECT_FALSE(tokenMatches(a.value().substr(0, 31), a.value()));
    EXPECT_FALSE(tokenMatches(a.value() + "0", a.value()));
    EXPECT_FALSE(tokenMatches("", a.value()));
}

// The token compared byte for byte, wherever the bytes differ.
struct TokenCase {
    std::string name;
    std::string given;
    bool accepted = false;
};

const std::string kToken = "0123456789abcdef0123456789abcdef";

const TokenCase kTokenCases[] = {
    {"TheToken", kToken, true},
    {"FirstByteDiffers", "f" + kToken.substr(1), false},
    {"MiddleByteDiffers", kToken.substr(0, 16) + "f" + kToken.substr(17), false},
    {"LastByteDiffers", kToken.substr(0, 31) + "0", false},
    {"UpperCase", "0123456789ABCDEF0123456789ABCDEF", false},
};

class Token : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Token, Matches)
{
    EXPECT_EQ(tokenMatches(GetParam().given, kToken), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Page, Token, ::testing::ValuesIn(kTokenCases), caseName<TokenCase>);

struct EscapeCase {
    std::string name;
    std::string text;
    std::string html;
};

const EscapeCase kEscapeCases[] = {
    {"Plain", "SN-000123", "SN-000123"},
    {"Markup", "<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
    {"AReferenceStaysText", "&amp;", "&amp;amp;"},
    {"Utf8", "Stätion \xE2\x82\xAC", "Stätion \xE2\x82\xAC"},
    {"NotUtf8",
     "a\xFF"
     "b",
     "a\xEF\xBF\xBD"
     "b"},
    {"Controls", std::string("a\0b\x1B\x7F\xC2\x85", 7),
     "a\xEF\xBF\xBD"
     "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"TabAndLineFeed", "a\tb\nc", "a\tb\nc"},
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, ForHTML)
{
    EXPECT_EQ(htmlText(GetParam().text), GetParam().html);
}

INSTANTIATE_TEST_SUITE_P(Page, Escape, ::testing::ValuesIn(kEscapeCases), caseName<EscapeCase>);

LedgerSummary summary(std::uint64_t nextCounter, MacNumber next)
{
    return {parseSerialPattern("SN-<##>").value(),
            nextCounter,
            {{{0x021a2b000000, 0x021a2b00000f}, next},
             {{0x021a2b000100, 0x021a2b000101}, 0x021a2b000102}}};
}

TEST(Page, WarningsUnderWarnFree)
{
    // 16 addresses in the first pool, none left in the second.
    EXPECT_EQ(ledgerWarnings(summary(1, 0x021a2b000004), 12), std::vector<std::string>());
    EXPECT_EQ(ledgerWarnings(summary(1, 0x021a2b000005), 12),
              std::vector<std::string>({"Only 11 MAC addresses are left in the ledger's pools: "
                                        "the line's engineer must add a pool (idplate-factory "
                                        "add-pool) before they run out."}));
    EXPECT_EQ(ledgerWarnings(summary(90, 0x021a2b000000), 10), std::vector<std::string>());
    EXPECT_EQ(ledgerWarnings(summary(91, 0x021a2b000000), 10),
              std::vector<std::string>({"Only 9 serial numbers of SN-<##> are left: the line's "
                                        "engineer must plan the next ledger before they run "
                                        "out."}));
    EXPECT_EQ(ledgerWarnings(summary(100, 0x021a2b000010), 0), std::vector<std::string>());
    EXPECT_EQ(ledgerWarnings(summary(100, 0x021a2b000010), 1).size(), 2u);
}

FinishedBoard finished(BoardResult result, BoardReason reason, std::string serial,
                       std::optional<Error> error, BoardSource source = BoardSource::Button)
{
    FinishedBoard board;
    board.target = "/sys/bus/i2c/devices/0-0053/eeprom";
    board.source = source;
    board.date = "01.02.2024";
    board.outcome.result = result;
    board.outcome.reason = reason;
    board.outcome.serial = std::move(serial);
    board.outcome.variant = "DU-KO";
    board.outcome.error = std::move(error);
    return board;
}

struct AdviceCase {
    std::string name;
    FinishedBoard board;
    std::string phase;
    std::string advice;
};

const AdviceCase kAdviceCases[] = {
    {"Programmed", finished(BoardResult::Programmed, BoardReason::Programmed, "SN-1", std::nullopt),
     "pass", "Take the board out and put the next one in."},
    {"ProgrammedWithoutLabel",
     finished(BoardResult::Programmed, BoardReason::LabelNotWritten, "SN-1",
              Error("label SN-1.png: disk full")),
     "pass",
     "The board is programmed, but its label file was not written: idplate-factory label "
     "-serial SN-1 writes it again."},
    {"FailedByButton",
     finished(BoardResult::Failed, BoardReason::WriteFailed, "SN-1", Error("board SN-1 failed")),
     "fail",
     "The chip did not take the board's identity. Check that the board sits in the fixture, "
     "then press Program again: it gets a new serial number, and SN-1 stays recorded as "
     "failed."},
    {"FailedFromALine",
     finished(BoardResult::Failed, BoardReason::ReadBackFailed, "SN-1", Error("board SN-1 failed"),
              BoardSource::Input),
     "fail",
     "The chip did not take the board's identity. Check that the board sits in the fixture, "
     "then program it again: it gets a new serial number, and SN-1 stays recorded as failed."},
    {"LedgerFailed",
     finished(BoardResult::Failed, BoardReason::LedgerFailed, "",
              Error("ledger l.db: disk I/O error")),
     "fail",
     "Nothing was written: the ledger failed. Try again; if it fails again, call the line's "
     "engineer."},
    {"PoolsExhausted",
     finished(BoardResult::Refused, BoardReason::PoolsExhausted, "",
              refusal("MAC pools exhausted: a DU-KO board needs 2")),
     "refused",
     "The ledger has run out, nothing was written. Call the line's engineer: the ledger needs "
     "a new pool (idplate-factory add-pool)."},
    {"SerialsExhausted",
     finished(BoardResult::Refused, BoardReason::SerialsExhausted, "",
              refusal("serial numbers exhausted: SN-### ends")),
     "refused",
     "The ledger has run out, nothing was written. Call the line's engineer: the ledger needs "
     "a new pool (idplate-factory add-pool)."},
    {"BoardOnTarget",
     finished(BoardResult::Refused, BoardReason::TargetHoldsKnownBoard, "",
              refusal("target t holds board SN-1, which the ledger has as programmed")),
     "refused",
     "This board has its identity already, nothing was written. Take it out and put the next "
     "one in; to write it again, rework it."},
    {"OtherRefusal",
     finished(BoardResult::Refused, BoardReason::TargetUnusable, "",
              refusal("open t: no such file or directory")),
     "refused",
     "Nothing was written and no serial number was spent. Check the board in the fixture, "
     "then press Program again."},
    // The advice follows why, never the words of the message.
    {"AMessageThatReadsLikeAnother",
     finished(BoardResult::Refused, BoardReason::TargetUnusable, "",
              refusal("open /fixture/bay holds board 3: no such file or directory")),
     "refused",
     "Nothing was written and no serial number was spent. Check the board in the fixture, "
     "then press Program again."},
};

class Advice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(Advice, ForTheOperator)
{
    const AdviceCase& c = GetParam();
    const BoardView view = boardView(c.board);
    EXPECT_EQ(view.phase, c.phase);
    EXPECT_EQ(view.advice, c.advice);
    EXPECT_EQ(view.message, c.board.outcome.error ? c.board.outcome.error->message() : "");
    // A refused board was given nothing, whatever the outcome holds.
    EXPECT_EQ(view.serial, c.phase == "refused" ? "" : c.board.outcome.serial);
    EXPECT_EQ(view.label, "");
}

INSTANTIATE_TEST_SUITE_P(Page, Advice, ::testing::ValuesIn(kAdviceCases), caseName<AdviceCase>);

TEST(Page, StateEscapesEveryValue)
{
    PageView view;
    view.station = "</script><b>\"1\"";
    view.ledger = "l.db";
    view.board.phase = "waiting";
    view.board.target = "a\xFF&";
    view.warnFree = 0;
    EXPECT_EQ(stateJSON(view),
              "{\"station\":\"\\u003c/script\\u003e\\u003cb\\u003e\\\"1\\\"\",\"ledger\":\"l.db\","
              "\"button\":\"\",\"busy\":false,\"board\":{\"phase\":\"waiting\",\"source\":\"\","
              "\"target\":\"a\\ufffd\\u0026\",\"time\":\"\",\"serial\":\"\",\"variant\":\"\","
              "\"product\":\"\",\"date\":\"\",\"message\":\"\",\"advice\":\"\",\"label\":\"\","
              "\"labelError\":\"\",\"macs\":[]},\"recent\":[],\"counts\":{\"programmed\":0,"
              "\"programmedLastHour\":0,\"failed\":0,\"failedLastHour\":0,\"refused\":0,"
              "\"refusedLastHour\":0},\"ledgerState\":{\"error\":\"\",\"readAt\":\"\"},"
              "\"warnings\":[]}");
}

// The work order and fields of a board that has them, in the order the
// line gave them and escaped; a board without them keeps the bytes above.
TEST(Page, StateHasABoardsWorkOrderAndFields)
{
    PageView view;
    view.board.phase = "pass";
    view.board.workOrder = "WO-<b>1</b>";
    view.board.fields = {{"slot", "3"}, {"pcb", "<b>&\""}};
    BoardView failed;
    failed.phase = "fail";
    view.recent = {failed};
    const std::string state = stateJSON(view);
    EXPECT_NE(
        state.find("\"labelError\":\"\",\"workOrder\":\"WO-\\u003cb\\u003e1\\u003c/"
                   "b\\u003e\",\"fields\":{\"slot\":\"3\",\"pcb\":\"\\u003cb\\u003e\\u0026\\\"\"},"
                   "\"macs\":[]},\"recent\":[{\"phase\":\"fail\","),
        std::string::npos)
        << state;
    EXPECT_EQ(state.find("workOrder", state.find("\"recent\"")), std::string::npos) << state;
    EXPECT_EQ(state.find("fields", state.find("\"recent\"")), std::string::npos) << state;
}

TEST(Page, FloorEscapesEveryValue)
{
    PageView view;
    view.station = "<i>me</i>";
    view.ledger = "postgresql://station:***@db/ledger?a=1&b=2";
    view.ledgerView.summary = summary(3, 0x021a2b000004);
    view.ledgerView.stations = {{"line<1>", 1, 2, 3, 4, "not a time & more"}};
    view.ledgerView.error = "server said <nope>";
    const std::string html = floorHTML(view);
    for (const char* shown :
         {"<title>The floor: ledger postgresql://station:***@db/ledger?a=1&amp;b=2</title>",
          "<a href=\"/\">Station &lt;i&gt;me&lt;/i&gt;</a>",
          "<p class=\"banner error\">The ledger cannot be read: server said &lt;nope&gt;</p>",
          "<tr><td>line&lt;1&gt;</td><td class=\"number\">1</td><td class=\"number\">2</td><td "
          "class=\"number\">3</td><td class=\"number\">4</td><td>not a time &amp; more</td></tr>",
          "<tr><td>SN-&lt;##&gt;</td><td>SN-&lt;03&gt;</td><td class=\"number\">97</td></tr>"})
        EXPECT_NE(html.find(shown), std::string::npos) << shown;
    for (const char* raw : {"<i>", "<1>", "<nope>", "<##>", "&b"})
        EXPECT_EQ(html.find(raw), std::string::npos) << raw;
}

// Runs with the station in a time zone of two hours east of UTC in summer
// (a POSIX rule, which needs no time zone files).
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, TheLedgersTimesShownInTheStationsZone)
{
    EXPECT_EQ(localTimeOfUTC("2024-05-17T10:11:12Z"), "2024-05-17 12:11:12");
    EXPECT_EQ(localTimeOfUTC("2024-01-31T23:30:00Z"), "2024-02-01 00:30:00");
    for (const char* text : {"", "2024-05-17 10:11:12", "2024-05-17T10:11:12Zx", "<b>"})
        EXPECT_EQ(localTimeOfUTC(text), text);
}

TEST_F(LocalTime, TheFloorsWindowStartsAtTheLocalDay)
{
    // 12:00 local time: the day began at 22:00 UTC the day before.
    const auto noon = std::chrono::system_clock::from_time_t(1715940000); // 2024-05-17T10:00:00Z
    const EventWindow window = activityWindow(noon);
    EXPECT_EQ(window.hourAgo, "2024-05-17T09:00:00Z");
    EXPECT_EQ(window.dayStart, "2024-05-16T22:00:00Z");
    EXPECT_EQ(window.since(), "2024-05-16T22:00:00Z");
    // 00:30 local: the last hour began yesterday.
    const EventWindow night =
        activityWindow(noon + std::chrono::hours(12) + std::chrono::minutes(30));
    EXPECT_EQ(night.hourAgo, "2024-05-17T21:30:00Z");
    EXPECT_EQ(night.dayStart, "2024-05-17T22:00:00Z");
    EXPECT_EQ(night.since(), "2024-05-17T21:30:00Z");
}

struct AgeCase {
    std::string name;
    long seconds;
    std::string shown;
};

// clang-format off
const std::vector<AgeCase> kAgeCases = {
    {"JustNow", 0, "0 s"},
    {"UnderAMinute", 59, "59 s"},
    {"AMinute", 60, "1 min"},
    {"MinutesRoundedDown", 185, "3 min"},
    {"UnderAnHour", 3599, "59 min"},
    {"AnHour", 3600, "1 h"},
    {"UnderADay", 86399, "23 h"},
    {"ADay", 86400, "1 day"},
    {"Days", 12 * 86400 + 7200, "12 days"},
};
// clang-format on

class Age : public ::testing::TestWithParam<AgeCase> {};

TEST_P(Age, InShortForm)
{
    EXPECT_EQ(shortAge(std::chrono::seconds(GetParam().seconds)), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Page, Age, ::testing::ValuesIn(kAgeCases), caseName<AgeCase>);

// The outbox as the page reads it: pending events, their oldest's age (none
// when the ledger's time could not be read), the last failed try (one
// failed try, or none), and the events a sender delivered before.
OutboxSummary outbox(std::uint64_t pending, std::optional<long> oldestAge,
                     const std::string& lastError, std::uint64_t delivered = 0)
{
    OutboxSummary figures;
    figures.pending = pending;
    if (oldestAge)
        figures.oldestPendingAge = std::chrono::seconds(*oldestAge);
    figures.lastError = lastError;
    figures.lastErrorTime = lastError.empty() ? "" : "2024-05-17T10:11:12Z";
    figures.failedTries = lastError.empty() ? 0 : 1;
    figures.delivered = delivered;
    return figures;
}

struct MesCase {
    std::string name;
    OutboxSummary outbox;
    std::string waiting;
    std::string lastError;
};

// clang-format off
const std::vector<MesCase> kMesCases = {
    // What went wrong before is not said while nothing waits.
    {"NothingWaits", outbox(0, std::nullopt, "HTTP 500"), "", ""},
    {"JustRecorded", outbox(1, 0, "", 5), "MES: 1 waiting, oldest 0 s", ""},
    {"AMinuteIsNotTooLong", outbox(2, 60, "HTTP 500"), "MES: 2 waiting, oldest 1 min", ""},
    {"LongerThanAMinute", outbox(2, 61, "HTTP 500"), "MES: 2 waiting, oldest 1 min",
     "Last error at 2024-05-17 12:11:12: HTTP 500"},
    {"Hours", outbox(4711, 7300, "timed out"), "MES: 4711 waiting, oldest 2 h",
     "Last error at 2024-05-17 12:11:12: timed out"},
    // Nothing has failed since: the sender has not tried them yet.
    {"LongWithoutAnError", outbox(3, 7300, "", 5), "MES: 3 waiting, oldest 2 h", ""},
    // No sender ever took or tried an event of this ledger: a floor without
    // an MES, whose events wait in the outbox for one.
    {"NoSenderEver", outbox(3, 7300, ""), "", ""},
    {"ASenderRejectedOne", [] { OutboxSummary o = outbox(3, 7300, ""); o.rejected = 1; return o; }(),
     "MES: 3 waiting, oldest 2 h", ""},
    {"NoAge", outbox(3, std::nullopt, "HTTP 500"), "MES: 3 waiting", ""},
};
// clang-format on

class Mes : public LocalTime, public ::testing::WithParamInterface<MesCase> {};

TEST_P(Mes, Lines)
{
    const MesLines lines = mesLines(GetParam().outbox);
    EXPECT_EQ(lines.waiting, GetParam().waiting);
    EXPECT_EQ(lines.lastError, GetParam().lastError);
}

INSTANTIATE_TEST_SUITE_P(Page, Mes, ::testing::ValuesIn(kMesCases), caseName<MesCase>);

// The page's script gets the lines made, escaped as every value; nothing
// while nothing waits.
TEST_F(LocalTime, TheStateHasWhatWaitsForTheMES)
{
    PageView view;
    view.ledgerView.outbox = outbox(0, std::nullopt, "HTTP 500");
    EXPECT_EQ(stateJSON(view).find("\"mes\""), std::string::npos) << stateJSON(view);
    view.ledgerView.outbox = outbox(2, 130, "exited with status 1: <b>\"down\"</b> & out");
    const std::string state = stateJSON(view);
    EXPECT_NE(state.find("\"ledgerState\":{\"error\":\"\",\"readAt\":\"\",\"mes\":{\"waiting\":"
                         "\"MES: 2 waiting, oldest 2 min\",\"lastError\":\"Last error at "
                         "2024-05-17 12:11:12: exited with status 1: \\u003cb\\u003e\\\"down\\\""
                         "\\u003c/b\\u003e \\u0026 out\"}},\"warnings\":[]}"),
              std::string::npos)
        << state;
}

TEST_F(LocalTime, TheFloorHasWhatWaitsForTheMES)
{
    PageView view;
    view.ledgerView.outbox = outbox(0, std::nullopt, "HTTP 500");
    EXPECT_EQ(floorHTML(view).find("MES"), std::string::npos) << floorHTML(view);
    view.ledgerView.outbox = outbox(2, 130, "exited with status 1: <b>\"down\"</b> & out");
    const std::string html = floorHTML(view);
    EXPECT_NE(html.find("<section>\n<h2>Deliveries to the MES</h2>\n<p id=\"mes\">MES: 2 waiting, "
                        "oldest 2 min</p>\n<p id=\"mes-error\" class=\"mes-error\">Last error at "
                        "2024-05-17 12:11:12: exited with status 1: &lt;b&gt;&quot;down&quot;"
                        "&lt;/b&gt; &amp; out</p>\n</section>\n"),
              std::string::npos)
        << html;
    view.ledgerView.outbox = outbox(2, 50, "HTTP 500");
    EXPECT_EQ(floorHTML(view).find("mes-error"), std::string::npos) << floorHTML(view);
}

TEST(Metrics, Text)
{
    StationMetrics metrics;
    metrics.boards = {2, 1, 3};
    for (const long us : {300, 1000, 20000})
        metrics.ledgerTime.observe(std::chrono::microseconds(us));
    EXPECT_EQ(metricsText(metrics),
              "# HELP idplate_station_boards_total Boards this station ran since it started, by "
              "outcome.\n"
              "# TYPE idplate_station_boards_total counter\n"
              "idplate_station_boards_total{outcome=\"programmed\"} 2\n"
              "idplate_station_boards_total{outcome=\"failed\"} 1\n"
              "idplate_station_boards_total{outcome=\"refused\"} 3\n"
              "# HELP idplate_station_ledger_seconds The ledger's part of each board this "
              "station programmed or failed: allocation and recording.\n"
              "# TYPE idplate_station_ledger_seconds histogram\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.0005\"} 1\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.001\"} 2\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.0025\"} 2\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.005\"} 2\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.01\"} 2\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.025\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.05\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.1\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.25\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"0.5\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"1\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"2.5\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"5\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"10\"} 3\n"
              "idplate_station_ledger_seconds_bucket{le=\"+Inf\"} 3\n"
              "idplate_station_ledger_seconds_sum 0.0213\n"
              "idplate_station_ledger_seconds_count 3\n"
              "# HELP idplate_station_last_board_timestamp_seconds When this station finished "
              "its last board, in seconds since the epoch.\n"
              "# TYPE idplate_station_last_board_timestamp_seconds gauge\n");

    metrics.lastBoard = 1715940000.25;
    metrics.ledger = summary(3, 0x021a2b000004);
    const std::string text = metricsText(metrics);
    EXPECT_TRUE(text.ends_with(
        "idplate_station_last_board_timestamp_seconds 1715940000.25\n"
        "# HELP idplate_ledger_free_mac_addresses MAC addresses the ledger can still give, in "
        "each pool.\n"
        "# TYPE idplate_ledger_free_mac_addresses gauge\n"
        "idplate_ledger_free_mac_addresses{pool=\"02:1a:2b:00:00:00-02:1a:2b:00:00:0f\"} 12\n"
        "idplate_ledger_free_mac_addresses{pool=\"02:1a:2b:00:01:00-02:1a:2b:00:01:01\"} 0\n"
        "# HELP idplate_ledger_free_serial_numbers Serial numbers the ledger can still give.\n"
        "# TYPE idplate_ledger_free_serial_numbers gauge\n"
        "idplate_ledger_free_serial_numbers 97\n"))
        << text;
}

// Times a few seconds apart on the day the test ledgers were made.
std::string at(int second)
{
    char text[32];
    std::snprintf(text, sizeof text, "2024-05-17T10:%02d:%02dZ", second / 60, second % 60);
    return text;
}

// A new SQLite ledger of the test's, SN-# with one pool, opened on the
// backend given (the file's own unless a test wraps it).
class TestLedger {
public:
    explicit TestLedger(const std::string& location) : location_(location)
    {
        LedgerSetup setup;
        setup.pattern = parseSerialPattern("SN-#").value();
        setup.pools = {parseMacRange("02:1a:2b:00:00:00/24").value()};
        setup.time = at(0);
        if (auto err = initLedger(location, setup, {}))
            ADD_FAILURE() << err->message();
    }

    std::unique_ptr<Ledger> open() const
    {
        auto ledger = openLedger(location_, {});
        EXPECT_TRUE(ledger) << ledger.error().message();
        return ledger ? std::move(ledger).value() : nullptr;
    }

    // A board allocated and programmed at second: its programmed event
    // waits in the outbox.
    static std::string programmed(Ledger& ledger, int second)
    {
        AllocationRequest request;
        request.variant = "DU-KO";
        request.macCount = 2;
        request.station = "s1";
        request.time = at(second);
        request.date = "17.05.2024";
        request.templateName = "golden.json";
        request.templateText = "{}";
        request.templateSHA256 = std::string(64, 'a');
        auto board = ledger.allocate(request);
        EXPECT_TRUE(board) << board.error().message();
        if (!board)
            return "";
        Outcome outcome;
        outcome.serial = board.value().serial;
        outcome.kind = EventKind::Programmed;
        outcome.station = "s1";
        outcome.time = at(second);
        outcome.commonCRC = "0x01234567";
        outcome.deviceCRC = "0x89abcdef";
        outcome.sha256 = std::string(64, 'b');
        if (auto err = ledger.record(outcome))
            ADD_FAILURE() << err->message();
        return outcome.serial;
    }

private:
    std::string location_;
};

// The outbox's figures, byte for byte, from a ledger whose events were
// claimed and marked through its own operations: one delivered, one
// rejected, one that failed twice and waits, one claimed that waits; then
// the rejected one sent again, which the rejected gauge shows and the
// counters do not.
TEST(Metrics, TheOutboxsFigures)
{
    testing_support::TempDir dir;
    const TestLedger made(dir.path() + "/ledger.db");
    const auto ledger = made.open();
    ASSERT_TRUE(ledger);
    StationMetrics metrics;
    const auto figures = [&](int now) {
        auto summary = ledger->summary();
        auto outbox = ledger->outboxSummary(at(now));
        EXPECT_TRUE(summary && outbox);
        metrics.ledger = summary ? std::optional(summary.value()) : std::nullopt;
        metrics.outbox = outbox ? std::optional(outbox.value()) : std::nullopt;
        const std::string text = metricsText(metrics);
        return text.substr(text.find("# HELP idplate_ledger_outbox_"));
    };
    const auto outboxText = [](int pending, int age, int delivered, int rejected, int failed) {
        return "# HELP idplate_ledger_outbox_pending_events Events in the ledger's outbox "
               "waiting to be delivered to the MES, of every station of the ledger.\n"
               "# TYPE idplate_ledger_outbox_pending_events gauge\n"
               "idplate_ledger_outbox_pending_events " +
               std::to_string(pending) +
               "\n"
               "# HELP idplate_ledger_outbox_oldest_pending_age_seconds How long the oldest "
               "event waiting in the ledger's outbox has waited since it was recorded; 0 while "
               "none waits.\n"
               "# TYPE idplate_ledger_outbox_oldest_pending_age_seconds gauge\n"
               "idplate_ledger_outbox_oldest_pending_age_seconds " +
               std::to_string(age) +
               "\n"
               "# HELP idplate_ledger_outbox_delivered_events_total Events of the ledger's "
               "outbox delivered to the MES, by every sender of the ledger: the ledger's count, "
               "not this station's.\n"
               "# TYPE idplate_ledger_outbox_delivered_events_total counter\n"
               "idplate_ledger_outbox_delivered_events_total " +
               std::to_string(delivered) +
               "\n"
               "# HELP idplate_ledger_outbox_rejected_events Events of the ledger's outbox that "
               "the MES rejected, waiting for deliver -retry-rejected: the ledger's count, which "
               "falls when they are sent again.\n"
               "# TYPE idplate_ledger_outbox_rejected_events gauge\n"
               "idplate_ledger_outbox_rejected_events " +
               std::to_string(rejected) +
               "\n"
               "# HELP idplate_ledger_outbox_failed_tries_total Tries to deliver an event of the "
               "ledger's outbox that failed or were rejected, by every sender of the ledger: the "
               "ledger's count, not this station's.\n"
               "# TYPE idplate_ledger_outbox_failed_tries_total counter\n"
               "idplate_ledger_outbox_failed_tries_total " +
               std::to_string(failed) + "\n";
    };

    // An outbox that never held anything: its oldest waits no time.
    EXPECT_EQ(figures(1), outboxText(0, 0, 0, 0, 0));

    for (const int second : {2, 3, 4, 5})
        TestLedger::programmed(*ledger, second);
    auto claimed = ledger->claimOutbox("s1", 10, std::chrono::seconds(60), at(10));
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed.value().size(), 4u);
    const std::vector<OutboxEvent> events = claimed.value();
    ASSERT_TRUE(testing_support::markTaken(ledger->outboxDelivered(events[0].id, at(11))));
    ASSERT_TRUE(testing_support::markTaken(
        ledger->outboxRejected(events[1].id, 422, "unknown board", "answered 422")));
    ASSERT_TRUE(
        testing_support::markTaken(ledger->outboxTryAgain(events[2].id, "answered 500", at(20))));
    ASSERT_TRUE(
        testing_support::markTaken(ledger->outboxTryAgain(events[3].id, "answered 500", at(20))));
    claimed = ledger->claimOutbox("s1", 10, std::chrono::seconds(60), at(20));
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed.value().size(), 2u);
    ASSERT_TRUE(
        testing_support::markTaken(ledger->outboxTryAgain(events[2].id, "timed out", at(40))));
    // The oldest waiting is the third board's, recorded at 4.
    EXPECT_EQ(figures(64), outboxText(2, 60, 1, 1, 4));

    ASSERT_EQ(ledger->retryRejected().value(), 1u);
    EXPECT_EQ(figures(65), outboxText(3, 62, 1, 0, 4));
}

// A label renderer that holds the labels of the serial numbers it is told
// to until the test lets them go, and says which one it is drawing: the
// page's thread that draws waits there, as it would on a slow renderer.
class HeldLabels {
public:
    Result<std::string> draw(const LabelContent& label)
    {
        std::unique_lock lock(mutex_);
        drawing_ = label.serial;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_.contains(label.serial); });
        return "the label of " + label.serial;
    }

    void hold(const std::string& serial)
    {
        const std::lock_guard lock(mutex_);
        held_.insert(serial);
    }

    void release(const std::string& serial)
    {
        const std::lock_guard lock(mutex_);
        held_.erase(serial);
        changed_.notify_all();
    }

    void releaseAll()
    {
        const std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }

    // Whether the label of serial is being drawn, within 20 seconds.
    bool waitDrawing(const std::string& serial)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return drawing_ == serial; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::string drawing_;
};

constexpr std::uint16_t kPort = 8080;

int connectToPage()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool sendAll(int fd, const std::string& data)
{
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string getRequest(const std::string& path, bool close)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// What the page answers to GET path: its status and body; status 0 when
// there was no answer.
struct Answer {
    int status = 0;
    std::string body;
};

Answer get(const std::string& path)
{
    Answer answer;
    const int fd = connectToPage();
    if (fd < 0 || !sendAll(fd, getRequest(path, true))) {
        if (fd >= 0)
            ::close(fd);
        return answer;
    }
    std::string reply;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 ") || end == std::string::npos)
        return answer;
    answer.status = std::atoi(reply.c_str() + 9);
    answer.body = reply.substr(end + 4);
    return answer;
}

// The board in hand, as /state has it: its JSON object.
std::string boardInHand()
{
    const std::string state = get("/state").body;
    const std::size_t start = state.find("\"board\":{");
    const std::size_t end = state.find(",\"recent\":");
    if (start == std::string::npos || end == std::string::npos)
        return "";
    return state.substr(start + 8, end - start - 8);
}

// The page's event stream, read as the test asks.
class EventStream {
public:
    EventStream() : fd_(connectToPage())
    {
        if (fd_ >= 0 && !sendAll(fd_, getRequest("/events", false))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~EventStream()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Whether text comes within 20 seconds; what came up to it is read.
    bool waitFor(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fd_ >= 0 && data_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            char chunk[65536];
            const ssize_t n =
                left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) > 0
                    ? ::read(fd_, chunk, sizeof chunk)
                    : -1;
            if (n <= 0)
                return false;
            data_.append(chunk, static_cast<std::size_t>(n));
        }
        if (fd_ < 0)
            return false;
        data_.erase(0, data_.find(text) + text.size());
        return true;
    }

private:
    int fd_;
    std::string data_;
};

FinishedBoard programmed(const std::string& target, const std::string& serial)
{
    FinishedBoard board;
    board.target = target;
    board.source = BoardSource::Input;
    board.date = "01.02.2024";
    board.outcome.result = BoardResult::Programmed;
    board.outcome.reason = BoardReason::Programmed;
    board.outcome.serial = serial;
    board.outcome.variant = "DU-KO";
    LabelContent label;
    label.serial = serial;
    board.label = label;
    return board;
}

// The page on 127.0.0.1:8080 in a network namespace of the test's own, over
// a new SQLite ledger.
class PageOnLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a private network namespace needs root";
        if (!testing_support::haveProgram("ip"))
            GTEST_SKIP() << "ip (iproute2) is not installed";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        const auto up = testing_support::runProgram({"ip", "link", "set", "dev", "lo", "up"}, "");
        ASSERT_EQ(up.status, 0) << up.err;
    }

    // The page over ledger, as station line-1.
    void startPage(PageOptions options, std::unique_ptr<Ledger> ledger)
    {
        ASSERT_TRUE(ledger);
        options.listen = parseListenAddress("127.0.0.1:" + std::to_string(kPort)).value();
        options.station = "line-1";
        auto page = StationPage::start(options, std::move(ledger), nullptr);
        ASSERT_TRUE(page) << page.error().message();
        page_ = std::move(page).value();
    }

    testing_support::TempDir dir_;
    TestLedger ledger_{dir_.path() + "/ledger.db"};
    std::unique_ptr<StationPage> page_;
};

// The page with its label drawn by HeldLabels.
class PageWithHeldLabels : public PageOnLoopback {
protected:
    void SetUp() override
    {
        PageOnLoopback::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        PageOptions options;
        options.drawLabel = [this](const LabelContent& label) { return labels_.draw(label); };
        startPage(options, ledger_.open());
    }

    void TearDown() override
    {
        // The page's threads are joined only once no label holds them.
        labels_.releaseAll();
        page_.reset();
    }

    HeldLabels labels_;
};

// The page over the ledger on the fault backend, which counts the page's
// reads of the ledger; one board waits in its outbox.
class PageOnCountedLedger : public PageOnLoopback {
protected:
    void SetUp() override
    {
        PageOnLoopback::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const auto ledger = ledger_.open();
        ASSERT_TRUE(ledger);
        TestLedger::programmed(*ledger, 2);
        auto real = openLedgerBackend(dir_.path() + "/ledger.db", {});
        ASSERT_TRUE(real) << real.error().message();
        auto backend = std::make_unique<testing_support::FaultBackend>(
            std::move(real).value(), std::chrono::milliseconds(0));
        backend_ = backend.get();
        owned_ = std::move(backend);
    }

    void start() { startPage({}, std::make_unique<Ledger>(std::move(owned_))); }

    // How often the page has read the outbox so far; its ledger, and the
    // backend with it, go with the page.
    int outboxReads() const
    {
        return backend_->count(testing_support::BackendCall::ReadOutboxSummary);
    }

    std::unique_ptr<testing_support::FaultBackend> owned_;
    testing_support::FaultBackend* backend_ = nullptr;
};

// However often the page, /state, /floor and /metrics are asked and however
// fast boards finish, the page reads the outbox with the rest of the ledger
// at most once a second, on its own thread; what it read is in /metrics.
TEST_F(PageOnCountedLedger, TheOutboxIsReadAtMostOnceASecond)
{
    const auto started = std::chrono::steady_clock::now();
    start();
    StationObserver& station = *page_;
    const Answer metrics = get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("\nidplate_ledger_outbox_pending_events 1\n"), std::string::npos)
        << metrics.body;
    for (int round = 0; round < 20; ++round) {
        station.boardStarted("t", BoardSource::Input);
        station.boardFinished(programmed("t", "SN-" + std::to_string(round + 2)));
        for (const char* path : {"/metrics", "/state", "/floor", "/"})
            EXPECT_EQ(get(path).status, 200) << path;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    const int reads = outboxReads();
    EXPECT_GE(reads, 1);
    // The first read at the start, then one a second at most, and one that
    // may be under way.
    EXPECT_LE(reads, 2 + seconds);
}

// An outbox that cannot be read says so where the ledger's errors show,
// and /metrics has none of its figures.
TEST_F(PageOnCountedLedger, AnOutboxThatCannotBeReadSaysSo)
{
    backend_->failCall(testing_support::BackendCall::ReadOutboxSummary, 1,
                       testing_support::Fault::DiskFull);
    start();
    const std::string state = get("/state").body;
    EXPECT_NE(state.find("\"ledgerState\":{\"error\":\"ledger " + dir_.path() +
                         "/ledger.db: no space left on device\""),
              std::string::npos)
        << state;
    EXPECT_EQ(state.find("\"mes\""), std::string::npos) << state;
    const Answer metrics = get("/metrics");
    EXPECT_NE(metrics.body.find("idplate_ledger_free_serial_numbers"), std::string::npos);
    EXPECT_EQ(metrics.body.find("idplate_ledger_outbox_"), std::string::npos) << metrics.body;
}

// A label drawn for a board that is no longer the last one (another in
// hand, or finished since) is never served: /label.png holds the label of
// the board /state shows, or none.
TEST_F(PageWithHeldLabels, ALabelDrawnLateIsNotShownForAnotherBoard)
{
    StationObserver& station = *page_;
    EventStream events;
    for (const char* serial : {"SN-1", "SN-2", "SN-3"})
        labels_.hold(serial);

    // SN-1's label is being drawn when the next board is put in hand.
    station.boardStarted("t1", BoardSource::Input);
    station.boardFinished(programmed("t1", "SN-1"));
    ASSERT_TRUE(labels_.waitDrawing("SN-1"));
    station.boardStarted("t2", BoardSource::Input);
    labels_.release("SN-1");
    // The thread that drew it publishes the board in hand next.
    ASSERT_TRUE(events.waitFor("\"target\":\"t2\""));
    EXPECT_EQ(get("/label.png").status, 404);
    const std::string inHand = boardInHand();
    EXPECT_NE(inHand.find("\"phase\":\"programming\""), std::string::npos) << inHand;
    EXPECT_NE(inHand.find("\"label\":\"\""), std::string::npos) << inHand;

    // SN-2's label is being drawn when SN-3 has been programmed.
    station.boardFinished(programmed("t2", "SN-2"));
    ASSERT_TRUE(labels_.waitDrawing("SN-2"));
    station.boardStarted("t3", BoardSource::Input);
    station.boardFinished(programmed("t3", "SN-3"));
    labels_.release("SN-2");
    ASSERT_TRUE(labels_.waitDrawing("SN-3"));
    EXPECT_EQ(get("/label.png").status, 404);
    const std::string last = boardInHand();
    EXPECT_NE(last.find("\"serial\":\"SN-3\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"label\":\"\""), std::string::npos) << last;

    // SN-3's own label, once drawn.
    labels_.release("SN-3");
    ASSERT_TRUE(events.waitFor("\"label\":\"/label.png?board=3\""));
    const Answer label = get("/label.png");
    EXPECT_EQ(label.status, 200);
    EXPECT_EQ(label.body, "the label of SN-3");
}

} // namespace
