// The board identification EEPROM: record layouts, reading them from the
// sysfs node, decoding and encoding, and the CRC-32 rule.
//
// Every record is packed and little-endian and starts with the same header:
// CRC32 (4 bytes, over the rest of the record), Version (2), Size (2).
#pragma once

#include "error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

using Bytes = std::vector<std::byte>;

// 104 bytes at byte 0 of the EEPROM.
struct ProductAgnosticEeprom {
    std::uint32_t CRC32 = 0;
    std::uint16_t Version = 0;
    std::uint16_t Size = 0;
    std::array<std::uint8_t, 48> ManufacturerInfo{}; // "KYX?DU-KO..." names family and variant
    std::array<std::uint8_t, 32> SerialNumber{};
    std::uint8_t HWRevisionMajor = 0;
    std::uint8_t HWRevisionMinor = 0;
    std::array<std::uint8_t, 6> Date{}; // ASCII YYMMDD
    std::array<std::uint8_t, 6> MAC0{};
    std::uint16_t ProductSpecificEepromOffset = 0; // 0: no device-specific record

    static constexpr const char* name = "ProductAgnosticEeprom";
    static constexpr auto layout = std::make_tuple(
        &ProductAgnosticEeprom::CRC32, &ProductAgnosticEeprom::Version,
        &ProductAgnosticEeprom::Size, &ProductAgnosticEeprom::ManufacturerInfo,
        &ProductAgnosticEeprom::SerialNumber, &ProductAgnosticEeprom::HWRevisionMajor,
        &ProductAgnosticEeprom::HWRevisionMinor, &ProductAgnosticEeprom::Date,
        &ProductAgnosticEeprom::MAC0, &ProductAgnosticEeprom::ProductSpecificEepromOffset);
};

// 16 bytes at ProductSpecificEepromOffset on a DU-KO board.
struct KyxDuKoSpecificEeprom {
    std::uint32_t CRC32 = 0;
    std::uint16_t Version = 0;
    std::uint16_t Size = 0;
    std::array<std::uint8_t, 6> MAC1{};
    std::uint8_t RAMSizeGB = 0;
    std::uint8_t Reserved = 0;

    static constexpr const char* name = "KyxDuKoSpecificEeprom";
    static constexpr auto layout =
        std::make_tuple(&KyxDuKoSpecificEeprom::CRC32, &KyxDuKoSpecificEeprom::Version,
                        &KyxDuKoSpecificEeprom::Size, &KyxDuKoSpecificEeprom::MAC1,
                        &KyxDuKoSpecificEeprom::RAMSizeGB, &KyxDuKoSpecificEeprom::Reserved);
};

// 32 bytes at ProductSpecificEepromOffset on a WI-ZU board.
struct KyxWiZuSpecificEeprom {
    std::uint32_t CRC32 = 0;
    std::uint16_t Version = 0;
    std::uint16_t Size = 0;
    std::array<std::uint8_t, 6> MAC1{};
    std::array<std::uint8_t, 6> MAC2{};
    std::array<std::uint8_t, 6> MAC3{};
    std::uint8_t RAMSizeGB = 0;
    std::array<std::uint8_t, 5> Reserved{};

    static constexpr const char* name = "KyxWiZuSpecificEeprom";
    static constexpr auto layout =
        std::make_tuple(&KyxWiZuSpecificEeprom::CRC32, &KyxWiZuSpecificEeprom::Version,
                        &KyxWiZuSpecificEeprom::Size, &KyxWiZuSpecificEeprom::MAC1,
                        &KyxWiZuSpecificEeprom::MAC2, &KyxWiZuSpecificEeprom::MAC3,
                        &KyxWiZuSpecificEeprom::RAMSizeGB, &KyxWiZuSpecificEeprom::Reserved);
};

// Byte width of a record on the chip: the sum of its field widths (packed).
template <typename Record>
constexpr std::size_t recordSize()
{
    return std::apply([](auto... field) { return (sizeof(Record{}.*field) + ...); },
                      Record::layout);
}

static_assert(recordSize<ProductAgnosticEeprom>() == 104);
static_assert(recordSize<KyxDuKoSpecificEeprom>() == 16);
static_assert(recordSize<KyxWiZuSpecificEeprom>() == 32);

// Exactly the first 104 bytes of the node.
Result<Bytes> ReadProductAgnostic(const std::string& path);
// Exactly length bytes at offset, read with positioned reads.
Result<Bytes> ReadDeviceSpecific(const std::string& path, std::uint16_t offset, int length);

// Decode the first bytes of raw and test Version and Size (not the CRC).
Result<ProductAgnosticEeprom> ParseProductAgnostic(const Bytes& raw);
Result<KyxDuKoSpecificEeprom> ParseKyxDuKoSpecific(const Bytes& raw);
Result<KyxWiZuSpecificEeprom> ParseKyxWiZuSpecific(const Bytes& raw);

// The record's bytes as the chip stores them, field by field in layout
// order, with the CRC32 field holding the CRC-32 of the bytes after it (the
// record's own CRC32 member is not used). Version and Size are written as
// given.
Bytes EncodeProductAgnostic(const ProductAgnosticEeprom& record);
Bytes EncodeKyxDuKoSpecific(const KyxDuKoSpecificEeprom& record);
Bytes EncodeKyxWiZuSpecific(const KyxWiZuSpecificEeprom& record);

struct CRCCheck {
    std::uint32_t stored;
    std::uint32_t computed;
    bool valid;
};
// Stored CRC (bytes 0-3) against the CRC-32 of bytes 4 to the end of raw.
// raw must hold at least 4 bytes.
CRCCheck validateCRC32(const Bytes& raw);

enum class Variant { Unknown, DuKo, WiZu };

// The board variant the manufacturer text names: "KYX", any one byte, then
// "DU-KO" or "WI-ZU" ("KYX DU-KO rev B").
Variant identifyVariant(const ProductAgnosticEeprom& common);

// Bytes before the first zero byte, or all of them.
std::string cutString(const std::uint8_t* bytes, std::size_t len);
template <std::size_t N>
std::string cutString(const std::array<std::uint8_t, N>& field)
{
    return cutString(field.data(), N);
}
// "aa:bb:cc:dd:ee:ff".
std::string fmtMAC(const std::array<std::uint8_t, 6>& mac);
// The six bytes of "aa:bb:cc:dd:ee:ff", hexadecimal digits in either case;
// nothing for any other text.
std::optional<std::array<std::uint8_t, 6>> parseMACText(std::string_view text);
// YYMMDD to DD.MM.20YY; anything that is not six ASCII digits comes back as
// cutString of the field.
std::string fmtDate(const std::array<std::uint8_t, 6>& date);
