// The EEPROM outcomes of the built binary: what a node with these bytes
// makes idplate print and return, byte for byte.
#include "image.h"
#include "runner.h"

#include <cstdio>
#include <ostream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// Decides what the test sets up at the path: a file holding the case's bytes, nothing at all, or a
// directory.
enum class Node { File, Missing, Directory };

// Rows are brace-initialised in member order, so a new member belongs at the end with a default.
// Most rows then stop after err, and get a readable file and a run as the current user.
struct EepromCase {
    std::string name;
    // Written out just for Node::File; the rows for a missing node or a directory pass {} here.
    Bytes image;
    int status;
    std::string err;         // "{node}" stands for the node's path
    std::string outHas = {}; // empty: standard output must stay empty
    Node node = Node::File;
    // Permission bits for the file. The unreadable case pairs 0600 with asNobody, so that the
    // file's owner and the reader differ.
    unsigned mode = 0644;
    bool asNobody = false;
};

// Failure output names the case instead of dumping its bytes.
void PrintTo(const EepromCase& c, std::ostream* os)
{
    *os << c.name;
}

// Works on its own copy, so the caller's record stays as it was. The change must take its argument
// by reference (auto& r), or the edit would be lost on return.
template <typename Record, typename Change>
Record changed(Record record, Change change)
{
    change(record);
    return record;
}

// A 256-byte erased chip holding only the common record at 0.
Bytes commonOnly(const ProductAgnosticEeprom& common, std::size_t size = 256)
{
    // The CRC is computed after the caller's change to the record. A row with a wrong Version or
    // Size therefore carries a matching CRC and can fail on that field alone.
    return Image(size).put(0, encodeWithCRC(common)).bytes();
}

// The common record at 0 and the given device-record bytes at its offset.
Bytes board(const ProductAgnosticEeprom& common, const Bytes& device, std::size_t size = 256)
{
    // The device bytes go where the common record itself points, so pointer and position cannot
    // drift apart. The size has to leave room: offset 240 plus 16 bytes fills a 256-byte node
    // exactly.
    return Image(size)
        .put(0, encodeWithCRC(common))
        .put(common.ProductSpecificEepromOffset, device)
        .bytes();
}

// The length must not exceed raw.size(), as the end iterator would otherwise lie outside the data.
// The rows take 50 and 103 of the 104 bytes.
Bytes prefix(const Bytes& raw, std::size_t length)
{
    return Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
}

// Both values are padded to eight hex digits, so a stored 0x2a must appear as 0x0000002a.
std::string crcMismatch(const char* record, std::uint32_t stored, std::uint32_t computed)
{
    // The fixed text with its two numbers takes 64 characters and the record names used here take
    // 21, so 85 plus the closing zero fit. A much longer name would be cut by snprintf.
    char message[128];
    std::snprintf(message, sizeof message,
                  "Error: CRC mismatch in %s: stored=0x%08x, computed=0x%08x\n", record,
                  static_cast<unsigned>(stored), static_cast<unsigned>(computed));
    return message;
}

// A record with a correct CRC whose byte at is then changed: the CRC
// message names the original CRC as stored and the CRC of the changed bytes.
struct Corrupted {
    Bytes raw;
    std::string err;
};

// The byte at must lie past the CRC field, at 4 or later, and value must differ from what is
// there. Otherwise the stored CRC in the message would not be the one in the bytes, or there would
// be no mismatch at all.
Corrupted corrupt(const char* record, Bytes raw, std::size_t at, std::uint8_t value)
{
    // Taken before the byte changes, because this is the CRC that the record still carries
    // afterwards.
    const std::uint32_t stored = crcOf(raw);
    raw[at] = static_cast<std::byte>(value);
    // Built while raw still holds the changed bytes; the return below moves them away.
    std::string err = crcMismatch(record, stored, crcOf(raw));
    return {std::move(raw), std::move(err)};
}

// The default offset 256 is the first byte after a 256-byte node. With commonOnly that points at
// nothing, while duKoBoard and wiZuBoard supply a device record for the same common record.
ProductAgnosticEeprom manufacturer(std::string_view text, std::uint16_t offset = 256)
{
    return changed(validCommon(), [&](ProductAgnosticEeprom& r) {
        r.ManufacturerInfo = textField<48>(text);
        r.ProductSpecificEepromOffset = offset;
    });
}

// The size in the report tells which device record was decoded: 16 for DU-KO, 32 for WI-ZU. The
// comma closes the number, so a longer number with the same first digits does not match.
const std::string kDuKoReport = "\"size\": 16,";
const std::string kWiZuReport = "\"size\": 32,";

