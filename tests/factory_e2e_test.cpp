// idplate-factory as a station runs it: exit status, standard output and
// standard error byte for byte, what reaches the target, and what the
// ledger holds afterwards (read back through the program's own list and
// pools commands, the way an operator sees it).
#include "board_json.h"
#include "cases.h"
#include "ledger/ledger.h"
#include "ledgers.h"
#include "node.h"

#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

// The usage a command prints on -h, for the cases that end with it.
std::string usageOf(const std::string& command)
{
    // The help text goes to standard error with status 0, as UsageAndOptionErrors checks, so .err
    // is the part to take. Cases that expect a usage error append this text to their own first
    // line, which keeps them right when a flag's description changes.
    return runFactory({command, "-h"}).err;
}

// GoogleTest makes a new fixture object for each test, so no ledger, template or target passes
// from one test to the next. The helpers run the program itself and hand back what it printed;
// nothing here opens the ledger behind its back.
class FactoryTest : public ::testing::Test {
protected:
    // Only the name is built here. The file comes into being when init() or a test's own init
    // command runs, and the tests of a missing ledger rely on that.
    std::string ledger() const { return dir_.path() + "/ledger.db"; }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // A ledger counting SN-0001 on, with one pool of 16 addresses.
    void init(std::vector<std::string> extra = {})
    {
        // A DU-KO board takes two of these addresses and a WI-ZU board four, so the pool lasts for
        // eight DU-KO boards. The caller's extra flags follow the fixed ones.
        std::vector<std::string> args = {"init",
                                         "-ledger",
                                         ledger(),
                                         "-serial",
                                         "SN-####",
                                         "-mac-pool",
                                         "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = runFactory(args);
        // ASSERT_EQ returns from the function it stands in, so this helper must stay void. A
        // failure here ends init() but not the calling test, which goes on and reports its own
        // failures after this one.
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    // The extra flags come after the fixed ones and before the target. A flag given twice takes
    // its later value, so a test can pass {"-ledger", full} and have the board counted in another
    // ledger. The target has to stay last, as the command's one positional argument.
    RunResult program(const std::string& templ, const std::string& target,
                      std::vector<std::string> extra = {}, RunOptions options = {})
    {
        std::vector<std::string> args = {"program",  "-ledger", ledger(), "-template", templ,
                                         "-station", "line-1",  "-date",  "01.02.2024"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(target);
        return runFactory(args, std::move(options));
    }

    // The status is checked with EXPECT_EQ, as ASSERT_EQ cannot be used in a function that returns
    // a value. Times differ from run to run, so they are replaced by {time} and the rest can be
    // compared with fixed text.
    std::string list(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"list", "-ledger", ledger()};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = runFactory(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return withoutTimes(r.out);
    }

    // The counters shown here move when a serial number or an address is spent. Tests therefore
    // compare this text before and after a refused run, or against fixed numbers, to show how much
    // a run consumed.
    std::string pools()
    {
        const RunResult r = runFactory({"pools", "-ledger", ledger()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // Each call writes the same text to the same file and returns its path. It can thus be called
    // again inside one test, even just to name the template in an expected CSV line.
    std::string duko() const { return dir_.write("duko.json", BoardJSON::duKo().text()); }

    // An erased chip's node, whose writes fail with kNoSpace: a chip that
    // takes nothing, as /dev/full does.
    // Named as the kernel names an EEPROM's contents, the only sysfs files
    // a station writes.
    std::string fullChip() const
    {
        ::mkdir(path("full-chip").c_str(), 0755);
        return dir_.write("full-chip/eeprom", std::string(512, '\xFF'));
    }
    std::string wizu() const { return dir_.write("wizu.json", BoardJSON::wiZu().text()); }

    // The ledger, the templates and most targets lie in this directory. Tests that change its mode
    // do so for the whole set, which is why the one that takes away write access keeps its target
    // in a directory of its own.
    TempDir dir_;
};

// Faults are environment variables for the program under test. Tests pass them through onNode
// together with the node's path, and use them only after IDPLATE_NEED_FAULT_SHIM().
const Faults kNoSpace = {{"IDPLATE_FAULT_WRITE", "ENOSPC"}};
// A chip that takes every write and keeps none of it.
const Faults kDiscarded = {{"IDPLATE_FAULT_DISCARD", "1"}};

// A ledger without boards lists exactly this line, so comparing list() with it shows that no board
// was recorded. The column order also explains the runs of commas in expected rows: a failed DU-KO
// board has six between mac1 and template, for mac2, mac3, both CRCs and the image hash left
// empty.
const std::string kHeader =
    "serial,variant,state,station,allocated,updated,date,mac0,mac1,mac2,"
    "mac3,common_crc32,device_crc32,image_sha256,template,history,work_order,software,fields\n";

// The cells a board's CSV line ends with when it has no work order and no
// fields: work order, software version, fields.
const std::string kTraceCells = ",," + std::string(ledgerSoftware()) + ",";

// CSV lines of boards without work order or fields: rows, each line's end
// with kTraceCells before it.
std::string traced(const std::string& rows)
{
    // Every line of the input must end with a newline, as the cells go in before each one:
    // "a\nb\n" becomes two rows that both end with an empty work order, the software version and
    // empty fields. The replacement is a format string in which $ is special, so the software
    // version must not hold one.
    return std::regex_replace(rows, std::regex("\n"), kTraceCells + "\n");
}

// Follows one ledger through two boards. The DU-KO board takes SN-0001 and addresses :00 and :01,
// the WI-ZU board SN-0002 and :02 to :05. That makes 6 used and 10 free of 16, and the serial
// numbers left fall from 9999 to 9997.
TEST_F(FactoryTest, ProgramsBoardsWithTheLedgersIdentity)
{
    init();
    // Four counter digits end at 9999 and counting starts at 1, so 9999 numbers are free. The
    // number shown as next is still among the free ones.
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0001 free 9999\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 0 free 16\n");

    const std::string first = path("first.bin"), second = path("second.bin");
    const RunResult a = program(duko(), first);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    const RunResult b = program(wizu(), second);
    ASSERT_EQ(b.status, 0) << b.err;

    // The report is idplate's own of the written image, and the image is
    // the template's board with the ledger's serial number, date and
    // addresses, byte for byte as the tests' own builder lays it out.
    const RunResult readA = runIdplate({"-sysfs-path", first});
    ASSERT_EQ(readA.status, 0) << readA.err;
    EXPECT_EQ(a.out, readA.out);
    // Starts from the board the template describes and replaces what the ledger assigns. The date
    // is stored as year, month, day in two digits each, so 01.02.2024, day first, becomes 240201.
    ProductAgnosticEeprom common = validCommon();
    common.SerialNumber = textField<32>("SN-0001");
    common.Date = textField<6>("240201");
    common.MAC0 = {0x02, 0x1a, 0x2b, 0, 0, 0};
    KyxDuKoSpecificEeprom device = validDuKo();
    // The first address belongs to the common record as MAC0, the following one to the device
    // record as MAC1. The two records have to be filled separately but from one consecutive run.
    device.MAC1 = {0x02, 0x1a, 0x2b, 0, 0, 1};
    // The length is passed explicitly because the image holds zero bytes, for instance in the
    // addresses, at which a plain C string would end. Both temporary images live until the string
    // has copied the bytes.
    EXPECT_EQ(readFile(first),
              std::string(reinterpret_cast<const char*>(imageOf(common, device).data()),
                          imageOf(common, device).size()));

    const RunResult readB = runIdplate({"-sysfs-path", second});
    EXPECT_EQ(b.out, readB.out);
    EXPECT_NE(b.out.find("\"serialNumber\": \"SN-0002\""), std::string::npos);
    EXPECT_NE(b.out.find("\"mac0\": \"02:1a:2b:00:00:02\""), std::string::npos);
    EXPECT_NE(b.out.find("\"mac3\": \"02:1a:2b:00:00:05\""), std::string::npos);

    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0003 free 9997\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 6 free 10\n");
    const std::string csv = list();
    EXPECT_EQ(csv.substr(0, kHeader.size()), kHeader);
    // The row is compared only as far as the common record's CRC, which is read from the report:
    // the first "0x" there and its eight hex digits make ten characters. The empty cells before it
    // are mac2 and mac3, which a DU-KO board lacks.
    const std::string rowA =
        "SN-0001,DU-KO,programmed,line-1,{time},{time},01.02.2024,02:1a:2b:00:00:00,"
        "02:1a:2b:00:00:01,,," +
        readA.out.substr(readA.out.find("0x"), 10) + ",";
    EXPECT_EQ(csv.substr(kHeader.size(), rowA.size()), rowA);
    EXPECT_NE(csv.find(traced(",{time} line-1 allocated; {time} line-1 programmed\n")),
              std::string::npos);

    // One JSON document per board and line, which a real JSON client reads.
    const RunResult json = runFactory({"list", "-ledger", ledger(), "-format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The index -1 picks the last element, so :01 for the DU-KO board and :05 for the WI-ZU board
    // show that macs holds just the addresses a board has, without empty places. The -c flag puts
    // each result on one line.
    const RunResult jq =
        runProgram({"jq", "-c", "[.serial, .state, .macs[-1], .history[1].event]"}, json.out);
    ASSERT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out,
              "[\"SN-0001\",\"programmed\",\"02:1a:2b:00:00:01\",\"programmed\"]\n"
              "[\"SN-0002\",\"programmed\",\"02:1a:2b:00:00:05\",\"programmed\"]\n");
}

// Texts an operator chose that a spreadsheet would run as a formula: the
// CSV shows them as text, with a leading apostrophe; the JSON lines keep
// them as they are.
struct FormulaCase {
    // Becomes part of the test's name, for which GoogleTest takes only letters, digits and
    // underscores, so it is written without spaces.
    std::string name;
    std::string serialPattern;
    std::string station;
    std::string templ;  // the template's file name, given relative to the run's directory
    // The serial number expected from the pattern's first count, in its plain form. The JSON
    // output is compared with it, while the CSV row may show the same text with an apostrophe in
    // front.
    std::string serial; // the board's serial number
    std::string row;    // its CSV line, times as {time}, CRC-32s as {crc}, the SHA-256 as {sha}
};

class FormulaTest : public FactoryTest, public ::testing::WithParamInterface<FormulaCase> {};

// Runs one board through the whole path, from the operator's text on the command line to both list
// formats. The CSV must match in full, header included, so an extra row or a changed cell fails
// too.
TEST_P(FormulaTest, ListShowsFormulasAsText)
{
    const FormulaCase& c = GetParam();
    // A /44 pool leaves 4 of the 48 address bits free, which makes 16 addresses, :00 to :0f. The
    // command is written out because init() has a fixed serial pattern.
    ASSERT_EQ(runFactory({"init", "-ledger", ledger(), "-serial", c.serialPattern, "-mac-pool",
                          "02:1a:2b:00:00:00/44"})
                  .status,
              0);
    dir_.write(c.templ, BoardJSON::duKo().text());
    RunOptions inDir;
    // The ledger keeps the template's name as it was given. With the run's directory set, the name
    // can be given relative and begin with a character such as @; an absolute path would begin
    // with a slash and never reach the case under test.
    inDir.workDir = dir_.path();
    const RunResult r = runFactory({"program", "-ledger", ledger(), "-template", c.templ,
                                    "-station", c.station, "-date", "01.02.2024", "b.bin"},
                                   inDir);
    ASSERT_EQ(r.status, 0) << r.err;

    // The two patterns cannot disturb each other: a CRC needs its 0x in front, and the letter x
    // never occurs inside the 64 hex digits of a hash.
    static const std::regex crc("0x[0-9a-f]{8}"), sha("[0-9a-f]{64}");
    EXPECT_EQ(std::regex_replace(std::regex_replace(list(), crc, "{crc}"), sha, "{sha}"),
              kHeader + traced(c.row));

    const RunResult json = runFactory({"list", "-ledger", ledger(), "-format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The -j flag prints the joined text raw and without a final newline, so the result can be
    // compared with the operator's own strings. The station is read twice, from the board and from
    // its first history entry.
    const RunResult jq = runProgram(
        {"jq", "-j", R"(.serial, "|", .station, "|", .template, "|", .history[0].station)"},
        json.out);
    ASSERT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out, c.serial + "|" + c.station + "|" + c.templ + "|" + c.station);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cells, FormulaTest,
    ::testing::Values(
        FormulaCase{"SerialPattern", "=1+#####", "line-1", "t.json", "=1+00001",
                    "'=1+00001,DU-KO,programmed,line-1,{time},{time},01.02.2024,02:1a:2b:00:00:00,"
                    "02:1a:2b:00:00:01,,,{crc},{crc},{sha},t.json,"
                    "{time} line-1 allocated; {time} line-1 programmed\n"},
        // Quoted for its quotes and commas, the apostrophe inside the quotes.
        FormulaCase{"Station", "SN-####", "=HYPERLINK(\"http://evil/\",\"x\")", "t.json", "SN-0001",
                    "SN-0001,DU-KO,programmed,\"'=HYPERLINK(\"\"http://evil/\"\",\"\"x\"\")\","
                    "{time},{time},01.02.2024,02:1a:2b:00:00:00,02:1a:2b:00:00:01,,,{crc},{crc},"
                    "{sha},t.json,\"{time} =HYPERLINK(\"\"http://evil/\"\",\"\"x\"\") allocated; "
                    "{time} =HYPERLINK(\"\"http://evil/\"\",\"\"x\"\") programmed\"\n"},
        FormulaCase{"Template", "SN-####", "line-1", "@evil.json", "SN-0001",
                    "SN-0001,DU-KO,programmed,line-1,{time},{time},01.02.2024,02:1a:2b:00:00:00,"
                    "02:1a:2b:00:00:01,,,{crc},{crc},{sha},'@evil.json,"
                    "{time} line-1 allocated; {time} line-1 programmed\n"},
        FormulaCase{"PlusAndMinus", "+SN-####", "-line", "t.json", "+SN-0001",
                    "'+SN-0001,DU-KO,programmed,'-line,{time},{time},01.02.2024,02:1a:2b:00:00:00,"
                    "02:1a:2b:00:00:01,,,{crc},{crc},{sha},t.json,"
                    "{time} -line allocated; {time} -line programmed\n"},
        // Only the first character counts.
        FormulaCase{"FormulaCharactersInside", "SN=+-@####", "a=b", "t-@=.json", "SN=+-@0001",
                    "SN=+-@0001,DU-KO,programmed,a=b,{time},{time},01.02.2024,02:1a:2b:00:00:00,"
                    "02:1a:2b:00:00:01,,,{crc},{crc},{sha},t-@=.json,"
                    "{time} a=b allocated; {time} a=b programmed\n"}),
    caseName<FormulaCase>);
// clang-format on

TEST_F(FactoryTest, TemplateMayLeaveTheIdentityOut)
{
    init();
    const std::string templ = dir_.write("bare.json", BoardJSON::wiZu()
                                                          .drop("common", "serialNumber")
                                                          .drop("common", "date")
                                                          .drop("common", "mac0")
                                                          .drop("deviceSpecific", "mac1")
                                                          .drop("deviceSpecific", "mac3")
                                                          .text());
    // The template lacks the serial number, date, mac0, mac1 and mac3, but still names a mac2. The
    // run has to fill in the missing ones and replace the one that is there.
    const RunResult r = program(templ, path("b.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, runIdplate({"-sysfs-path", path("b.bin")}).out);
    EXPECT_NE(r.out.find("\"date\": \"01.02.2024\""), std::string::npos);
    // The ledger's address wins over the mac2 left in the template: with the board's run starting
    // at :00, mac0 to mac3 are :00 to :03 and mac2 is :02.
    EXPECT_NE(r.out.find("\"mac2\": \"02:1a:2b:00:00:02\""), std::string::npos);
}

// A template saved by another editor, with a byte-order mark and CR LF
// line ends, is a WI-ZU board's and takes the ledger's identity.
TEST_F(FactoryTest, TemplateFromAnotherEditor)
{
    init();
    const std::string templ =
        dir_.write("edited.json", "\xEF\xBB\xBF" + withCRLF(BoardJSON::wiZu().text()));
    const RunResult r = program(templ, path("b.bin"));
    // Success here means that neither the byte-order mark EF BB BF at the start nor the carriage
    // returns at the line ends were taken for a syntax error.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, runIdplate({"-sysfs-path", path("b.bin")}).out);
    EXPECT_NE(r.out.find("\"serialNumber\": \"SN-0001\""), std::string::npos);
    EXPECT_NE(r.out.find("\"mac3\": \"02:1a:2b:00:00:03\""), std::string::npos);
}

TEST_F(FactoryTest, LedgerMayComeFromTheEnvironment)
{
    init();
    RunOptions options;
    options.env = {{"IDPLATE_LEDGER", ledger()}};
    // No -ledger is given, so the environment is the only source of the path. The result is then
    // compared with pools(), which names the same ledger by flag.
    const RunResult r = runFactory({"pools"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, pools());
    // -ledger wins over the environment.
    options.env = {{"IDPLATE_LEDGER", path("elsewhere.db")}};
    // No ledger was ever made at elsewhere.db, and a missing ledger ends with status 1. Status 0
    // therefore shows that the flag's path was the one opened.
    EXPECT_EQ(runFactory({"pools", "-ledger", ledger()}, options).status, 0);
}

TEST_F(FactoryTest, StationDefaultsToTheHostName)
{
    init();
    // The buffer starts out all zero and gethostname gets one byte less than its size, so the name
    // ends with a zero byte even if it was cut short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // The command is written out because program() passes -station line-1, and here the flag must
    // be absent for the default to apply.
    const RunResult r = runFactory({"program", "-ledger", ledger(), "-template", duko(), "-date",
                                    "01.02.2024", path("b.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(list().find(",programmed," + std::string(host) + ","), std::string::npos);
}

// One reason for refusal and the ledger it meets. The last two members have defaults with serial
// numbers and addresses to spare, so a case names them only when the ledger itself is the reason.
struct RefusalCase {
    std::string name;
    std::string templ;             // the template's text
    // These follow the fixed flags and so override them: BadDate gives a second -date, which
    // replaces 01.02.2024.
    std::vector<std::string> args; // after -template and before TARGET
    std::string message;           // after "Error: ", {t} for the template's path
    std::string initSerial = "SN-####";
    std::string initPool = "02:1a:2b:00:00:00-02:1a:2b:00:00:0f";
};

class RefusalTest : public FactoryTest, public ::testing::WithParamInterface<RefusalCase> {};

// Everything refused before a serial number is spent: status 2, nothing on
// standard output, no target, and a ledger as it was.
TEST_P(RefusalTest, RefusesBeforeAllocating)
{
    const RefusalCase& c = GetParam();
    // Counting starts at 9 in every case, so the ledger is not at its default start when its state
    // is compared before and after.
    ASSERT_EQ(runFactory({"init", "-ledger", ledger(), "-serial", c.initSerial, "-serial-start",
                          "9", "-mac-pool", c.initPool})
                  .status,
              0);
    const std::string templ = dir_.write("t.json", c.templ);
    // Taken before the run, so that the comparison at the end covers the next serial number as
    // well as the count of used addresses in the pool.
    const std::string before = pools();
    std::vector<std::string> args = {"program",  "-ledger", ledger(), "-template", templ,
                                     "-station", "s",       "-date",  "01.02.2024"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(path("b.bin"));
    const RunResult r = runFactory(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + withPlaceholder(c.message, "{t}", templ) + "\n");
    // The target's name was new, so the refused run must not leave even an empty file under it.
    EXPECT_FALSE(exists(path("b.bin")));
    EXPECT_EQ(pools(), before);
    EXPECT_EQ(list(), kHeader);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownKey",
                    BoardJSON::duKo().add("common", "colour", "\"red\"").text(),
                    {},
                    "{t}: common.colour: unknown key"},
        RefusalCase{"RefusedValue",
                    BoardJSON::duKo().set("deviceSpecific", "ramSizeGB", "256").text(),
                    {},
                    "{t}: deviceSpecific.ramSizeGB: 256 is out of range (0 to 255)"},
        RefusalCase{"OtherVariantsMac",
                    BoardJSON::duKo().set("deviceSpecific", "mac2", "\"02:00:00:00:00:09\"").text(),
                    {},
                    "{t}: deviceSpecific.mac2: a DU-KO board has no mac2"},
        RefusalCase{"NoVariant",
                    BoardJSON::duKo().set("common", "manufacturerInfo", "\"KYX\"").text(),
                    {},
                    "{t}: common.manufacturerInfo: \"KYX\" names no board variant (KYX, any one "
                    "byte, then DU-KO or WI-ZU)"},
        // A syntax error names its place in the template.
        RefusalCase{"NotJSON", "{\"common\": ", {}, "{t}:1:12: unexpected EOF"},
        RefusalCase{"TwoBoards",
                    BoardJSON::duKo().text() + BoardJSON::duKo().text(),
                    {},
                    "{t}:16:1: invalid character '{' after top-level value"},
        RefusalCase{"BadDate",
                    BoardJSON::duKo().text(),
                    {"-date", "31.02.2024"},
                    "{t}: common.date: 31.02.2024 is not a calendar date"},
        RefusalCase{"ChipTooSmall",
                    BoardJSON::duKo().text(),
                    {"-chip-size", "256"},
                    "{t}: common.productSpecificEepromOffset: 256: the DU-KO record would take "
                    "bytes 256 to 271, past the end of the 256-byte chip"},
        RefusalCase{"MacsExhausted",
                    BoardJSON::wiZu().text(),
                    {},
                    "MAC pools exhausted: a WI-ZU board needs 4 consecutive addresses from one "
                    "pool, 3 remain (at most 3 in one pool): add a pool with add-pool",
                    "SN-####",
                    "02:1a:2b:00:00:00-02:1a:2b:00:00:02"}),
    caseName<RefusalCase>);

// One counter digit and a start of 9 leave a single serial number. The first board gets it; the
// second is refused with status 2 although 14 addresses are free, and takes none of them: the pool
// still shows 2 used.
TEST_F(FactoryTest, LastSerialIsGivenThenRefused)
{
    ASSERT_EQ(runFactory({"init", "-ledger", ledger(), "-serial", "SN-#", "-serial-start", "9",
                          "-mac-pool", "02:1a:2b:00:00:00/44"})
                  .status,
              0);
    const RunResult last = program(duko(), path("a.bin"));
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_NE(last.out.find("\"serialNumber\": \"SN-9\""), std::string::npos);
    const RunResult refused = program(duko(), path("b.bin"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "Error: serial numbers exhausted: SN-# ends at SN-9, 0 remain\n");
    EXPECT_EQ(pools(),
              "serial SN-# next none free 0\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 2 free 14\n");
}

// Holds the SQLite ledger's write lock, as a station in the middle of a
// transaction does, until destroyed.
class LockHolder {
public:
    // A constructor cannot report failure, so the outcome is kept for locked(). A test has to
    // check it before relying on the lock, or it might pass without any contention.
    explicit LockHolder(const std::string& path)
    {
        // The result is not looked at here, since a failed open makes the next statement fail too
        // and locked_ stays false. The handle is closed by the destructor in either case.
        sqlite3_open(path.c_str(), &db_);
        // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the first
        // write, and the program under test could get in before it.
        locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~LockHolder()
    {
        // Nothing was written, so the rollback only gives up the lock. If no transaction was begun
        // it fails, and that error does not matter here.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    bool locked() const { return locked_; }

private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

// Changes the ledger without the program, for states its own commands would not produce. The
// connection is opened and closed within the call, so the next run of the program finds the change
// made and no lock left.
void execSQL(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // EXPECT_EQ rather than ASSERT_EQ, so that a failing statement still reaches the close below.
    // The message is read while the handle is open, as it belongs to the connection.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Every ledger fault: status 1, its message, nothing written to the target.
TEST_F(FactoryTest, LedgerFaultsWriteNothing)
{
    // One state of the ledger file and the message it leads to. The loop removes the file before
    // each prepare, so an entry starts from no ledger at all and "missing" has nothing to do.
    struct Fault {
        std::string name;
        std::function<void()> prepare;
        std::string message; // {l} for the ledger's path
    };
    const std::vector<Fault> faults = {
        {"missing", [] {}, "ledger {l} is not initialised: run idplate-factory init"},
        {"empty file", [this] { dir_.write("ledger.db", ""); },
         "ledger {l} is not initialised: run idplate-factory init"},
        {"not a database", [this] { dir_.write("ledger.db", std::string(4096, 'x')); },
         "ledger {l}: file is not a database"},
        {"newer schema",
         [this] {
             init();
             // Only the version number is raised, the tables stay as init() made them. The refusal
             // therefore rests on the number alone, not on something the program fails to find.
             execSQL(ledger(), "UPDATE ledger SET schema_version = 4");
         },
         "ledger {l} has schema version 4, newer than this idplate-factory knows (3): use a "
         "newer release"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        ::unlink(ledger().c_str());
        f.prepare();
        const RunResult r = program(duko(), path("b.bin"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + withPlaceholder(f.message, "{l}", ledger()) + "\n");
        EXPECT_FALSE(exists(path("b.bin")));
        // The other commands see the same fault.
        EXPECT_EQ(runFactory({"pools", "-ledger", ledger()}).err, r.err);
    }
    // Nothing tried to make a ledger of the missing file either.
    ::unlink(ledger().c_str());
    // The loop left the ledger of its last entry behind, so the file was removed once more. The
    // run's own result was checked above; here only the absence of a new file counts.
    program(duko(), path("b.bin"));
    EXPECT_FALSE(exists(ledger()));
}

// The station keeps control characters out of the ledger, but a ledger
// edited by hand may hold a template name that starts with a tab or a
// carriage return, which a spreadsheet takes for the start of a formula
// too.
// outbox lists what waits for the MES and what it rejected, in the order
// they go out, each cell formula-safe; what was delivered is gone from it.
TEST_F(FactoryTest, OutboxListsWhatWaitsAndWhatWasRejected)
{
    // Three programmed boards and one voided make four events. One is then rejected, one put back
    // for another try and one delivered, which leaves three rows: rejected, pending after one try,
    // and pending and untried.
    init();
    for (const char* target : {"a.bin", "b.bin", "c.bin"})
        ASSERT_EQ(program(duko(), path(target)).status, 0);
    const RunResult v =
        runFactory({"void", "-ledger", ledger(), "-serial", "SN-0002", "-reason", "cracked"});
    ASSERT_EQ(v.status, 0) << v.err;
    std::vector<std::string> ids;
    {
        // The test plays the sender by calling the ledger's interface directly. The block around
        // it closes this connection before the outbox command opens the same file.
        const auto opened = openLedger(ledger(), {});
        ASSERT_TRUE(opened) << opened.error().message();
        Ledger& l = *opened.value();
        // Three of the four waiting events are claimed, in the order they were recorded. The
        // fourth, the void of SN-0002, is left alone and so still shows 0 tries.
        const auto claimed =
            l.claimOutbox("test", 3, std::chrono::seconds(60), "2030-01-01T00:00:00Z");
        ASSERT_TRUE(claimed) << claimed.error().message();
        ASSERT_EQ(claimed.value().size(), 3u);
        // The answer holds an equals sign at its start, a comma and quotes, so one text tests both
        // the apostrophe and the CSV quoting.
        ASSERT_TRUE(testing_support::markTaken(
            l.outboxRejected(claimed.value()[0].id, 400, "=HYPERLINK(\"x\"), \"no\"", "HTTP 400")));
        ASSERT_TRUE(testing_support::markTaken(l.outboxTryAgain(
            claimed.value()[1].id, "-connection refused", "2030-01-01T00:01:00Z")));
        ASSERT_TRUE(testing_support::markTaken(
            l.outboxDelivered(claimed.value()[2].id, "2030-01-01T00:00:01Z")));
        // The identifiers are not known in advance, so they are read back for the expected text.
        // Since the delivered event is gone, ids[2] is the void event and not the third one
        // claimed.
        const auto rows = l.outboxRows();
        ASSERT_TRUE(rows) << rows.error().message();
        for (const OutboxRow& row : rows.value())
            ids.push_back(row.id);
    }
    ASSERT_EQ(ids.size(), 3u);
    const RunResult csv = runFactory({"outbox", "-ledger", ledger()});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    // A rejected event has a status and an answer but no next try; a postponed one has a next try
    // and the other two empty. In the answer's cell the apostrophe goes in first, then the whole
    // is quoted and its own quotes doubled.
    EXPECT_EQ(csv.out,
              "event_id,serial,event,state,tries,last_error,next_try,rejected_status,"
              "rejected_answer\n" +
                  ids[0] +
                  ",SN-0001,programmed,rejected,1,HTTP 400,,400,\"'=HYPERLINK(\"\"x\"\"), "
                  "\"\"no\"\"\"\n" +
                  ids[1] +
                  ",SN-0002,programmed,pending,1,'-connection refused,2030-01-01T00:01:00Z,,\n" +
                  ids[2] + ",SN-0002,void,pending,0,,,,\n");
    const RunResult json = runFactory({"outbox", "-ledger", ledger(), "-format", "json"});
    EXPECT_EQ(json.status, 0) << json.err;
    // Same rows as the CSV, but what is an empty cell there is null here, numbers stand without
    // quotes, and the texts carry no apostrophe.
    EXPECT_EQ(json.out,
              "{\"eventId\":\"" + ids[0] +
                  "\",\"serial\":\"SN-0001\",\"event\":\"programmed\",\"state\":\"rejected\","
                  "\"tries\":1,\"lastError\":\"HTTP 400\",\"nextTry\":null,\"rejectedStatus\":400,"
                  "\"rejectedAnswer\":\"=HYPERLINK(\\\"x\\\"), \\\"no\\\"\"}\n"
                  "{\"eventId\":\"" +
                  ids[1] +
                  "\",\"serial\":\"SN-0002\",\"event\":\"programmed\",\"state\":\"pending\","
                  "\"tries\":1,\"lastError\":\"-connection refused\",\"nextTry\":"
                  "\"2030-01-01T00:01:00Z\",\"rejectedStatus\":null,\"rejectedAnswer\":null}\n"
                  "{\"eventId\":\"" +
                  ids[2] +
                  "\",\"serial\":\"SN-0002\",\"event\":\"void\",\"state\":\"pending\","
                  "\"tries\":0,\"lastError\":null,\"nextTry\":null,\"rejectedStatus\":null,"
                  "\"rejectedAnswer\":null}\n");
    const RunResult bad = runFactory({"outbox", "-ledger", ledger(), "-format", "xml"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "invalid value \"xml\" for flag -format: not csv or json\n" + usageOf("outbox"));
}

// program keeps the work order and fields given with the board; list
// shows them (CSV formula-safe, JSON as they are) and finds the boards by
// one field or several. A -field that breaks a rule is a usage error,
// before anything is allocated.
TEST_F(FactoryTest, ProgramKeepsTheBoardsWorkOrderAndFields)
{
    // Three DU-KO boards, with fields given in different orders, one empty value and one work
    // order that looks like a formula. The filters and the bad flags further down all work on
    // these three.
    init();
    ASSERT_EQ(program(duko(), path("a.bin"),
                      {"-work-order", "=WO-7", "-field", "slot=3", "-field", "pcb=PCB-1"})
                  .status,
              0);
    ASSERT_EQ(program(duko(), path("b.bin"), {"-field", "pcb=PCB-2", "-field", "slot=3"}).status,
              0);
    ASSERT_EQ(program(duko(), path("c.bin"), {"-field", "pcb=", "-field", "slot=4"}).status, 0);
    const std::string software = ledgerSoftware();
    const std::string csv = list();
    // The first board's fields were given as slot, then pcb, the second's the other way round, and
    // both are listed with pcb first. The search text runs on into the next serial number, so it
    // also shows that nothing follows the fields.
    EXPECT_NE(csv.find(" line-1 programmed,'=WO-7," + software + ",pcb=PCB-1; slot=3\nSN-0002,"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find(" line-1 programmed,," + software + ",pcb=PCB-2; slot=3\nSN-0003,"),
              std::string::npos)
        << csv;
    // A field with an empty value is kept as pcb= and not dropped.
    EXPECT_TRUE(csv.ends_with(" line-1 programmed,," + software + ",pcb=; slot=4\n")) << csv;

    struct Found {
        std::vector<std::string> fields;
        std::string serials;
    };
    // Several fields must all match, and a value matches only as a whole: PCB finds nothing
    // although PCB-1 starts with it. An empty value finds just the board whose pcb is empty, and
    // an unknown field name finds none without being an error.
    for (const Found& f : std::vector<Found>{{{"pcb=PCB-1"}, "SN-0001"},
                                             {{"slot=3"}, "SN-0001 SN-0002"},
                                             {{"slot=3", "pcb=PCB-2"}, "SN-0002"},
                                             {{"pcb="}, "SN-0003"},
                                             {{"pcb=PCB"}, ""},
                                             {{"lot=3"}, ""}}) {
        std::vector<std::string> args = {"list", "-ledger", ledger(), "-format", "json"};
        for (const std::string& field : f.fields)
            args.insert(args.end(), {"-field", field});
        const RunResult r = runFactory(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string serials;
        // Collects the serial numbers from the JSON lines. The text searched for is 11 characters
        // long, and the 7 after it are the number, so this works for serials of the length of
        // SN-0001 only.
        for (std::size_t at = r.out.find("{\"serial\":\""); at != std::string::npos;
             at = r.out.find("{\"serial\":\"", at + 1))
            serials += (serials.empty() ? "" : " ") + r.out.substr(at + 11, 7);
        EXPECT_EQ(serials, f.serials) << f.fields.front();
        if (f.serials == "SN-0001") {
            EXPECT_TRUE(r.out.ends_with(",\"workOrder\":\"=WO-7\",\"software\":\"" + software +
                                        "\",\"fields\":{\"pcb\":\"PCB-1\",\"slot\":\"3\"}}\n"))
                << r.out;
        }
    }

    // The long values are one past their limits: 33 characters for a field name of at most 32, 65
    // bytes for a work order of at most 64. The tab is passed as a real tab and comes back in the
    // message as \t.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"-field", "pcb"}, "invalid value \"pcb\" for flag -field: not NAME=VALUE"},
        {{"-field", "=1"},
         "invalid value \"=1\" for flag -field: field name \"\" is not 1 to 32 of a-z 0-9 _ -"},
        {{"-field", "Pcb=1"},
         "invalid value \"Pcb=1\" for flag -field: field name \"Pcb\" is not 1 to 32 of a-z 0-9 "
         "_ -"},
        {{"-field", std::string(33, 'a') + "=1"},
         "invalid value \"" + std::string(33, 'a') + "=1\" for flag -field: field name \"" +
             std::string(33, 'a') + "\" is not 1 to 32 of a-z 0-9 _ -"},
        {{"-field", "pcb=1", "-field", "pcb=2"},
         "invalid value \"pcb=2\" for flag -field: field pcb is given twice"},
        {{"-field", "pcb=a\tb"},
         "invalid value \"pcb=a\\tb\" for flag -field: field pcb \"a\\tb\" holds a control "
         "character"},
        {{"-work-order", std::string(65, 'w')},
         "invalid value \"" + std::string(65, 'w') + "\" for flag -work-order: work order \"" +
             std::string(65, 'w') + "\" is longer than 64 bytes"},
    };
    // These are errors in flag values, so the message has no "Error: " in front and the command's
    // usage follows it.
    for (const auto& [flags, message] : bad) {
        SCOPED_TRACE(message);
        const RunResult r = program(duko(), path("d.bin"), flags);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message + "\n" + usageOf("program"));
    }
    std::vector<std::string> seventeen;
    // Makes f0 to f16. The limit of 16 is reached with f15, so the message has to name f16, the
    // seventeenth.
    for (int i = 0; i < 17; ++i)
        seventeen.insert(seventeen.end(), {"-field", "f" + std::to_string(i) + "=v"});
    const RunResult many = program(duko(), path("d.bin"), seventeen);
    EXPECT_EQ(many.status, 2);
    EXPECT_TRUE(
        many.err.starts_with("invalid value \"f16=v\" for flag -field: 17 fields, more than 16\n"))
        << many.err;
    EXPECT_FALSE(exists(path("d.bin")));
    // Still what the three boards at the start used, 3 serial numbers and 6 addresses. The refused
    // runs in between spent nothing.
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0004 free 9996\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 6 free 10\n");
}

// Writes the template's name straight into the boards table, as the program's own command line is
// not the way such a name gets in. A tab only needs the apostrophe; a carriage return also makes
// the cell quoted, with the apostrophe inside the quotes.
TEST_F(FactoryTest, ListShowsEditedControlsAsText)
{
    init();
    ASSERT_EQ(program(duko(), path("b.bin")).status, 0);
    for (const auto& [name, cell] : std::vector<std::pair<std::string, std::string>>{
             {"\tt.json", "'\tt.json"}, {"\rt.json", "\"'\rt.json\""}}) {
        // The name is placed in the statement as it is, so the names in this list must not hold a
        // single quote.
        execSQL(ledger(), ("UPDATE boards SET template_name = '" + name + "'").c_str());
        EXPECT_TRUE(list().ends_with(
            traced("," + cell + ",{time} line-1 allocated; {time} line-1 programmed\n")))
            << list();
        const RunResult json = runFactory({"list", "-ledger", ledger(), "-format", "json"});
        // With -j, jq prints the string itself, so the control character is compared as a byte and
        // not in its escaped form.
        EXPECT_EQ(runProgram({"jq", "-j", ".template"}, json.out).out, name);
    }
}

// Two writers onto one new image file's name: the first makes the file
// empty at its check and holds it locked while it waits for the ledger
// (whose write lock the test holds); the second is refused before it
// allocates anything. A new name refused after its check is left as it
// was: no file.
TEST_F(FactoryTest, ASecondWriterOntoANewNameIsRefused)
{
    init();
    const std::string templ = duko(), target = path("new.bin");
    // Held by pointer so that the lock can be given up in the middle of the test. The first
    // station has to be stuck at the ledger while the second runs, and must be let go afterwards.
    auto lock = std::make_unique<LockHolder>(ledger());
    ASSERT_TRUE(lock->locked());
    // Starts the station without waiting for it, as it cannot finish while the lock is held. Its
    // output goes to files that are read after waitFor.
    const pid_t first = startFactory({"program", "-ledger", ledger(), "-template", templ,
                                      "-station", "line-1", "-date", "01.02.2024", target},
                                     path("first.out"), path("first.err"));
    // The first has checked its target once the file is there.
    for (int wait = 0; wait < 5000 && !exists(target); ++wait)
        ::usleep(1000);
    // The loop above looks about every millisecond, up to 5000 times. Without the file the first
    // station has not reached its check, and running the second would prove nothing.
    ASSERT_TRUE(exists(target));
    // Refused because of the target, with status 2. Had it gone as far as the ledger, it would
    // have waited for the lock and failed with status 1 and another message.
    const RunResult second = program(templ, target);
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Error: target " + target + " is in use by another station\n");
    // Must come after the second station's run and before waitFor, which would otherwise wait for
    // a station that cannot get the ledger.
    lock.reset();
    EXPECT_EQ(waitFor(first), 0) << readFile(path("first.err"));
    // One serial number and two addresses are spent, those of the first station.
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0002 free 9998\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 2 free 14\n");

    // A ledger with no address left refuses the next board.
    const std::string full = path("full.db");
    // The pool :00 to :01 holds two addresses, just enough for one DU-KO board. The next board
    // passes the target check and is refused by the ledger.
    ASSERT_EQ(runFactory({"init", "-ledger", full, "-serial", "SN-####", "-mac-pool",
                          "02:1a:2b:00:01:00-02:1a:2b:00:01:01"})
                  .status,
              0);
    ASSERT_EQ(program(templ, path("a.bin"), {"-ledger", full}).status, 0);
    const RunResult exhausted = program(templ, path("b.bin"), {"-ledger", full});
    EXPECT_EQ(exhausted.status, 2);
    EXPECT_NE(exhausted.err.find("exhausted"), std::string::npos) << exhausted.err;
    EXPECT_FALSE(exists(path("b.bin")));
}

TEST_F(FactoryTest, LockHeldPastTheTimeoutWritesNothing)
{
    init();
    // Stays in scope to the end of the test, so the lock outlasts the run. The timeout of 1 second
    // replaces the default of 10 to keep the test short.
    LockHolder lock(ledger());
    ASSERT_TRUE(lock.locked());
    const RunResult r = program(duko(), path("b.bin"), {"-ledger-timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: ledger " + ledger() +
                         " stayed locked by other stations for 1 s; nothing was changed\n");
    EXPECT_FALSE(exists(path("b.bin")));
}

// The directory is opened to everyone while the ledger file keeps the mode init gave it. The
// failure can then only come from the ledger and not from making the target, and it must come
// before the target is left behind.
TEST_F(FactoryTest, ReadOnlyLedgerWritesNothing)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "needs root to run the station as another user";
    init();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0); // the target may be made, the ledger not
    RunOptions nobody;
    nobody.asNobody = true;
    const RunResult r = runFactory(
        {"program", "-ledger", ledger(), "-template", duko(), "-station", "s", path("b.bin")},
        nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: ledger " + ledger() + " is read-only\n");
    EXPECT_FALSE(exists(path("b.bin")));
    // Reading needs no write access.
    EXPECT_EQ(runFactory({"pools", "-ledger", ledger()}, nobody).status, 0);
}

// The file may be written, but SQLite cannot make its log and index beside
// it: the message says where the trouble is.
TEST_F(FactoryTest, LedgerWhoseDirectoryCannotBeWrittenSaysSo)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "needs root to run the station as another user";
    init();
    // No log may be left over from init. If one were there, the station would not have to make it,
    // and the directory's mode would not matter.
    ASSERT_FALSE(exists(ledger() + "-wal"));
    // The directory refuses new files to the other user, while the ledger itself is opened for
    // writing by the next line. Together they set this case apart from a ledger that is read-only.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(ledger().c_str(), 0666), 0);
    // The target needs a directory of its own that the other user can write, since the fixture's
    // directory has just been closed to it.
    const TempDir targets;
    ASSERT_EQ(::chmod(targets.path().c_str(), 0777), 0);
    RunOptions nobody;
    nobody.asNobody = true;
    const RunResult r = runFactory({"program", "-ledger", ledger(), "-template", duko(), "-station",
                                    "s", targets.path() + "/b.bin"},
                                   nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: ledger " + ledger() + ": its directory " + dir_.path() +
                         "/ cannot be written (permission denied), and SQLite makes its log and "
                         "index (" +
                         ledger() + "-wal, " + ledger() + "-shm) there\n");
    EXPECT_FALSE(exists(targets.path() + "/b.bin"));
}

// A full disk under the ledger is named as such, not as an I/O error.
TEST_F(FactoryTest, FullDiskUnderTheLedgerSaysSo)
{
    // Mount point for a small file system that holds only the ledger. The targets lie outside it,
    // so the full disk affects the ledger alone.
    const std::string full = path("full");
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    const std::string station = stagedCopy(factoryBinary());
    // $1 is the mount point, $2 the program, $3 the template and $4 the directory for targets. The
    // first board shows that the ledger works before the disk is filled. dd is meant to fail when
    // no space is left, so || true keeps set -e from ending the script there. The final exec makes
    // the program's status the script's.
    const std::string script =
        "set -e\n"
        "mount -t tmpfs -o size=512k tmpfs \"$1\"\n"
        "\"$2\" init -ledger \"$1/l.db\" -serial SN-#### -mac-pool 02:1a:2b:00:00:00/40\n"
        "\"$2\" program -ledger \"$1/l.db\" -template \"$3\" -station s \"$4/a.bin\" > /dev/null\n"
        "dd if=/dev/zero of=\"$1/filler\" bs=4096 2> /dev/null || true\n"
        "exec \"$2\" program -ledger \"$1/l.db\" -template \"$3\" -station s \"$4/b.bin\"\n";
    // The second "sh" fills $0, so that the mount point becomes $1 and the others follow.
    const RunResult r =
        runPrivately({"sh", "-c", script, "sh", full, station, duko(), dir_.path()}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: ledger " + full + "/l.db: no space left on device\n");
    EXPECT_TRUE(exists(path("a.bin")));
    EXPECT_FALSE(exists(path("b.bin")));
}

TEST_F(FactoryTest, FailedWriteIsRecordedAndItsIdentityNeverReused)
{
    IDPLATE_NEED_FAULT_SHIM();
    init();
    const std::string full = fullChip();
    // The write itself fails, so the board is recorded as failed with that reason. It keeps
    // SN-0001 with addresses :00 and :01.
    const RunResult fullRun = program(duko(), full, {}, onNode(full, kNoSpace));
    EXPECT_EQ(fullRun.status, 1);
    EXPECT_EQ(fullRun.out, "");
    EXPECT_EQ(fullRun.err,
              "Error: board SN-0001 failed: write " + full + ": no space left on device\n");
    // The write went through, the read-back found nothing of it.
    ASSERT_EQ(::mkdir(path("null-chip").c_str(), 0755), 0);
    const std::string null = dir_.write("null-chip/eeprom", "");
    // Here the write reports success and the node stays empty. Only reading the chip back reveals
    // it, so this covers the check after the write; the board uses up SN-0002 with :02 and :03.
    const RunResult nullRun = program(duko(), null, {}, onNode(null, kDiscarded));
    EXPECT_EQ(nullRun.status, 1);
    EXPECT_EQ(nullRun.err, "Error: board SN-0002 failed: read back " + null +
                               ": the chip gave no bytes: it holds no common record\n");

    // The two failed boards hold two serial numbers and four addresses, so this one begins at
    // SN-0003 and :04.
    const RunResult next = program(duko(), path("b.bin"));
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("\"serialNumber\": \"SN-0003\""), std::string::npos);
    EXPECT_NE(next.out.find("\"mac0\": \"02:1a:2b:00:00:04\""), std::string::npos);
    EXPECT_EQ(list({"-state", "failed"}),
              kHeader +
                  traced("SN-0001,DU-KO,failed,line-1,{time},{time},01.02.2024,02:1a:2b:00:00:00,"
                         "02:1a:2b:00:00:01,,,,,," +
                         duko() + ",{time} line-1 allocated; {time} line-1 failed: write " + full +
                         ": no space left on device\n"
                         "SN-0002,DU-KO,failed,line-1,{time},{time},01.02.2024,02:1a:2b:00:00:02,"
                         "02:1a:2b:00:00:03,,,,,," +
                         duko() + ",{time} line-1 allocated; {time} line-1 failed: read back " +
                         null + ": the chip gave no bytes: it holds no common record\n"));
}

TEST_F(FactoryTest, ReworkWritesTheRecordedIdentityAgain)
{
    IDPLATE_NEED_FAULT_SHIM();
    init();
    const std::string full = fullChip();
    // The board to be reworked starts out failed, with its identity recorded in the ledger though
    // the chip never took it.
    ASSERT_EQ(program(duko(), full, {}, onNode(full, kNoSpace)).status, 1);
    // A rework's chip is there already: a replaced chip's blank node.
    dir_.write("r.bin", "");
    dir_.write("r2.bin", "");
    // No template, date or address is given. What is written comes from the ledger's record of
    // SN-0001.
    const RunResult r = runFactory(
        {"rework", "-ledger", ledger(), "-serial", "SN-0001", "-station", "bench", path("r.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, runIdplate({"-sysfs-path", path("r.bin")}).out);
    EXPECT_NE(r.out.find("\"serialNumber\": \"SN-0001\""), std::string::npos);
    EXPECT_NE(r.out.find("\"date\": \"01.02.2024\""), std::string::npos); // as recorded
    EXPECT_NE(r.out.find("\"mac1\": \"02:1a:2b:00:00:01\""), std::string::npos);
    const std::string csv = list();
    // The state changes to programmed, but the station column keeps line-1, where the board was
    // first made. The bench appears only in the history.
    EXPECT_NE(csv.find("SN-0001,DU-KO,programmed,line-1,"), std::string::npos);
    EXPECT_NE(csv.find(traced("{time} line-1 allocated; {time} line-1 failed: write " + full +
                              ": no space left on device; {time} bench reworked\n")),
              std::string::npos);

    // A new date, when asked for; a replaced chip gets the same addresses.
    const RunResult dated = runFactory({"rework", "-ledger", ledger(), "-serial", "SN-0001",
                                        "-date", "03.02.2024", path("r2.bin")});
    ASSERT_EQ(dated.status, 0) << dated.err;
    EXPECT_NE(dated.out.find("\"date\": \"03.02.2024\""), std::string::npos);
    EXPECT_NE(list().find(",03.02.2024,02:1a:2b:00:00:00,"), std::string::npos);
    // After two reworks there are still one serial number and two addresses spent, so a rework
    // allocates nothing.
    EXPECT_EQ(pools(),
              "serial SN-#### next SN-0002 free 9998\n"
              "pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 2 free 14\n");

    // A failed rework is recorded too; the new date it asked for is not,
    // as the chip never took it.
    const RunResult failed = runFactory({"rework", "-ledger", ledger(), "-serial", "SN-0001",
                                         "-station", "bench", "-date", "04.04.2024", full},
                                        onNode(full, kNoSpace));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err,
              "Error: board SN-0001 failed: write " + full + ": no space left on device\n");
    const std::string after = list();
    EXPECT_NE(after.find(traced("; {time} bench rework-failed: write " + full +
                                ": no space left on device\n")),
              std::string::npos);
    // The row goes back to failed and still shows the date of the last rework that succeeded, not
    // the 04.04.2024 of this one.
    EXPECT_NE(after.find(",failed,line-1,{time},{time},03.02.2024,"), std::string::npos) << after;
}

// The label comes with the board and can be printed again from the ledger
// alone, byte for byte; a scanner reads the board's identity from it.
TEST_F(FactoryTest, LabelWithTheBoardAndAgain)
{
    init();
    // The label is one more output of the same run. It changes neither the report on standard
    // output nor the image, as the comparisons below show.
    const RunResult a = program(duko(), path("a.bin"), {"-label", path("a.zpl")});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, runIdplate({"-sysfs-path", path("a.bin")}).out);
    const std::string zpl = readFile(path("a.zpl"));
    EXPECT_EQ(zpl.substr(0, 3), "^XA");
    for (const char* value :
         {"SN-0001", "DU-KO", "01.02.2024", "02:1a:2b:00:00:00", "02:1a:2b:00:00:01"})
        EXPECT_NE(zpl.find(value), std::string::npos) << value;

    const RunResult again =
        runFactory({"label", "-ledger", ledger(), "-serial", "SN-0001", path("again.zpl")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    // The second label is made without the template or the image, from the board's record only,
    // and still has to match in every byte.
    EXPECT_EQ(readFile(path("again.zpl")), zpl);

    // Only a programmed board has a label; a format by its file name only.
    IDPLATE_NEED_FAULT_SHIM();
    const std::string full = fullChip();
    ASSERT_EQ(program(duko(), full, {}, onNode(full, kNoSpace)).status, 1);
    // The two refusals come at different points. A failed board is refused by its state in the
    // ledger, with "Error: " and no usage; a file name ending in .pdf is a bad flag value, with
    // the usage after it.
    for (const auto& [args, status, err] :
         std::vector<std::tuple<std::vector<std::string>, int, std::string>>{
             {{"-serial", "SN-0002", path("b.zpl")},
              2,
              "Error: board SN-0002 is failed; only a programmed board has a label\n"},
             {{"-serial", "SN-0001", path("b.pdf")},
              2,
              "invalid value \"" + path("b.pdf") +
                  "\" for flag -label: not a .png, .svg or .zpl file\n" + usageOf("label")},
         }) {
        std::vector<std::string> line = {"label", "-ledger", ledger()};
        line.insert(line.end(), args.begin(), args.end());
        const RunResult r = runFactory(line);
        EXPECT_EQ(r.status, status) << err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        // The label file is the last argument of each case, so line.back() is its path. A refused
        // label must not leave a file there.
        EXPECT_FALSE(exists(line.back()));
    }
}

TEST_F(FactoryTest, LabelScannedFromThePNG)
{
    NEED_LABEL_TOOL("zbarimg", "zbar-tools");
    init();
    const RunResult r = program(wizu(), path("a.bin"), {"-label", path("a.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult scan = scanQRCode(path("a.png"));
    EXPECT_EQ(scan.status, 0) << scan.err;
    // The code holds one name=value pair per line: the serial number and the addresses the board
    // has, four for a WI-ZU board.
    EXPECT_EQ(scan.out,
              "serialNumber=SN-0001\nmac0=02:1a:2b:00:00:00\nmac1=02:1a:2b:00:00:01\n"
              "mac2=02:1a:2b:00:00:02\nmac3=02:1a:2b:00:00:03\n");
}

// A label that cannot be written leaves the board programmed, with its
// report on standard output, and says how to print the label again.
TEST_F(FactoryTest, FailedLabelLeavesTheBoardProgrammed)
{
    init();
    // The directory missing is never made, so the label cannot be opened. By then the board has
    // been written and recorded.
    const std::string label = path("missing/a.zpl");
    const RunResult r = program(duko(), path("a.bin"), {"-label", label});
    EXPECT_EQ(r.status, 1);
    // Status 1 does not mean that the report is lost: it is printed in full, since the chip holds
    // a valid board.
    EXPECT_EQ(r.out, runIdplate({"-sysfs-path", path("a.bin")}).out);
    EXPECT_EQ(r.err, "Error: open " + label +
                         ": no such file or directory; board SN-0001 is programmed, "
                         "idplate-factory label prints the label again\n");
    EXPECT_NE(list({"-state", "programmed"}).find("SN-0001,DU-KO,programmed,"), std::string::npos);
}

// A library the station loads when a label first needs it, not when it
// starts; a file in its place that the dynamic loader refuses stands for
// one that is missing or broken.
struct LabelLibraryCase {
    std::string name;
    std::string soname;
    // Each name also chooses the label's format by its ending. Every name here costs a board, and
    // the serial number expected later is counted from them.
    std::vector<std::string> drawn;   // label files drawn without it
    std::vector<std::string> refused; // label files that need it
};

class LabelLibraryTest : public FactoryTest,
                         public ::testing::WithParamInterface<LabelLibraryCase> {};

// How a label file of the format its name asks for starts.
std::string labelStart(const std::string& name)
{
    if (name.ends_with(".png"))
        return "\x89PNG";
    if (name.ends_with(".svg"))
        return "<?xml";
    return "^XA";
}

// Without the library, a run without a label and one with a label that
// does without it go as usual; a label that needs it fails with the
// loader's message, the board staying programmed, and is drawn once the
// library is back.
TEST_P(LabelLibraryTest, LoadedOnlyForTheLabelsThatNeedIt)
{
    const LabelLibraryCase& c = GetParam();
    init();
    const TempDir libraries;
    // The file has the library's name but just 14 bytes, fewer than an ELF header, hence the
    // loader's "file too short". LD_LIBRARY_PATH is searched before the system's directories, so
    // this file is found instead of the real one.
    const std::string broken = libraries.write(c.soname, "not a library\n");
    RunOptions options;
    options.env = {{"LD_LIBRARY_PATH", libraries.path()}};
    const std::string loadError = "load " + c.soname + ": " + broken + ": file too short";

    // The outer list holds one empty list of flags, a run without a label; each name in drawn adds
    // a run with one. For Cairo that makes two boards and the failing one is SN-0003, for Qrencode
    // one board and SN-0002.
    std::vector<std::vector<std::string>> usual = {{}};
    for (const std::string& name : c.drawn)
        usual.push_back({"-label", path(name)});
    for (std::size_t i = 0; i < usual.size(); ++i) {
        const RunResult r =
            program(duko(), path("a" + std::to_string(i) + ".bin"), usual[i], options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    for (const std::string& name : c.drawn)
        EXPECT_TRUE(readFile(path(name)).starts_with(labelStart(name))) << name;

    // The boards before it took SN-0001 on; fewer than nine of them.
    const std::string serial = "SN-000" + std::to_string(usual.size() + 1);
    const std::string first = path(c.refused.front());
    const RunResult r = program(duko(), path("b.bin"), {"-label", first}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, runIdplate({"-sysfs-path", path("b.bin")}).out);
    // The loader's message is passed on, and the board's state is added to it. With the label
    // command further down there is no new board, so the same message ends after the loader's
    // part.
    EXPECT_EQ(r.err, "Error: label " + first + ": " + loadError + "; board " + serial +
                         " is programmed, idplate-factory label prints the label again\n");
    EXPECT_FALSE(exists(first));

    // The first name has failed once already and is tried again with the others. Each is refused
    // with the broken library and drawn without it, for the same board.
    for (const std::string& name : c.refused) {
        const std::string label = path(name);
        const RunResult again =
            runFactory({"label", "-ledger", ledger(), "-serial", serial, label}, options);
        EXPECT_EQ(again.status, 1) << name;
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "Error: label " + label + ": " + loadError + "\n");
        EXPECT_FALSE(exists(label));

        // Run without the options, so the loader finds the system's library again. Nothing about
        // the earlier failure may stick to the board.
        const RunResult drawn =
            runFactory({"label", "-ledger", ledger(), "-serial", serial, label});
        EXPECT_EQ(drawn.status, 0) << drawn.err;
        EXPECT_TRUE(readFile(label).starts_with(labelStart(name))) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, LabelLibraryTest,
    ::testing::Values(
        // cairo draws the PNG and the SVG; a ZPL label is the printer's to draw.
        LabelLibraryCase{"Cairo", IDPLATE_CAIRO_SONAME, {"a.zpl"}, {"b.png", "b.svg"}},
        // libqrencode makes every label's code; ZPL's too tells the
        // printer's module size.
        LabelLibraryCase{"Qrencode", IDPLATE_QRENCODE_SONAME, {}, {"b.zpl", "b.png", "b.svg"}}),
    caseName<LabelLibraryCase>);

TEST_F(FactoryTest, VoidKeepsTheAddressesUsed)
{
    init();
    ASSERT_EQ(program(duko(), path("a.bin")).status, 0);
    const RunResult v = runFactory({"void", "-ledger", ledger(), "-serial", "SN-0001", "-reason",
                                    "cracked, \"dropped\"", "-station", "qa"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out + v.err, "");
    // The comma and the quotes make the whole history cell quoted. The three quotes at its end are
    // the doubled one after dropped and the one that closes the cell.
    EXPECT_NE(
        list({"-state", "void"}).find(traced("; {time} qa void: cracked, \"\"dropped\"\"\"\n")),
        std::string::npos);

    struct Refused {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Refused& r : {
             Refused{{"void", "-serial", "SN-0001", "-reason", "again"},
                     "board SN-0001 is void already"},
             Refused{{"rework", "-serial", "SN-0001", path("r.bin")},
                     "board SN-0001 is void; a void board is not reworked"},
             Refused{{"rework", "-serial", "SN-0042", path("r.bin")},
                     "ledger " + ledger() + " holds no board SN-0042"},
             Refused{{"void", "-serial", "SN-0042", "-reason", "x"},
                     "ledger " + ledger() + " holds no board SN-0042"},
         }) {
        std::vector<std::string> args = r.args;
        // The ledger's flag goes in right after the command's name, as the command must come
        // first: void -serial S becomes void -ledger L -serial S. The entry is const, so a copy is
        // changed.
        args.insert(args.begin() + 1, {"-ledger", ledger()});
        const RunResult result = runFactory(args);
        EXPECT_EQ(result.status, 2) << r.message;
        EXPECT_EQ(result.err, "Error: " + r.message + "\n");
        EXPECT_FALSE(exists(path("r.bin")));
    }
    const RunResult next = program(duko(), path("b.bin"));
    // The voided board keeps :00 and :01, so the next one begins at :02 instead of getting its
    // addresses back.
    EXPECT_NE(next.out.find("\"mac0\": \"02:1a:2b:00:00:02\""), std::string::npos);
}

TEST_F(FactoryTest, InitAndAddPoolRefuseBadPools)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string l = ledger();
    // The cases build on one another and their order matters. The first four are refused and must
    // leave no ledger, or the fifth, which makes it, would fail as the sixth does. The add-pool
    // cases then work on the pool :00 to :0f: a range that shares :0f overlaps it, one that starts
    // at :10 does not.
    const std::vector<Case> cases = {
        {{"init", "-ledger", l, "-serial", "SN-#", "-mac-pool", "02:00:00:00:00:00/44", "-mac-pool",
          "02:00:00:00:00:08-02:00:00:00:00:20"},
         2,
         "Error: -mac-pool: 02:00:00:00:00:08-02:00:00:00:00:20 overlaps pool "
         "02:00:00:00:00:00-02:00:00:00:00:0f\n"},
        {{"init", "-ledger", l, "-serial", "SN-#", "-mac-pool", "01:00:5e:00:00:00/24"},
         2,
         "Error: -mac-pool: \"01:00:5e:00:00:00/24\" holds multicast addresses "
         "(01:00:5e:00:00:00 and others with an odd first byte)\n"},
        {{"init", "-ledger", l, "-serial", "SN-#", "-mac-pool", "00:00:00:00:00:00/44"},
         2,
         "Error: -mac-pool: \"00:00:00:00:00:00/44\" holds the all-zero address\n"},
        {{"init", "-ledger", l, "-serial", "SN-#", "-mac-pool",
          "02:00:00:00:00:09-02:00:00:00:00:08"},
         2,
         "Error: -mac-pool: \"02:00:00:00:00:09-02:00:00:00:00:08\" is reversed: "
         "02:00:00:00:00:09 comes after 02:00:00:00:00:08\n"},
        {{"init", "-ledger", l, "-serial", "SN-#", "-mac-pool", "02:00:00:00:00:00/44"}, 0, ""},
        {{"init", "-ledger", l, "-serial", "X-###", "-mac-pool", "06:00:00:00:00:00/44"},
         1,
         "Error: ledger " + l + " exists already; init never overwrites a ledger\n"},
        {{"add-pool", "-ledger", l, "02:00:00:00:00:0f-02:00:00:00:00:10"},
         2,
         "Error: 02:00:00:00:00:0f-02:00:00:00:00:10 overlaps pool "
         "02:00:00:00:00:00-02:00:00:00:00:0f\n"},
        {{"add-pool", "-ledger", l, "03:00:00:00:00:00/44"},
         2,
         "Error: \"03:00:00:00:00:00/44\" holds multicast addresses (03:00:00:00:00:00 and "
         "others with an odd first byte)\n"},
        {{"add-pool", "-ledger", l, "02:00:00:00:00:10/44"}, 0, ""},
    };
    for (const Case& c : cases) {
        const RunResult r = runFactory(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Holds just the two pools accepted above. The refused init with the pattern X-### changed
    // nothing, so the serial pattern is still SN-#.
    EXPECT_EQ(pools(),
              "serial SN-# next SN-1 free 9\n"
              "pool 02:00:00:00:00:00-02:00:00:00:00:0f size 16 used 0 free 16\n"
              "pool 02:00:00:00:00:10-02:00:00:00:00:1f size 16 used 0 free 16\n");
}

TEST(FactoryCommandLineTest, UsageAndOptionErrors)
{
    // The general help is taken once and used as the expected end of the errors that name no valid
    // command. The cases with a known command use that command's own usage.
    const std::string general = runFactory({"-h"}).err;
    EXPECT_EQ(general.substr(0, 52), "Usage: idplate-factory COMMAND [flags] [ARGUMENT]\n\nT");
    const std::string program = usageOf("program");
    EXPECT_EQ(program.substr(0, 70),
              "Usage: idplate-factory program -ledger L -template FILE [flags] TARGET");
    EXPECT_NE(program.find("  -ledger-timeout SECONDS\n"), std::string::npos);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Three forms of message occur. A bad flag or flag value has no "Error: " and is followed by
    // the usage. A missing or surplus argument has both. A text that breaks a rule, such as a
    // reason with a control character, has "Error: " and no usage. These are status 2; a template
    // that cannot be opened is status 1.
    const std::vector<Case> cases = {
        {"help", {"-h"}, 0, general},
        {"command help", {"program", "--help"}, 0, program},
        {"no command", {}, 2, "Error: missing command\n" + general},
        {"unknown command", {"erase"}, 2, "Error: unknown command \"erase\"\n" + general},
        {"unknown flag",
         {"program", "-force"},
         2,
         "flag provided but not defined: -force\n" + program},
        {"no ledger",
         {"pools"},
         2,
         "Error: no ledger: give -ledger or set IDPLATE_LEDGER\n" + usageOf("pools")},
        {"no target",
         {"program", "-ledger", "l.db", "-template", "t.json"},
         2,
         "Error: missing argument\n" + program},
        {"two targets",
         {"program", "-ledger", "l.db", "-template", "t.json", "a", "b"},
         2,
         "Error: unexpected positional argument(s): [b]\n" + program},
        {"no template",
         {"program", "-ledger", "l.db", "a"},
         2,
         "Error: -template is required\n" + program},
        {"bad timeout",
         {"pools", "-ledger", "l.db", "-ledger-timeout", "soon"},
         2,
         "invalid value \"soon\" for flag -ledger-timeout: not a number of seconds (0 to 3600)\n" +
             usageOf("pools")},
        {"bad state",
         {"list", "-ledger", "l.db", "-state", "lost"},
         2,
         "invalid value \"lost\" for flag -state: not allocated, programmed, failed or void\n" +
             usageOf("list")},
        {"bad format",
         {"list", "-ledger", "l.db", "-format", "xml"},
         2,
         "invalid value \"xml\" for flag -format: not csv or json\n" + usageOf("list")},
        {"bad pattern",
         {"init", "-ledger", "l.db", "-serial", "SN", "-mac-pool", "x"},
         2,
         "invalid value \"SN\" for flag -serial: \"SN\" has no '#' for the counter\n" +
             usageOf("init")},
        {"start past the run",
         {"init", "-ledger", "l.db", "-serial", "SN-##", "-serial-start", "100", "-mac-pool", "x"},
         2,
         "invalid value \"100\" for flag -serial-start: \"100\" is not a counter SN-## holds (0 "
         "to 99)\n" +
             usageOf("init")},
        {"no pool",
         {"init", "-ledger", "l.db", "-serial", "SN-#"},
         2,
         "Error: -mac-pool is required\n" + usageOf("init")},
        {"empty reason",
         {"void", "-ledger", "l.db", "-serial", "S", "-reason", ""},
         2,
         "Error: -reason is required\n" + usageOf("void")},
        {"control in reason",
         {"void", "-ledger", "l.db", "-serial", "S", "-reason", "a\nb"},
         2,
         "Error: reason \"a\\nb\" holds a control character\n"},
        // DEL and the C1 controls are control characters too, in UTF-8 as
        // two bytes that a terminal or a printer may act on.
        {"DEL in reason",
         {"void", "-ledger", "l.db", "-serial", "S", "-reason", "cracked\x7f"},
         2,
         "Error: reason \"cracked\\x7f\" holds a control character\n"},
        {"C1 control in reason",
         {"void", "-ledger", "l.db", "-serial", "S", "-reason", "\xc2\x9f"},
         2,
         "Error: reason \"\\u009f\" holds a control character\n"},
        {"DEL in station",
         {"void", "-ledger", "l.db", "-serial", "S", "-reason", "r", "-station", "\x7fline-1"},
         2,
         "Error: station name \"\\x7fline-1\" holds a control character\n"},
        {"C1 control in station",
         {"program", "-ledger", "l.db", "-template", "t.json", "-station", "line-\xc2\x80", "b"},
         2,
         "Error: station name \"line-\\u0080\" holds a control character\n"},
        {"next line in station",
         {"void", "-ledger", "l.db", "-serial", "S", "-reason", "r", "-station", "a\xc2\x85"},
         2,
         "Error: station name \"a\\u0085\" holds a control character\n"},
        {"station not UTF-8",
         {"void", "-ledger", "l.db", "-serial", "S", "-reason", "r", "-station", "\xff"},
         2,
         "Error: station name \"\\xff\" is not UTF-8 text\n"},
        {"missing template file",
         {"program", "-ledger", "l.db", "-template", "/nonexistent.json", "b.bin"},
         1,
         "Error: open /nonexistent.json: no such file or directory\n"},
    };
    // Standard output has to be empty in every case, the two help cases included, so a caller that
    // reads a report never gets usage text in its place.
    for (const Case& c : cases) {
        const RunResult r = runFactory(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

} // namespace
