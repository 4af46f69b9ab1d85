// The report of the built binary: the whole document on standard output,
// byte for byte, for both variants and for awkward field contents; what a
// real JSON client makes of it; and a failed write of it.
#include "image.h"
#include "runner.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <csignal>
#include <ostream>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// The "common" members as they must appear in the document: texts already
// escaped, numbers in decimal.
struct CommonText {
    // Without a default on purpose: the checksum depends on the record under test, so each test
    // passes its own. The other members default to the texts that validCommon() leads to, so a
    // test names only what it changes, and a change to validCommon() has to be repeated here.
    std::string crc32;
    std::string manufacturerInfo = "KYX DU-KO";
    std::string serialNumber = "SN-000123";
    std::string hwRevisionMajor = "2";
    std::string hwRevisionMinor = "1";
    std::string date = "17.05.2024";
    std::string mac0 = "02:1a:2b:3c:4d:5e";
    std::string productSpecificEepromOffset = "256";
};

// The documents as the tool prints them, one line of source per line.
// clang-format off
std::string commonObject(const CommonText& c)
{
    // The fixed lines hold whatever the fields contain: size stays 104 even for an empty serial
    // number, since it counts the record and not the text. Callers pass text already escaped;
    // nothing is escaped here. The closing comma is there because deviceSpecific follows.
    return "  \"common\": {\n"
           "    \"crc32\": \"" + c.crc32 + "\",\n"
           "    \"crcValid\": true,\n"
           "    \"version\": 1,\n"
           "    \"size\": 104,\n"
           "    \"manufacturerInfo\": \"" + c.manufacturerInfo + "\",\n"
           "    \"serialNumber\": \"" + c.serialNumber + "\",\n"
           "    \"hwRevisionMajor\": " + c.hwRevisionMajor + ",\n"
           "    \"hwRevisionMinor\": " + c.hwRevisionMinor + ",\n"
           "    \"date\": \"" + c.date + "\",\n"
           "    \"mac0\": \"" + c.mac0 + "\",\n"
           "    \"productSpecificEepromOffset\": " + c.productSpecificEepromOffset + "\n"
           "  },\n";
}

// crc32 is the checksum of the device record; the one of the common record travels inside common.
// The two are easily swapped, as both are plain strings.
std::string duKoDocument(const CommonText& common, const std::string& crc32,
                         const std::string& mac1 = "02:1a:2b:3c:4d:5f", const std::string& ramSizeGB = "4")
{
    return "{\n" + commonObject(common) +
           "  \"deviceSpecific\": {\n"
           "    \"crc32\": \"" + crc32 + "\",\n"
           "    \"crcValid\": true,\n"
           "    \"version\": 1,\n"
           "    \"size\": 16,\n"
           "    \"mac1\": \"" + mac1 + "\",\n"
           "    \"ramSizeGB\": " + ramSizeGB + "\n"
           "  }\n"
           "}\n";
}

// Differs from the DU-KO document in the record size, 32 instead of 16, and in the two further
// addresses mac2 and mac3.
std::string wiZuDocument(const CommonText& common, const std::string& crc32, const std::string& ramSizeGB = "8")
{
    return "{\n" + commonObject(common) +
           "  \"deviceSpecific\": {\n"
           "    \"crc32\": \"" + crc32 + "\",\n"
           "    \"crcValid\": true,\n"
           "    \"version\": 1,\n"
           "    \"size\": 32,\n"
           "    \"mac1\": \"02:1a:2b:3c:4d:60\",\n"
           "    \"mac2\": \"02:1a:2b:3c:4d:61\",\n"
           "    \"mac3\": \"02:1a:2b:3c:4d:62\",\n"
           "    \"ramSizeGB\": " + ramSizeGB + "\n"
           "  }\n"
           "}\n";
}
// clang-format on

// The stored CRC of a record as the board would carry it.
template <typename Record>
std::uint32_t storedCRC(const Record& record)
{
    // Computed from the same record the image is built from, so a test that changes a field gets
    // the matching checksum without a constant to maintain. Take it after the last change to the
    // record.
    return crcOf(encode(record));
}

RunResult runOn(const Image& image)
{
    // The directory has to live until the tool has exited; the result is complete before dir goes
    // out of scope.
    TempDir dir;
    return runIdplate({"-sysfs-path", dir.write("eeprom", image.bytes())});
}

