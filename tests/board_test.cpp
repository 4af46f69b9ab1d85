// Why a board's run came out as it did: the reason each situation gives,
// with the result it belongs to, as programBoard and reworkBoard make them
// on a real SQLite ledger and image files. The page's advice follows the
// reason alone (page_test's Advice), so each situation must give its own.
#include "board/board.h"
#include "board_json.h"
#include "cases.h"
#include "fault_backend.h"
#include "image.h"
#include "ledger/backend.h"
#include "ledger/ledger.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::BackendCall;
using testing_support::BoardJSON;
using testing_support::caseName;
using testing_support::Fault;
using testing_support::FaultBackend;
using testing_support::PrintTo;

class BoardReasons;

// A situation: what a case makes of the station before its board (its
// ledger, its setup, the target), and the board's run.
struct ReasonCase {
    std::string name;
    std::function<BoardOutcome(BoardReasons&)> run;
    BoardResult result;
    BoardReason reason;
};

class BoardReasons : public ::testing::TestWithParam<ReasonCase> {
public:
    // A ledger of its own at name in the test's directory, its serial
    // numbers from pattern (the first counter first), with one pool of
    // addresses from kPool.
    std::unique_ptr<Ledger> makeLedger(const std::string& name,
                                       const std::string& pattern = "SN-###",
                                       std::uint64_t first = 1, MacNumber addresses = 16)
    {
        LedgerSetup made;
        made.pattern = parseSerialPattern(pattern).value();
        made.firstCounter = first;
        made.pools = {{kPool, kPool + addresses - 1}};
        made.time = "2024-05-17T10:00:00Z";
        const std::string location = dir.path() + "/" + name;
        if (auto err = initLedger(location, made, {}))
            ADD_FAILURE() << err->message();
        auto opened = openLedger(location, {});
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? std::move(opened).value() : nullptr;
    }

    // The ledger l.db on the fault backend, its call of call failing.
    std::unique_ptr<Ledger> faultyLedger(BackendCall call, Fault fault)
    {
        makeLedger("l.db");
        auto real = openLedgerBackend(dir.path() + "/l.db", {});
        EXPECT_TRUE(real) << real.error().message();
        auto backend =
            std::make_unique<FaultBackend>(std::move(real).value(), std::chrono::milliseconds(0));
        backend->failCall(call, 1, fault);
        return std::make_unique<Ledger>(std::move(backend));
    }

    // An empty image file of the test's.
    std::string target(const std::string& name) const { return dir.write(name, ""); }

    BoardOutcome program(Ledger& ledger, const std::string& target)
    {
        return programBoard(ledger, board, setup, target);
    }

    static constexpr MacNumber kPool = 0x021a2b000000;
    testing_support::TempDir dir;
    BoardTemplate board = [] {
        const std::string text = BoardJSON::duKo().text();
        return loadTemplate("golden.json", text, "17.05.2024", {}).value();
    }();
    StationSetup setup = [] {
        StationSetup s;
        s.station = "s1";
        s.date = "17.05.2024";
        return s;
    }();
};

TEST_P(BoardReasons, EachSituationGivesItsOwn)
{
    const ReasonCase& c = GetParam();
    const BoardOutcome outcome = c.run(*this);
    EXPECT_EQ(static_cast<int>(outcome.result), static_cast<int>(c.result))
        << resultName(outcome.result) << ": "
        << (outcome.error ? outcome.error->message() : "no message");
    EXPECT_EQ(static_cast<int>(outcome.reason), static_cast<int>(c.reason))
        << (outcome.error ? outcome.error->message() : "no message");
    // Only a programmed board's label went wrong without an error of the
    // board's; every other outcome but a clean one says why.
    EXPECT_EQ(outcome.error.has_value(), c.reason != BoardReason::Programmed);
    EXPECT_EQ(outcome.stopsStation(), c.reason == BoardReason::LedgerGone);
}