// Rows with two faults pin the order of the checks: version before size, and size before CRC. An
// offset of 0 is likewise reported before an unknown variant is noticed. SizeBigEndian stores 104
// (0x0068) with its bytes swapped, 0x6800, which must be reported as 26624.
std::vector<EepromCase> commonRecordCases()
{
    const Bytes valid = encodeWithCRC(validCommon());
    // Byte 56 is the first byte of the serial number, a field no earlier check looks at, so the
    // CRC is what catches the change.
    const Corrupted serial = corrupt("ProductAgnosticEeprom", valid, 56, 'X');
    // Just the CRC field is replaced. The computed value in the expected message is therefore
    // still crcOf(valid).
    const Bytes storedSmall = withStoredCRC(valid, 0x0000002a);
    // clang-format off
    return {
        {"EmptyNode", {}, 1, "Error: read ProductAgnosticEeprom: EOF\n"},
        {"FiftyBytes", prefix(valid, 50), 1, "Error: read ProductAgnosticEeprom: unexpected EOF\n"},
        {"OneByteShort", prefix(valid, 103), 1, "Error: read ProductAgnosticEeprom: unexpected EOF\n"},
        {"MissingNode", {}, 1, "Error: open {node}: no such file or directory\n", "", Node::Missing},
        {"DirectoryAsNode", {}, 1, "Error: read ProductAgnosticEeprom: read {node}: is a directory\n", "",
         Node::Directory},
        {"UnreadableNode", duKoBoard().bytes(), 1, "Error: open {node}: permission denied\n", "",
         Node::File, 0600, true},
        {"ErasedChip", Image(256).bytes(), 1,
         "Error: unsupported ProductAgnosticEeprom version 65535 (expected 1)\n"},
        {"AllZeros", Image(256, 0x00).bytes(), 1,
         "Error: unsupported ProductAgnosticEeprom version 0 (expected 1)\n"},
        {"SizeBigEndian", commonOnly(changed(validCommon(), [](auto& r) { r.Size = 0x6800; })), 1,
         "Error: unexpected ProductAgnosticEeprom size 26624 (expected 104)\n"},
        {"WrongVersionAndSize",
         commonOnly(changed(validCommon(), [](auto& r) { r.Version = 2; r.Size = 16; })), 1,
         "Error: unsupported ProductAgnosticEeprom version 2 (expected 1)\n"},
        {"WrongVersionAndCRC",
         Image(256).put(0, withStoredCRC(encodeWithCRC(changed(validCommon(), [](auto& r) { r.Version = 2; })),
                                         0x12345678)).bytes(),
         1, "Error: unsupported ProductAgnosticEeprom version 2 (expected 1)\n"},
        {"WrongSizeAndCRC",
         Image(256).put(0, withStoredCRC(encodeWithCRC(changed(validCommon(), [](auto& r) { r.Size = 105; })),
                                         0)).bytes(),
         1, "Error: unexpected ProductAgnosticEeprom size 105 (expected 104)\n"},
        {"CRCMismatchChangedSerial", Image(256).put(0, serial.raw).bytes(), 1, serial.err},
        {"CRCMismatchStoredLeadingZeros", Image(256).put(0, storedSmall).bytes(), 1,
         crcMismatch("ProductAgnosticEeprom", 0x0000002a, crcOf(valid))},
        {"OffsetZero", commonOnly(validCommon("KYX DU-KO", 0)), 1,
         "Error: productSpecificEepromOffset is 0 \u2014 no device-specific section present\n"},
        {"OffsetZeroUnknownVariant", commonOnly(validCommon("ACME Widget", 0)), 1,
         "Error: productSpecificEepromOffset is 0 \u2014 no device-specific section present\n"},
    };
    // clang-format on
}

// A board that is not ours ends the run silently. The common record points
// past the end of the 256-byte node, where any read would fail: status 0 with
// nothing on either stream shows that nothing was read there.
std::vector<EepromCase> variantCases()
{
    // Takes a string_view so that a row can give a length of 9 and keep a zero byte inside the
    // text. From a plain literal the text would end at that zero byte, and the row would test
    // something else.
    auto unknown = [](std::string name, std::string_view text) {
        return EepromCase{std::move(name), commonOnly(manufacturer(text, 256)), 0, ""};
    };
    // Here a device record is present, and finding its size in the report proves that the text was
    // recognised as DU-KO.
    auto duKo = [](std::string name, std::string_view text) {
        return EepromCase{std::move(name), duKoBoard(manufacturer(text)).bytes(), 0, "",
                          kDuKoReport};
    };
    // 9 + 39 = 48 characters fill the whole manufacturer field, leaving no zero byte to end the
    // text.
    const std::string fullWidth = "KYX DU-KO" + std::string(39, 'x');
    // clang-format off
    return {
        unknown("LowerCaseFamily", "kyx DU-KO"),
        unknown("LowerCaseVariant", "KYX du-ko"),
        unknown("ShorterThanNine", "KYX DU-K"),
        unknown("OtherVariant", "KYX XX-YY"),
        unknown("FamilyShifted", " KYX DU-KO"),
        unknown("ZeroAfterFamily", std::string_view("KYX\0DU-KO", 9)),
        unknown("ZeroInsideFamily", std::string_view("KY\0 DU-KO", 9)),
        unknown("EmptyText", ""),
        {"UnknownVariantErasedDeviceRecord", commonOnly(manufacturer("KYX XX-YY", 128)), 0, ""},
        duKo("ExactlyNineBytes", "KYX DU-KO"),
        duKo("AnyByteAtThree", "KYX\x01" "DU-KO"),
        duKo("TextAfterVariantIgnored", "KYX-DU-KO rev C"),
        duKo("NoZeroByteInText", fullWidth),
        {"WiZuExactlyNineBytes", wiZuBoard(manufacturer("KYX WI-ZU")).bytes(), 0, "", kWiZuReport},
    };
    // clang-format on
}

