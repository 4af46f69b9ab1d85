#include "board_reader.h"

#include <cerrno>
#include <optional>
#include <unistd.h>

namespace {

// Fills raw from offset with positioned reads, retried on EINTR and after
// short counts; what came of it when the chip ends or a read fails.
std::optional<RecordError> readAt(int fd, Bytes& raw, std::size_t offset, BoardRecord record)
{
    RecordError error{.record = record, .offset = offset, .length = raw.size()};
    std::size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n =
            ::pread(fd, raw.data() + got, raw.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error.fault = RecordFault::ReadError;
            error.code = errno;
            return error;
        }
        if (n == 0) {
            error.fault = got == 0 ? RecordFault::Missing : RecordFault::EndedEarly;
            error.got = got;
            return error;
        }
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// A 16-bit field of the header every record starts with, little-endian.
std::uint16_t headerField(const Bytes& raw, std::size_t at)
{
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(raw[at]) |
                                      std::to_integer<unsigned>(raw[at + 1]) << 8);
}

// Decodes and checks one record read whole: header, then CRC-32.
template <typename Record>
std::variant<Record, RecordError> checked(const Bytes& raw, std::size_t offset, BoardRecord which,
                                          Result<Record> (*parse)(const Bytes&))
{
    RecordError error{.record = which, .offset = offset, .length = raw.size()};
    auto record = parse(raw);
    if (!record) {
        error.fault = RecordFault::BadHeader;
        error.version = headerField(raw, 4);
        error.size = headerField(raw, 6);
        return error;
    }
    if (const CRCCheck crc = validateCRC32(raw); !crc.valid) {
        error.fault = RecordFault::CRCMismatch;
        error.stored = crc.stored;
        error.computed = crc.computed;
        return error;
    }
    return record.value();
}

template <typename Record>
std::variant<DeviceRecord, RecordError> readDevice(int fd, std::size_t offset,
                                                   Result<Record> (*parse)(const Bytes&))
{
    DeviceRecord device{.raw = Bytes(recordSize<Record>()), .record = {}};
    if (auto err = readAt(fd, device.raw, offset, BoardRecord::Device))
        return *err;
    auto record = checked(device.raw, offset, BoardRecord::Device, parse);
    if (auto* err = std::get_if<RecordError>(&record))
        return *err;
    device.record = std::get<Record>(record);
    return device;
}

} // namespace

std::variant<CommonRecord, RecordError> readCommonRecord(int fd)
{
    CommonRecord common{.raw = Bytes(recordSize<ProductAgnosticEeprom>()), .record = {}};
    if (auto err = readAt(fd, common.raw, 0, BoardRecord::Common))
        return *err;
    auto record = checked(common.raw, 0, BoardRecord::Common, ParseProductAgnostic);
    if (auto* err = std::get_if<RecordError>(&record))
        return *err;
    common.record = std::get<ProductAgnosticEeprom>(record);
    return common;
}

std::variant<DeviceRecord, RecordError> readDeviceRecord(int fd,
                                                         const ProductAgnosticEeprom& common)
{
    const std::size_t offset = common.ProductSpecificEepromOffset;
    if (offset == 0)
        return RecordError{.fault = RecordFault::NoDeviceRecord, .record = BoardRecord::Device};
    switch (identifyVariant(common)) {
    case Variant::DuKo: return readDevice(fd, offset, ParseKyxDuKoSpecific);
    case Variant::WiZu: return readDevice(fd, offset, ParseKyxWiZuSpecific);
    case Variant::Unknown: break;
    }
    return RecordError{.fault = RecordFault::UnknownVariant, .record = BoardRecord::Common};
}

std::variant<BoardRecords, RecordError> readBoardRecords(int fd)
{
    auto common = readCommonRecord(fd);
    if (auto* err = std::get_if<RecordError>(&common))
        return *err;
    auto device = readDeviceRecord(fd, std::get<CommonRecord>(common).record);
    if (auto* err = std::get_if<RecordError>(&device))
        return *err;
    return BoardRecords{std::get<CommonRecord>(std::move(common)),
                        std::get<DeviceRecord>(std::move(device))};
}