// What a JSON client reads: jq's output for filter on document.
RunResult jq(const std::string& filter, const std::string& document)
{
    // With -r a string result is printed decoded and without quotes, followed by one line feed,
    // which is why expected texts end in "\n".
    return runProgram({"jq", "-r", filter}, document);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would go on without jq.
#define SKIP_WITHOUT_JQ()                                                                          \
    if (!haveProgram("jq"))                                                                        \
    GTEST_SKIP() << "jq is not installed"

TEST(Report, ExampleDuKoDocument)
{
    const ProductAgnosticEeprom common = validCommon();
    const KyxDuKoSpecificEeprom device = validDuKo();
    const RunResult r = runOn(duKoBoard(common, device));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, duKoDocument({.crc32 = hexCRC(storedCRC(common))}, hexCRC(storedCRC(device))));
}

TEST(Report, WiZuDocument)
{
    const ProductAgnosticEeprom common = validCommon("KYX WI-ZU rev 3");
    const KyxWiZuSpecificEeprom device = validWiZu();
    const RunResult r = runOn(wiZuBoard(common, device));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The manufacturer text carries more than the variant's name, " rev 3", and must still lead to
    // the WI-ZU form of the document while being shown in full.
    EXPECT_EQ(r.out, wiZuDocument({.crc32 = hexCRC(storedCRC(common)),
                                   .manufacturerInfo = "KYX WI-ZU rev 3"},
                                  hexCRC(storedCRC(device))));
}

// A checksum with leading zero digits keeps all eight of them.
TEST(Report, ChecksumWithLeadingZeros)
{
    const ProductAgnosticEeprom common = validCommon("KYX WI-ZU");
    Bytes device = encode(validWiZu());
    // Alters the encoded bytes until their checksum is 0x0000002a, so the record stays valid with
    // that value stored. Printed without padding it would read 0x2a, which the expected document
    // rules out.
    forceCRC(device, 0x0000002a); // through the last Reserved bytes
    // Put together by hand because the device record exists only as altered bytes here. It goes to
    // 256, the offset the common record reports by default.
    const RunResult r =
        runOn(Image().put(0, encodeWithCRC(common)).put(256, withStoredCRC(device, 0x0000002a)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              wiZuDocument({.crc32 = hexCRC(storedCRC(common)), .manufacturerInfo = "KYX WI-ZU"},
                           "0x0000002a"));
}

TEST(Report, NumbersAtTheirLimits)
{
    // The second argument is the offset of the device record, expected back as
    // productSpecificEepromOffset.
    ProductAgnosticEeprom common = validCommon("KYX DU-KO", 1000);
    common.HWRevisionMajor = 255;
    common.HWRevisionMinor = 0;
    KyxDuKoSpecificEeprom device = validDuKo();
    device.RAMSizeGB = 0;
    // All ones and all zeros check the address format at both ends: lower-case digits, and two of
    // them for each byte even when it is 0. Both records must be final before the board and the
    // expected checksums are made from them.
    device.MAC1 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    common.MAC0 = {0, 0, 0, 0, 0, 0};
    const RunResult r = runOn(duKoBoard(common, device));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, duKoDocument({.crc32 = hexCRC(storedCRC(common)),
                                   .hwRevisionMajor = "255",
                                   .hwRevisionMinor = "0",
                                   .mac0 = "00:00:00:00:00:00",
                                   .productSpecificEepromOffset = "1000"},
                                  hexCRC(storedCRC(device)), "ff:ff:ff:ff:ff:ff", "0"));
}

// Reserved is covered by the CRC and shown nowhere.
TEST(Report, ReservedByteLeavesDocumentAlone)
{
    KyxDuKoSpecificEeprom device = validDuKo();
    device.Reserved = 0xC3;
    const RunResult r = runOn(duKoBoard(validCommon(), device));
    EXPECT_EQ(r.status, 0);
    // Only the checksum of device differs from the example document; each other text stays at its
    // default. A tool that left Reserved out of its calculation would find a mismatch and not
    // report crcValid as true.
    EXPECT_EQ(r.out,
              duKoDocument({.crc32 = hexCRC(storedCRC(validCommon()))}, hexCRC(storedCRC(device))));
}

// Field contents that need escaping, through the whole binary. escaped is
// the text between the quotes in the document; decoded what a JSON client
// reads back (jq -r), with U+FFFD for each byte that is not UTF-8.
enum class Field { ManufacturerInfo, SerialNumber, Date };

struct TextCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    std::string name;
    Field field;
    // What the field holds in the image, at most as long as the field: 48, 32 or 6 bytes.
    std::string bytes;
    std::string escaped;
    std::string decoded;
};