// The end-of-node rows are sums against 256: 250 + 16 = 266 and 240 + 32 = 272 run past it, 240 +
// 16 = 256 just fits. A device record that is partly there must give the same EOF text as one
// wholly absent, unlike the common record with its "unexpected EOF".
std::vector<EepromCase> deviceRecordCases()
{
    const ProductAgnosticEeprom duKoAt8 = validCommon("KYX DU-KO", 8);
    // At offset 8 the device header overlaps the manufacturer text: its
    // version is the bytes at 12 and 13 of the common record, "DU".
    const Bytes commonAt8 = encodeWithCRC(duKoAt8);
    // Assembled low byte first, as the record stores it: 'D' is 0x44 and 'U' is 0x55, giving
    // 0x5544, or 21828. The bytes are 12 and 13 because a version sits 4 bytes into its record,
    // and 8 + 4 = 12.
    const unsigned versionAt8 =
        std::to_integer<unsigned>(commonAt8[12]) | std::to_integer<unsigned>(commonAt8[13]) << 8;
    char overlapMessage[96];
    std::snprintf(overlapMessage, sizeof overlapMessage,
                  "Error: unsupported KyxDuKoSpecificEeprom version %u (expected 1)\n", versionAt8);

    const ProductAgnosticEeprom wiZu = validCommon("KYX WI-ZU");
    // Byte 14 holds RAMSizeGB: 8 bytes of header and 6 of MAC1 come before it.
    const Corrupted duKoRAM = corrupt("KyxDuKoSpecificEeprom", encodeWithCRC(validDuKo()), 14, 5);
    // Byte 29 is the third of the five reserved bytes at 27 to 31, showing that the CRC covers
    // them too.
    const Corrupted wiZuReserved =
        corrupt("KyxWiZuSpecificEeprom", encodeWithCRC(validWiZu()), 29, 0x5A);
    // Byte 25 is the last byte of MAC3, which occupies 20 to 25.
    const Corrupted wiZuMAC3 =
        corrupt("KyxWiZuSpecificEeprom", encodeWithCRC(validWiZu()), 25, 0x63);
    const Bytes duKoSmallCRC = withStoredCRC(encodeWithCRC(validDuKo()), 0x0000002a);

    // clang-format off
    return {
        {"DeviceRecordAtEndOfNode", commonOnly(validCommon("KYX DU-KO", 256)), 1,
         "Error: read device-specific EEPROM at offset 256: EOF\n"},
        {"DuKoRunsPastEnd", commonOnly(validCommon("KYX DU-KO", 250)), 1,
         "Error: read device-specific EEPROM at offset 250: EOF\n"},
        {"WiZuRunsPastEnd", commonOnly(validCommon("KYX WI-ZU", 240)), 1,
         "Error: read device-specific EEPROM at offset 240: EOF\n"},
        {"OffsetFarPastEnd", commonOnly(validCommon("KYX DU-KO", 65535)), 1,
         "Error: read device-specific EEPROM at offset 65535: EOF\n"},
        {"DuKoFitsExactlyAtEnd", board(validCommon("KYX DU-KO", 240), encodeWithCRC(validDuKo())), 0, "",
         kDuKoReport},
        {"OffsetInsideCommonRecord", commonOnly(duKoAt8), 1, overlapMessage},
        {"OffsetLargestOnLargeNode",
         board(validCommon("KYX DU-KO", 65535), encodeWithCRC(validDuKo()), 65535 + 16), 0, "",
         "\"productSpecificEepromOffset\": 65535\n"},
        {"DuKoErased", commonOnly(validCommon("KYX DU-KO", 128)), 1,
         "Error: unsupported KyxDuKoSpecificEeprom version 65535 (expected 1)\n"},
        {"DuKoVersion2", board(validCommon(), encodeWithCRC(changed(validDuKo(), [](auto& r) { r.Version = 2; }))),
         1, "Error: unsupported KyxDuKoSpecificEeprom version 2 (expected 1)\n"},
        {"DuKoSizeOfWiZu", board(validCommon(), encodeWithCRC(changed(validDuKo(), [](auto& r) { r.Size = 32; }))),
         1, "Error: unexpected KyxDuKoSpecificEeprom size 32 (expected 16)\n"},
        {"DuKoWrongVersionAndCRC",
         board(validCommon(), withStoredCRC(encodeWithCRC(changed(validDuKo(), [](auto& r) { r.Version = 0; })), 1)),
         1, "Error: unsupported KyxDuKoSpecificEeprom version 0 (expected 1)\n"},
        {"WiZuVersion0", board(wiZu, encodeWithCRC(changed(validWiZu(), [](auto& r) { r.Version = 0; }))), 1,
         "Error: unsupported KyxWiZuSpecificEeprom version 0 (expected 1)\n"},
        {"WiZuSizeOfDuKo", board(wiZu, encodeWithCRC(changed(validWiZu(), [](auto& r) { r.Size = 16; }))), 1,
         "Error: unexpected KyxWiZuSpecificEeprom size 16 (expected 32)\n"},
        {"WiZuDuKoRecordInItsPlace", board(validCommon("KYX WI-ZU", 128), encodeWithCRC(validDuKo())), 1,
         "Error: unexpected KyxWiZuSpecificEeprom size 16 (expected 32)\n"},
        {"DuKoCRCMismatch", board(validCommon(), duKoRAM.raw), 1, duKoRAM.err},
        {"DuKoStoredCRCLeadingZeros", board(validCommon(), duKoSmallCRC), 1,
         crcMismatch("KyxDuKoSpecificEeprom", 0x0000002a, crcOf(duKoSmallCRC))},
        {"WiZuCRCMismatch", board(wiZu, wiZuMAC3.raw), 1, wiZuMAC3.err},
        {"WiZuReservedChanged", board(wiZu, wiZuReserved.raw), 1, wiZuReserved.err},
        {"DuKoReservedWithValidCRC",
         board(validCommon(), encodeWithCRC(changed(validDuKo(), [](auto& r) { r.Reserved = 0xA5; }))), 0, "",
         kDuKoReport},
    };
    // clang-format on
}

