#include "eeprom.h"

#include "fileio.h"
#include "text.h"

#include <cstdio>
#include <string_view>
#include <type_traits>
#include <zlib.h>

namespace {

template <typename T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

// Decodes one field at pos: integers little-endian, byte arrays as they are.
template <typename T>
void decodeField(T& field, const std::byte* pos)
{
    if constexpr (IsByteArray<T>::value) {
        for (std::size_t i = 0; i < field.size(); ++i)
            field[i] = std::to_integer<std::uint8_t>(pos[i]);
    } else {
        static_assert(std::is_unsigned_v<T>);
        T value = 0;
        for (std::size_t i = sizeof(T); i-- > 0;)
            value = static_cast<T>((value << 8) | std::to_integer<T>(pos[i]));
        field = value;
    }
}

// Encodes one field at pos, the mirror of decodeField.
template <typename T>
void encodeField(const T& field, std::byte* pos)
{
    if constexpr (IsByteArray<T>::value) {
        for (std::size_t i = 0; i < field.size(); ++i)
            pos[i] = std::byte{field[i]};
    } else {
        static_assert(std::is_unsigned_v<T>);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            pos[i] = static_cast<std::byte>((field >> (8 * i)) & 0xFF);
    }
}

// The CRC-32 of a record's bytes after its CRC field; records are at most
// 104 bytes, far below zlib's uInt limit.
std::uint32_t crcOfBody(const std::byte* body, std::size_t len)
{
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body), static_cast<uInt>(len)));
}

template <typename Record>
Bytes encodeRecord(const Record& record)
{
    Bytes raw(recordSize<Record>());
    std::byte* pos = raw.data();
    std::apply(
        [&](auto... field) {
            ((encodeField(record.*field, pos), pos += sizeof(record.*field)), ...);
        },
        Record::layout);
    constexpr std::size_t crcWidth = sizeof(Record::CRC32);
    encodeField(crcOfBody(raw.data() + crcWidth, raw.size() - crcWidth), raw.data());
    return raw;
}

template <typename Record>
Result<Record> parseRecord(const Bytes& raw)
{
    constexpr std::size_t size = recordSize<Record>();
    char message[128];
    if (raw.size() < size) {
        std::snprintf(message, sizeof message, "need %zu bytes for %s, got %zu", size, Record::name,
                      raw.size());
        return Error(message);
    }

    Record record;
    const std::byte* pos = raw.data();
    std::apply(
        [&](auto... field) {
            ((decodeField(record.*field, pos), pos += sizeof(record.*field)), ...);
        },
        Record::layout);

    if (record.Version != 1) {
        std::snprintf(message, sizeof message, "unsupported %s version %u (expected 1)",
                      Record::name, unsigned{record.Version});
        return Error(message);
    }
    if (record.Size != size) {
        std::snprintf(message, sizeof message, "unexpected %s size %u (expected %zu)", Record::name,
                      unsigned{record.Size}, size);
        return Error(message);
    }
    return record;
}

} // namespace

Result<Bytes> ReadProductAgnostic(const std::string& path)
{
    auto file = File::openRead(path);
    if (!file)
        return file.error();

    // Only the first record is read here; the rest of the chip may be large
    // and slow over I2C.
    Bytes buf(recordSize<ProductAgnosticEeprom>());
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = file.value().read(buf.data() + got, buf.size() - got);
        if (!n)
            return n.error().wrap("read ProductAgnosticEeprom");
        if (n.value() == 0)
            return Error(got == 0 ? "EOF" : "unexpected EOF").wrap("read ProductAgnosticEeprom");
        got += n.value();
    }
    return buf;
}

Result<Bytes> ReadDeviceSpecific(const std::string& path, std::uint16_t offset, int length)
{
    auto file = File::openRead(path);
    if (!file)
        return file.error();

    Bytes buf(static_cast<std::size_t>(length > 0 ? length : 0));
    if (auto err = file.value().readFullAt(buf.data(), buf.size(), off_t{offset})) {
        char context[64];
        std::snprintf(context, sizeof context, "read device-specific EEPROM at offset %u",
                      unsigned{offset});
        return err->wrap(context);
    }
    return buf;
}

Result<ProductAgnosticEeprom> ParseProductAgnostic(const Bytes& raw)
{
    return parseRecord<ProductAgnosticEeprom>(raw);
}

Result<KyxDuKoSpecificEeprom> ParseKyxDuKoSpecific(const Bytes& raw)
{
    return parseRecord<KyxDuKoSpecificEeprom>(raw);
}

Result<KyxWiZuSpecificEeprom> ParseKyxWiZuSpecific(const Bytes& raw)
{
    return parseRecord<KyxWiZuSpecificEeprom>(raw);
}

Bytes EncodeProductAgnostic(const ProductAgnosticEeprom& record)
{
    return encodeRecord(record);
}

Bytes EncodeKyxDuKoSpecific(const KyxDuKoSpecificEeprom& record)
{
    return encodeRecord(record);
}

Bytes EncodeKyxWiZuSpecific(const KyxWiZuSpecificEeprom& record)
{
    return encodeRecord(record);
}

CRCCheck validateCRC32(const Bytes& raw)
{
    // A record always has its 4-byte CRC field; a shorter buffer is treated
    // as a zero-padded header with an empty body rather than read past.
    std::array<std::byte, 4> header{};
    const std::size_t headerLen = raw.size() < 4 ? raw.size() : 4;
    for (std::size_t i = 0; i < headerLen; ++i)
        header[i] = raw[i];
    std::uint32_t stored = 0;
    decodeField(stored, header.data());

    const std::uint32_t computed = crcOfBody(raw.data() + headerLen, raw.size() - headerLen);
    return {stored, computed, stored == computed};
}

Variant identifyVariant(const ProductAgnosticEeprom& common)
{
    const std::string text = cutString(common.ManufacturerInfo);
    const std::string family = cutString(common.ManufacturerInfo.data(), 3);
    if (family != "KYX" || text.size() < 9)
        return Variant::Unknown;
    const std::string_view variant = std::string_view(text).substr(4, 5);
    if (variant == "DU-KO")
        return Variant::DuKo;
    if (variant == "WI-ZU")
        return Variant::WiZu;
    return Variant::Unknown;
}

std::string cutString(const std::uint8_t* bytes, std::size_t len)
{
    std::size_t end = 0;
    while (end < len && bytes[end] != 0)
        ++end;
    return std::string(reinterpret_cast<const char*>(bytes), end);
}

std::string fmtMAC(const std::array<std::uint8_t, 6>& mac)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(17, ':');
    for (std::size_t i = 0; i < mac.size(); ++i) {
        text[i * 3] = hex[mac[i] >> 4];
        text[i * 3 + 1] = hex[mac[i] & 0xF];
    }
    return text;
}

std::optional<std::array<std::uint8_t, 6>> parseMACText(std::string_view text)
{
    if (text.size() != 17)
        return std::nullopt;
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const int hi = hexDigit(text[i * 3]);
        const int lo = hexDigit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':'))
            return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return mac;
}

std::string fmtDate(const std::array<std::uint8_t, 6>& date)
{
    std::string s = cutString(date);
    if (s.size() != 6)
        return s;
    for (char c : s)
        if (c < '0' || c > '9')
            return s;
    // The chip stores YYMMDD; boards were all made in this century.
    return s.substr(4, 2) + "." + s.substr(2, 2) + ".20" + s.substr(0, 2);
}
