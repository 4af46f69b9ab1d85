// EEPROM images for tests. Records are built from the same layout the
// product decodes with, so a case reads as "a valid record with this field
// changed"; the CRC-32 is filled in unless the case breaks it on purpose.
#pragma once

#include "eeprom.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <zlib.h>

namespace testing_support {

template <typename T>
void putField(Bytes& out, const T& field)
{
    if constexpr (std::is_integral_v<T>) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out.push_back(
                static_cast<std::byte>((static_cast<std::uint64_t>(field) >> (8 * i)) & 0xFF));
    } else {
        for (std::uint8_t b : field)
            out.push_back(static_cast<std::byte>(b));
    }
}

// The record's bytes as stored on the chip, CRC32 field as it is.
template <typename Record>
Bytes encode(const Record& record)
{
    Bytes out;
    std::apply([&](auto... field) { (putField(out, record.*field), ...); }, Record::layout);
    return out;
}

inline std::uint32_t crcOf(const Bytes& raw)
{
    return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(raw.data() + 4),
                                            static_cast<uInt>(raw.size() - 4)));
}

// raw with its first four bytes, the stored CRC-32, set to crc.
inline Bytes withStoredCRC(Bytes raw, std::uint32_t crc)
{
    for (std::size_t i = 0; i < 4 && i < raw.size(); ++i)
        raw[i] = static_cast<std::byte>((crc >> (8 * i)) & 0xFF);
    return raw;
}

// Rewrites the last four bytes of raw (at least 8 bytes) so that the CRC-32
// of bytes 4 to the end becomes target: a record with a chosen checksum,
// such as one with leading zero digits.
void forceCRC(Bytes& raw, std::uint32_t target);

// A CRC-32 as the tool prints it: "0x" and eight lower-case hex digits.
inline std::string hexCRC(std::uint32_t crc)
{
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(crc));
    return text;
}

// The record's bytes with a correct CRC-32 in front.
template <typename Record>
Bytes encodeWithCRC(Record record)
{
    Bytes raw = encode(record);
    record.CRC32 = crcOf(raw);
    return encode(record);
}

// A fixed-width text field: the bytes of text, zero-padded.
template <std::size_t N>
std::array<std::uint8_t, N> textField(std::string_view text)
{
    std::array<std::uint8_t, N> field{};
    for (std::size_t i = 0; i < text.size() && i < N; ++i)
        field[i] = static_cast<std::uint8_t>(text[i]);
    return field;
}

// The example board: "KYX DU-KO", serial SN-000123, rev 2.1, 17.05.2024,
// MAC 02:1a:2b:3c:4d:5e, device record at 256.
inline ProductAgnosticEeprom validCommon(std::string_view manufacturer = "KYX DU-KO",
                                         std::uint16_t offset = 256)
{
    ProductAgnosticEeprom r;
    r.Version = 1;
    r.Size = 104;
    r.ManufacturerInfo = textField<48>(manufacturer);
    r.SerialNumber = textField<32>("SN-000123");
    r.HWRevisionMajor = 2;
    r.HWRevisionMinor = 1;
    r.Date = textField<6>("240517");
    r.MAC0 = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    r.ProductSpecificEepromOffset = offset;
    return r;
}

inline KyxDuKoSpecificEeprom validDuKo()
{
    KyxDuKoSpecificEeprom r;
    r.Version = 1;
    r.Size = 16;
    r.MAC1 = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
    r.RAMSizeGB = 4;
    return r;
}

inline KyxWiZuSpecificEeprom validWiZu()
{
    KyxWiZuSpecificEeprom r;
    r.Version = 1;
    r.Size = 32;
    r.MAC1 = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x60};
    r.MAC2 = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x61};
    r.MAC3 = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x62};
    r.RAMSizeGB = 8;
    return r;
}

// A chip image: erased (0xFF) bytes with records placed at offsets.
class Image {
public:
    explicit Image(std::size_t size = 256, std::uint8_t fill = 0xFF)
            : bytes_(size, static_cast<std::byte>(fill))
    {}

    Image& put(std::size_t offset, const Bytes& raw)
    {
        if (bytes_.size() < offset + raw.size())
            bytes_.resize(offset + raw.size(), std::byte{0xFF});
        std::copy(raw.begin(), raw.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }
    Image& resize(std::size_t size)
    {
        bytes_.resize(size, std::byte{0xFF});
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// A DU-KO or WI-ZU board: the common record at 0 and the device record at
// its offset, both with correct CRCs.
Image duKoBoard(const ProductAgnosticEeprom& common = validCommon(),
                const KyxDuKoSpecificEeprom& device = validDuKo());
Image wiZuBoard(const ProductAgnosticEeprom& common = validCommon("KYX WI-ZU"),
                const KyxWiZuSpecificEeprom& device = validWiZu());

// The whole contents of the file at path; empty when it cannot be read.
std::string readFile(const std::string& path);

// Whether anything is at path, a dangling symbolic link too.
bool exists(const std::string& path);

// A private temporary directory, removed with everything in it on
// destruction. Readable by everyone, so runs as nobody can see its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes data to name inside the directory; returns the full path.
    std::string write(const std::string& name, const Bytes& data, unsigned mode = 0644) const;
    std::string write(const std::string& name, std::string_view data, unsigned mode = 0644) const;

private:
    std::string path_;
};

// The names in a directory, sorted ("." and ".." left out).
std::vector<std::string> listing(const std::string& path);

} // namespace testing_support
