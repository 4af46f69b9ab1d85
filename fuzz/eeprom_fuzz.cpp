// The record decoders and the CRC-32 rule on arbitrary bytes of any length.
//
// Each decoder must either give the record whose fields are the bytes read
// little-endian in layout order, or exactly the error the first failing
// test (length, version, size) calls for. The CRC check must agree with
// zlib, and the field decoders with their rules.
#include "eeprom.h"
#include "expect.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <zlib.h>

using fuzz_expect::check;

namespace {

unsigned le(const std::uint8_t* p, std::size_t width)
{
    unsigned v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

template <std::size_t N>
bool sameBytes(const std::array<std::uint8_t, N>& field, const std::uint8_t* p)
{
    for (std::size_t i = 0; i < N; ++i)
        if (field[i] != p[i])
            return false;
    return true;
}

// What a decoder of a record of n bytes named name must report for data,
// or the empty text when it must succeed.
std::string expectedError(const std::uint8_t* data, std::size_t size, std::size_t n,
                          const char* name)
{
    char message[128];
    if (size < n)
        std::snprintf(message, sizeof message, "need %zu bytes for %s, got %zu", n, name, size);
    else if (le(data + 4, 2) != 1)
        std::snprintf(message, sizeof message, "unsupported %s version %u (expected 1)", name,
                      le(data + 4, 2));
    else if (le(data + 6, 2) != n)
        std::snprintf(message, sizeof message, "unexpected %s size %u (expected %zu)", name,
                      le(data + 6, 2), n);
    else
        return {};
    return message;
}

template <typename Record, typename Parse, typename Fields>
void checkDecoder(Parse parse, const Bytes& raw, const std::uint8_t* data, Fields fieldsMatch)
{
    const std::size_t n = recordSize<Record>();
    const std::string want = expectedError(data, raw.size(), n, Record::name);
    const auto got = parse(raw);
    if (!want.empty()) {
        check(!got.ok(), "decoder accepted a bad record", want);
        check(got.error().message() == want, "decoder error differs",
              got.error().message() + " | " + want);
        return;
    }
    check(got.ok(), "decoder rejected a good record", got.ok() ? "" : got.error().message());
    const Record& r = got.value();
    check(r.CRC32 == le(data, 4) && r.Version == 1 && r.Size == n, "header fields differ");
    check(fieldsMatch(r), "record fields differ", Record::name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size buffer, so ASan sees any read past the record.
    Bytes raw(size);
    for (std::size_t i = 0; i < size; ++i)
        raw[i] = static_cast<std::byte>(data[i]);

    checkDecoder<ProductAgnosticEeprom>(
        ParseProductAgnostic, raw, data, [&](const ProductAgnosticEeprom& r) {
            return sameBytes(r.ManufacturerInfo, data + 8) &&
                   sameBytes(r.SerialNumber, data + 56) && r.HWRevisionMajor == data[88] &&
                   r.HWRevisionMinor == data[89] && sameBytes(r.Date, data + 90) &&
                   sameBytes(r.MAC0, data + 96) &&
                   r.ProductSpecificEepromOffset == le(data + 102, 2);
        });
    checkDecoder<KyxDuKoSpecificEeprom>(
        ParseKyxDuKoSpecific, raw, data, [&](const KyxDuKoSpecificEeprom& r) {
            return sameBytes(r.MAC1, data + 8) && r.RAMSizeGB == data[14] && r.Reserved == data[15];
        });
    checkDecoder<KyxWiZuSpecificEeprom>(
        ParseKyxWiZuSpecific, raw, data, [&](const KyxWiZuSpecificEeprom& r) {
            return sameBytes(r.MAC1, data + 8) && sameBytes(r.MAC2, data + 14) &&
                   sameBytes(r.MAC3, data + 20) && r.RAMSizeGB == data[26] &&
                   sameBytes(r.Reserved, data + 27);
        });

    // The CRC rule is defined for a record, four bytes or more.
    if (size >= 4) {
        const CRCCheck crc = validateCRC32(raw);
        const auto computed = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(data + 4), static_cast<uInt>(size - 4)));
        check(crc.stored == le(data, 4), "stored CRC differs");
        check(crc.computed == computed, "computed CRC differs from zlib");
        check(crc.valid == (crc.stored == computed), "CRC verdict is wrong");
    }

    // The field decoders on whatever the input holds.
    const std::size_t len = size < 64 ? size : 64;
    check(cutString(data, len) == fuzz_expect::beforeZero(data, len), "cutString differs");
    if (size >= 6) {
        std::array<std::uint8_t, 6> six{};
        for (std::size_t i = 0; i < 6; ++i)
            six[i] = data[i];
        check(fmtMAC(six) == fuzz_expect::macText(data), "fmtMAC differs", fmtMAC(six));
        check(fmtDate(six) == fuzz_expect::dateText(data), "fmtDate differs", fmtDate(six));
    }
    return 0;
}
