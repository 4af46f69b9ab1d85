// The reader of a board's records from an open file: what a chip holds,
// as the records with their bytes or as the fault it shows, with what the
// chip gave of it.
#include "board_reader.h"
#include "cases.h"
#include "image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

Bytes prefix(const Bytes& raw, std::size_t n)
{
    return Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
}

// The example DU-KO board with one byte of it changed.
Bytes withByte(std::size_t at, std::uint8_t value)
{
    Bytes raw = duKoBoard().bytes();
    raw[at] = std::byte{value};
    return raw;
}

struct ReaderCase {
    std::string name;
    Bytes chip;
    std::optional<RecordError> error; // none: both records read and check
};

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, ReadsBothRecordsOrSaysWhatTheChipDid)
{
    const ReaderCase& c = GetParam();
    const TempDir dir;
    const int fd = ::open(dir.write("chip.bin", c.chip).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A position the reader must not use.
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    const auto read = readBoardRecords(fd);
    ::close(fd);
    if (c.error) {
        ASSERT_TRUE(std::holds_alternative<RecordError>(read));
        const RecordError& got = std::get<RecordError>(read);
        EXPECT_EQ(got.fault, c.error->fault);
        EXPECT_EQ(got.record, c.error->record);
        EXPECT_EQ(got, *c.error);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<BoardRecords>(read));
    const BoardRecords& board = std::get<BoardRecords>(read);
    const std::size_t offset = board.common.record.ProductSpecificEepromOffset;
    EXPECT_EQ(board.common.raw, prefix(c.chip, 104));
    EXPECT_EQ(cutString(board.common.record.SerialNumber), "SN-000123");
    EXPECT_EQ(board.device.raw, Bytes(c.chip.begin() + static_cast<std::ptrdiff_t>(offset),
                                      c.chip.begin() + static_cast<std::ptrdiff_t>(
                                                           offset + board.device.raw.size())));
    if (identifyVariant(board.common.record) == Variant::DuKo)
        EXPECT_EQ(std::get<KyxDuKoSpecificEeprom>(board.device.record).RAMSizeGB, 4);
    else
        EXPECT_EQ(std::get<KyxWiZuSpecificEeprom>(board.device.record).MAC3[5], 0x62);
}

RecordError fault(RecordFault fault, BoardRecord record, std::size_t offset, std::size_t length)
{
    return RecordError{.fault = fault, .record = record, .offset = offset, .length = length};
}

RecordError endedAfter(BoardRecord record, std::size_t offset, std::size_t length, std::size_t got)
{
    RecordError error = fault(RecordFault::EndedEarly, record, offset, length);
    error.got = got;
    return error;
}

RecordError badHeader(BoardRecord record, std::size_t offset, std::size_t length,
                      std::uint16_t version, std::uint16_t size)
{
    RecordError error = fault(RecordFault::BadHeader, record, offset, length);
    error.version = version;
    error.size = size;
    return error;
}

// The CRC-32 case of a record read as raw: its stored CRC-32 and the one of
// its bytes.
RecordError crcMismatch(BoardRecord record, std::size_t offset, const Bytes& raw)
{
    RecordError error = fault(RecordFault::CRCMismatch, record, offset, raw.size());
    error.stored = static_cast<std::uint32_t>(
        std::to_integer<unsigned>(raw[0]) | std::to_integer<unsigned>(raw[1]) << 8 |
        std::to_integer<unsigned>(raw[2]) << 16 | std::to_integer<unsigned>(raw[3]) << 24);
    error.computed = crcOf(raw);
    return error;
}

const Bytes kDuKo = duKoBoard().bytes();
const Bytes kBrokenSerial = withByte(60, 'X');
const Bytes kBrokenDevice = withByte(256 + 8, 0x00);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Chips, ReaderTest,
    ::testing::Values(
        ReaderCase{"DuKo", kDuKo, std::nullopt},
        ReaderCase{"WiZu", wiZuBoard().bytes(), std::nullopt},
        ReaderCase{"Empty", {}, fault(RecordFault::Missing, BoardRecord::Common, 0, 104)},
        ReaderCase{"EndsInTheCommonRecord", prefix(kDuKo, 37),
                   endedAfter(BoardRecord::Common, 0, 104, 37)},
        ReaderCase{"Erased", Image(256).bytes(),
                   badHeader(BoardRecord::Common, 0, 104, 0xFFFF, 0xFFFF)},
        ReaderCase{"CommonCRC", kBrokenSerial,
                   crcMismatch(BoardRecord::Common, 0, prefix(kBrokenSerial, 104))},
        ReaderCase{"NoDeviceRecord", Image().put(0, encodeWithCRC(validCommon("KYX DU-KO", 0))).bytes(),
                   fault(RecordFault::NoDeviceRecord, BoardRecord::Device, 0, 0)},
        ReaderCase{"UnknownVariant", duKoBoard(validCommon("KYX XX-YY")).bytes(),
                   fault(RecordFault::UnknownVariant, BoardRecord::Common, 0, 0)},
        ReaderCase{"EndsBeforeTheDeviceRecord", prefix(kDuKo, 256),
                   fault(RecordFault::Missing, BoardRecord::Device, 256, 16)},
        ReaderCase{"EndsInTheDeviceRecord", prefix(kDuKo, 261),
                   endedAfter(BoardRecord::Device, 256, 16, 5)},
        ReaderCase{"DeviceRecordErased", Image(256).put(0, prefix(kDuKo, 104)).resize(272).bytes(),
                   badHeader(BoardRecord::Device, 256, 16, 0xFFFF, 0xFFFF)},
        ReaderCase{"DeviceCRC", kBrokenDevice,
                   crcMismatch(BoardRecord::Device, 256,
                               Bytes(kBrokenDevice.begin() + 256, kBrokenDevice.begin() + 272))}),
    caseName<ReaderCase>);
// clang-format on

// A read that fails is the fault with its errno, not an end of the chip.
TEST(ReaderErrors, AFailedReadCarriesItsErrno)
{
    const TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto read = readCommonRecord(fd);
    ::close(fd);
    ASSERT_TRUE(std::holds_alternative<RecordError>(read));
    RecordError expected = fault(RecordFault::ReadError, BoardRecord::Common, 0, 104);
    expected.code = EISDIR;
    EXPECT_EQ(std::get<RecordError>(read), expected);
}

} // namespace