// GoogleTest finds this by argument-dependent lookup and shows the case by name in its messages;
// otherwise it would dump the bytes of the object.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

// This constant, repeat's results and kFullManufacturer feed the table below. Objects in one
// source file are initialised in the order of their definition, so the constants must stay above
// the table.
const std::string kFFFD = "\xEF\xBF\xBD";

// For an erased serial number, 32 bytes of 0xFF become 32 escapes of six characters, 192 in the
// document, and 32 characters of three bytes, 96 in jq's output.
std::string repeat(const std::string& s, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Exactly 48 bytes: 47 characters, of which é takes two bytes. The field is full and has no zero
// byte to end it, so a reader that looks for one would run on into the next field.
const std::string kFullManufacturer = "KYX DU-KO board, \xC3\xA9tude <48 bytes> & more: ABCDE";

// clang-format off
const std::vector<TextCase> kTextCases = {
    {"MixedText", Field::SerialNumber, "A<B&\"C\"\\\x01\xFF\xC3\xA9\xE2\x80\xA8",
     R"(A\u003cB\u0026\"C\"\\\u0001\ufffdé\u2028)", "A<B&\"C\"\\\x01" + kFFFD + "\xC3\xA9\xE2\x80\xA8"},
    {"GreaterThan", Field::SerialNumber, "a>b", R"(a\u003eb)", "a>b"},
    {"ParagraphSeparator", Field::SerialNumber, "\xE2\x80\xA9", R"(\u2029)", "\xE2\x80\xA9"},
    {"SequenceCutShort", Field::SerialNumber, "\xE2\x82" "A", R"(\ufffd\ufffdA)", kFFFD + kFFFD + "A"},
    {"EncodedSurrogate", Field::SerialNumber, "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", repeat(kFFFD, 3)},
    {"EncodedReplacementCopied", Field::SerialNumber, "\xEF\xBF\xBD", "\xEF\xBF\xBD", kFFFD},
    {"FourByteSequence", Field::SerialNumber, "\xF0\x9F\x94\x8C", "\xF0\x9F\x94\x8C", "\xF0\x9F\x94\x8C"},
    {"ErasedSerialNumber", Field::SerialNumber, std::string(32, '\xFF'), repeat(R"(\ufffd)", 32),
     repeat(kFFFD, 32)},
    {"SerialWithoutZeroByte", Field::SerialNumber, "0123456789abcdefghijklmnopqrstuv",
     "0123456789abcdefghijklmnopqrstuv", "0123456789abcdefghijklmnopqrstuv"},
    {"EmptySerialNumber", Field::SerialNumber, "", "", ""},
    {"ShortEscapes", Field::SerialNumber, "\b\t\n\f\r", R"(\b\t\n\f\r)", "\b\t\n\f\r"},
    {"OtherControlBytes", Field::SerialNumber, "\x0B\x1B\x1F", R"(\u000b\u001b\u001f)", "\x0B\x1B\x1F"},
    {"DeleteCopied", Field::SerialNumber, "x\x7Fy", "x\x7Fy", "x\x7Fy"},
    {"TrailingSpaces", Field::ManufacturerInfo, "KYX DU-KO   ", "KYX DU-KO   ", "KYX DU-KO   "},
    {"ManufacturerWithoutZeroByte", Field::ManufacturerInfo, kFullManufacturer,
     R"(KYX DU-KO board, étude \u003c48 bytes\u003e \u0026 more: ABCDE)", kFullManufacturer},
    {"DateNotDigits", Field::Date, "2403A5", "2403A5", "2403A5"},
    {"DateFiveDigits", Field::Date, "24031", "24031", "24031"},
    {"DateErased", Field::Date, std::string(6, '\xFF'), repeat(R"(\ufffd)", 6), repeat(kFFFD, 6)},
    {"DateEmpty", Field::Date, "", "", ""},
    {"DateNotRangeChecked", Field::Date, "991399", "99.13.2099", "99.13.2099"},
};
// clang-format on

ProductAgnosticEeprom withText(const TextCase& c)
{
    // Starting from a valid record keeps the field under test the only difference. Manufacturer
    // texts in the table begin with KYX DU-KO, as the tests put this record on a DU-KO board.
    ProductAgnosticEeprom common = validCommon();
    switch (c.field) {
    case Field::ManufacturerInfo: common.ManufacturerInfo = textField<48>(c.bytes); break;
    case Field::SerialNumber: common.SerialNumber = textField<32>(c.bytes); break;
    // Six digits are stored as year, month, day and shown turned round: 991399 becomes 99.13.2099,
    // with no check of the ranges. Anything else, such as 2403A5 or five digits, is shown as text.
    case Field::Date: common.Date = textField<6>(c.bytes); break;
    }
    return common;
}

// The names must match those in commonObject, since they become part of a jq path such as
// .common.date.
const char* keyOf(Field field)
{
    switch (field) {
    case Field::ManufacturerInfo: return "manufacturerInfo";
    case Field::SerialNumber: return "serialNumber";
    case Field::Date: return "date";
    }
    return "";
}

class TextEscaping : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEscaping, WholeDocument)
{
    const TextCase& c = GetParam();
    const ProductAgnosticEeprom common = withText(c);
    // Taken from the changed record, because the text under test is covered by the checksum too.
    CommonText expected{.crc32 = hexCRC(storedCRC(common))};
    switch (c.field) {
    case Field::ManufacturerInfo: expected.manufacturerInfo = c.escaped; break;
    case Field::SerialNumber: expected.serialNumber = c.escaped; break;
    case Field::Date: expected.date = c.escaped; break;
    }
    const RunResult r = runOn(duKoBoard(common));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The whole document is compared, so an escape that spilled into a neighbouring member would
    // show. The device record is the default one here.
    EXPECT_EQ(r.out, duKoDocument(expected, hexCRC(storedCRC(validDuKo()))));
}