const ReasonCase kReasonCases[] = {
    {"Programmed",
     [](BoardReasons& t) { return t.program(*t.makeLedger("l.db"), t.target("a.bin")); },
     BoardResult::Programmed, BoardReason::Programmed},
    {"LabelNotWritten",
     [](BoardReasons& t) {
         t.setup.label = t.dir.path() + "/no/such/directory/{serial}.zpl";
         return t.program(*t.makeLedger("l.db"), t.target("a.bin"));
     },
     BoardResult::Programmed, BoardReason::LabelNotWritten},
    {"TargetHoldsKnownBoard",
     [](BoardReasons& t) {
         auto ledger = t.makeLedger("l.db");
         const std::string a = t.target("a.bin");
         t.program(*ledger, a);
         return t.program(*ledger, a);
     },
     BoardResult::Refused, BoardReason::TargetHoldsKnownBoard},
    {"TargetHoldsVoidBoard",
     [](BoardReasons& t) {
         auto ledger = t.makeLedger("l.db");
         const std::string a = t.target("a.bin");
         const BoardOutcome first = t.program(*ledger, a);
         Outcome voided;
         voided.serial = first.serial;
         voided.kind = EventKind::Voided;
         voided.station = "s1";
         voided.time = "2024-05-17T10:00:02Z";
         voided.detail = "cracked";
         EXPECT_FALSE(ledger->record(voided));
         return t.program(*ledger, a);
     },
     BoardResult::Refused, BoardReason::TargetHoldsVoidBoard},
    {"TargetHoldsUnknownBoard",
     [](BoardReasons& t) {
         const std::string a = t.target("a.bin");
         t.program(*t.makeLedger("other.db"), a);
         return t.program(*t.makeLedger("l.db"), a);
     },
     BoardResult::Refused, BoardReason::TargetHoldsUnknownBoard},
    {"TargetUnusable",
     [](BoardReasons& t) {
         const std::string directory = t.dir.path() + "/d";
         EXPECT_EQ(::mkdir(directory.c_str(), 0755), 0);
         return t.program(*t.makeLedger("l.db"), directory);
     },
     BoardResult::Refused, BoardReason::TargetUnusable},
    {"TargetInUse",
     [](BoardReasons& t) {
         const std::string a = t.target("a.bin");
         const int held = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(::flock(held, LOCK_EX), 0);
         const BoardOutcome outcome = t.program(*t.makeLedger("l.db"), a);
         ::close(held);
         return outcome;
     },
     BoardResult::Refused, BoardReason::TargetInUse},
    {"ImageTooLarge",
     [](BoardReasons& t) {
         t.setup.chipSize = 64;
         return t.program(*t.makeLedger("l.db"), t.target("a.bin"));
     },
     BoardResult::Refused, BoardReason::ImageTooLarge},
    // One DU-KO board's two addresses in the pool.
    {"PoolsExhausted",
     [](BoardReasons& t) {
         auto ledger = t.makeLedger("l.db", "SN-###", 1, 2);
         t.program(*ledger, t.target("a.bin"));
         return t.program(*ledger, t.target("b.bin"));
     },
     BoardResult::Refused, BoardReason::PoolsExhausted},
    {"SerialsExhausted",
     [](BoardReasons& t) {
         auto ledger = t.makeLedger("l.db", "SN-#", 9);
         t.program(*ledger, t.target("a.bin"));
         return t.program(*ledger, t.target("b.bin"));
     },
     BoardResult::Refused, BoardReason::SerialsExhausted},
    {"LedgerGone",
     [](BoardReasons& t) {
         auto ledger = t.makeLedger("l.db");
         EXPECT_EQ(::unlink((t.dir.path() + "/l.db").c_str()), 0);
         return t.program(*ledger, t.target("a.bin"));
     },
     BoardResult::Refused, BoardReason::LedgerGone},
    {"LedgerFailed",
     [](BoardReasons& t) {
         return t.program(*t.faultyLedger(BackendCall::InsertBoard, Fault::DiskFull),
                          t.target("a.bin"));
     },
     BoardResult::Failed, BoardReason::LedgerFailed},
    {"NotRecorded",
     [](BoardReasons& t) {
         return t.program(*t.faultyLedger(BackendCall::UpdateBoard, Fault::DiskFull),
                          t.target("a.bin"));
     },
     BoardResult::Failed, BoardReason::NotRecorded},
    {"ReworkOntoAnotherBoard",
     [](BoardReasons& t) {
         auto ledger = t.makeLedger("l.db");
         const std::string a = t.target("a.bin");
         t.program(*ledger, a);
         const BoardOutcome second = t.program(*ledger, t.target("b.bin"));
         t.setup.mustExist = true;
         return reworkBoard(*ledger, t.setup, second.serial, "", a);
     },
     BoardResult::Refused, BoardReason::TargetHoldsOtherBoard},
    {"ReworkOfNoSuchBoard",
     [](BoardReasons& t) {
         t.setup.mustExist = true;
         return reworkBoard(*t.makeLedger("l.db"), t.setup, "SN-999", "", t.target("a.bin"));
     },
     BoardResult::Refused, BoardReason::NotReworkable},
};

INSTANTIATE_TEST_SUITE_P(Board, BoardReasons, ::testing::ValuesIn(kReasonCases),
                         caseName<ReasonCase>);

} // namespace