// Puts the real path into the expected text, since the temporary directory is not known when the
// case tables are built.
std::string withNode(std::string text, const std::string& node)
{
    // Each search starts again at the beginning, so the path itself must not contain the
    // placeholder, or the loop would not end. The 6 is the length of "{node}".
    for (auto at = text.find("{node}"); at != std::string::npos; at = text.find("{node}"))
        text.replace(at, 6, node);
    return text;
}

class EepromOutcome : public ::testing::TestWithParam<EepromCase> {};

// Sets up the node, runs the program on it, then compares status, standard error and standard
// output. These are EXPECT checks, so one failing run shows all the differences at once.
TEST_P(EepromOutcome, StatusAndMessages)
{
    const EepromCase& c = GetParam();
    TempDir dir;
    // For Node::Missing this path is used as it stands, with nothing created there.
    std::string node = dir.path() + "/eeprom";
    if (c.node == Node::File) {
        node = dir.write("eeprom", c.image, c.mode);
    } else if (c.node == Node::Directory) {
        // Stops the test if the directory cannot be made; the run would otherwise report a missing
        // node and hide the cause.
        ASSERT_EQ(::mkdir(node.c_str(), 0755), 0);
    }

    RunOptions options;
    options.args = {"-sysfs-path", node};
    // Skipped before the program runs. Without the switch of user the file's owner, or root, could
    // open the 0600 file and the expected refusal would not come.
    if (c.asNobody && !canRunAsNobody())
        GTEST_SKIP() << "switching to user nobody needs root";
    options.asNobody = c.asNobody;
    const RunResult r = runIdplate(options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, withNode(c.err, node));
    // An empty outHas is a demand for silence, not a missing expectation. Searching for an empty
    // string would succeed in any output, so this case needs the exact comparison.
    if (c.outHas.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
}

// GoogleTest accepts just letters, digits and underscores in these names and wants them unique
// within an instantiation, so case names have to follow that.
std::string caseName(const ::testing::TestParamInfo<EepromCase>& info)
{
    return info.param.name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(CommonRecord, EepromOutcome, ::testing::ValuesIn(commonRecordCases()), caseName);
// clang-format on
// clang-format off
INSTANTIATE_TEST_SUITE_P(Variant, EepromOutcome, ::testing::ValuesIn(variantCases()), caseName);
// clang-format on
// clang-format off
INSTANTIATE_TEST_SUITE_P(DeviceRecord, EepromOutcome, ::testing::ValuesIn(deviceRecordCases()), caseName);
// clang-format on

} // namespace