TEST_P(TextEscaping, ClientReadsText)
{
    SKIP_WITHOUT_JQ();
    const TextCase& c = GetParam();
    const RunResult r = runOn(duKoBoard(withText(c)));
    // Stops here on failure, as jq would have no document to read and would only add a misleading
    // second error.
    ASSERT_EQ(r.status, 0);
    const RunResult client = jq(std::string(".common.") + keyOf(c.field), r.out);
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_EQ(client.out, c.decoded + "\n");
}

// Gives names such as Report/TextEscaping.WholeDocument/MixedText, where GoogleTest would
// otherwise number the cases; a single case can then be picked with a filter.
std::string caseName(const ::testing::TestParamInfo<TextCase>& info)
{
    return info.param.name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Report, TextEscaping, ::testing::ValuesIn(kTextCases), caseName);
// clang-format on

TEST(Client, ReadsMACAndSerialNumber)
{
    SKIP_WITHOUT_JQ();
    const RunResult r = runOn(duKoBoard());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(jq(".common.mac0", r.out).out, "02:1a:2b:3c:4d:5e\n");
    EXPECT_EQ(jq(".common.serialNumber", r.out).out, "SN-000123\n");
    EXPECT_EQ(jq(".deviceSpecific.mac1", r.out).out, "02:1a:2b:3c:4d:5f\n");
    // In jq, "and" takes everything but false and null as true, so this shows that neither flag is
    // false or absent. The byte comparisons above pin the literal value.
    EXPECT_EQ(jq(".common.crcValid and .deviceSpecific.crcValid", r.out).out, "true\n");
}

// Every document this file produces parses as exactly one JSON value whose
// objects have the members in order.
TEST(Client, EveryDocumentParses)
{
    SKIP_WITHOUT_JQ();
    std::vector<Image> boards = {duKoBoard(), wiZuBoard(),
                                 duKoBoard(validCommon("KYX DU-KO", 1000))};
    for (const TextCase& c : kTextCases)
        boards.push_back(duKoBoard(withText(c)));
    for (const Image& board : boards) {
        const RunResult r = runOn(board);
        ASSERT_EQ(r.status, 0) << r.err;
        // Counts the members of each top-level object and prints the counts as one array: 11 for
        // common, then 6 for DU-KO or 8 for WI-ZU. jq merges repeated names, so a duplicate member
        // would lower the count.
        const RunResult keys = jq("[.[] | keys_unsorted | length] | @text", r.out);
        EXPECT_EQ(keys.status, 0) << keys.err << r.out;
        const bool wiZu = r.out.find("\"mac3\"") != std::string::npos;
        EXPECT_EQ(keys.out, wiZu ? "[11,8]\n" : "[11,6]\n") << r.out;
        // With -s jq collects all values of its input into one array, so a second value after the
        // document would make the length 2.
        EXPECT_EQ(runProgram({"jq", "-s", "length"}, r.out).out, "1\n") << r.out;
    }
}

#ifdef IDPLATE_SAMPLES
// The sample images in the repository are what their script builds and
// what idplate-mkimage makes of the sample descriptions, and idplate
// reports them as those descriptions; a report fed back through the image
// builder gives the same image, and so the same report.
TEST(Samples, MatchTheirScriptImageBuilderAndReport)
{
    const std::string samples = IDPLATE_SAMPLES;
    if (!haveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    // The script writes into the scratch directory, so the images in the repository are only
    // compared and never replaced.
    const RunResult made = runProgram({"python3", samples + "/make-samples.py", dir.path()}, "");
    ASSERT_EQ(made.status, 0) << made.err;
    for (const std::string name : {"duko", "wizu"}) {
        SCOPED_TRACE(name);
        const std::string bin = samples + "/" + name + ".bin";
        const std::string image = readFile(bin);
        const std::string report = readFile(samples + "/" + name + ".json");
        EXPECT_EQ(readFile(dir.path() + "/" + name + ".bin"), image);

        const RunResult read = runIdplate({"-sysfs-path", bin});
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.err, "");
        EXPECT_EQ(read.out, report);
        const RunResult built = runMkimage({samples + "/" + name + ".json"});
        EXPECT_EQ(built.status, 0);
        EXPECT_EQ(built.err, "");
        EXPECT_EQ(built.out, image);

        // idplate | idplate-mkimage | idplate
        const RunResult rebuilt = runMkimage(RunOptions{}, read.out);
        // The report goes to the image builder on standard input this time, not as a file name,
        // and must give the same bytes.
        EXPECT_EQ(rebuilt.out, image) << rebuilt.err;
        const RunResult reread =
            runIdplate({"-sysfs-path", dir.write(name + ".again", std::string_view(rebuilt.out))});
        EXPECT_EQ(reread.out, report) << reread.err;
    }
}
#endif

TEST(WriteFailure, FullDisk)
{
    TempDir dir;
    RunOptions options;
    options.args = {"-sysfs-path", dir.write("eeprom", duKoBoard().bytes())};
    // This device opens normally and fails every write with "no space left", so the error appears
    // only when the document is written.
    options.stdoutPath = "/dev/full";
    const RunResult r = runIdplate(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write /dev/stdout: no space left on device\n");
}

TEST(WriteFailure, ClosedStandardOutput)
{
    TempDir dir;
    RunOptions options;
    options.args = {"-sysfs-path", dir.write("eeprom", duKoBoard().bytes())};
    options.closeStdout = true;
    const RunResult r = runIdplate(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write /dev/stdout: bad file descriptor\n");
}

// A write cut short is continued; when the rest cannot be written, the
// run fails instead of passing a truncated document off as the report.
TEST(WriteFailure, ShortWriteThenFailure)
{
    TempDir dir;
    const std::string out = dir.path() + "/out.json";
    RunOptions options;
    options.args = {"-sysfs-path", dir.write("eeprom", duKoBoard().bytes())};
    options.stdoutPath = out;
    // Shorter than the document, so the first write can store 100 bytes and the next one fails.
    // Going past a file size limit also raises SIGXFSZ, which by default kills the process; the
    // expected status 1 and message require that the tool outlives it.
    options.fileSizeLimit = 100;
    const RunResult r = runIdplate(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write /dev/stdout: file too large\n");
    struct stat written {};
    ASSERT_EQ(::stat(out.c_str(), &written), 0);
    // The part already written stays in the file, so the exit status is what tells a caller that
    // the report is incomplete.
    EXPECT_EQ(written.st_size, 100);
}

// A reader that went away ends the run by the broken-pipe signal, as the
// shell expects of any filter; no message.
TEST(WriteFailure, BrokenPipeEndsBySignal)
{
    TempDir dir;
    RunOptions options;
    options.args = {"-sysfs-path", dir.write("eeprom", duKoBoard().bytes())};
    options.brokenPipe = true;
    const RunResult r = runIdplate(options);
    // A death by signal is reported as 128 plus its number, 141 on Linux. Were the signal ignored
    // in the tool, the write would return an error and the run would end with a message instead.
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
}

// Failing runs never touch standard output, so a full disk changes nothing
// about them.
TEST(WriteFailure, FailingRunWritesNothing)
{
    TempDir dir;
    RunOptions options;
    options.args = {"-sysfs-path", dir.write("eeprom", Image(256).bytes())};
    options.stdoutPath = "/dev/full";
    const RunResult r = runIdplate(options);
    EXPECT_EQ(r.status, 1);
    // 65535 is 0xffff, two bytes of 0xff read as the version. Had the tool tried to write first,
    // the message would be the one about the full device.
    EXPECT_EQ(r.err, "Error: unsupported ProductAgnosticEeprom version 65535 (expected 1)\n");
}

} // namespace
