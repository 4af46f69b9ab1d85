// The image builder's description reader on arbitrary input.
//
// buildImage must either refuse with a message of one line that begins with
// the description's name (and for a syntax error a line and column within
// the input), or give an image that idplate reads back: the common record
// at byte 0 and the device record at its offset pass their decoders and the
// CRC rule, the bytes between them are erased, nothing follows. Whenever nlohmann::json reads
// the same input, the decoded values must be the description's own. With a
// 256-byte chip the builder must give the same image, or refuse exactly the
// images that would not fit.
#include "description.h"
#include "eeprom.h"
#include "expect.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using fuzz_expect::check;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kPastChip = "past the end of the 256-byte chip";

// Whether message begins "board.json:<line>:<column>: " with a line the
// input has and a column within it (the end of the input included).
bool startsWithPosition(std::string_view message, std::string_view input)
{
    constexpr std::string_view name = "board.json:";
    if (!message.starts_with(name))
        return false;
    message.remove_prefix(name.size());
    auto number = [&]() -> std::size_t {
        std::size_t n = 0, digits = 0;
        while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9')
            n = n * 10 + static_cast<std::size_t>(message[digits++] - '0');
        message.remove_prefix(digits);
        return digits == 0 ? 0 : n;
    };
    const std::size_t line = number();
    if (line == 0 || !message.starts_with(":"))
        return false;
    message.remove_prefix(1);
    const std::size_t column = number();
    if (column == 0 || !message.starts_with(": "))
        return false;
    std::size_t lineStart = 0;
    for (std::size_t l = 1; l < line; ++l) {
        lineStart = input.find('\n', lineStart);
        if (lineStart == std::string_view::npos)
            return false;
        ++lineStart;
    }
    const std::size_t lineEnd = std::min(input.find('\n', lineStart), input.size());
    return column <= lineEnd - lineStart + 1;
}

Bytes slice(const Bytes& image, std::size_t from, std::size_t length)
{
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(from),
                 image.begin() + static_cast<std::ptrdiff_t>(from + length));
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A member of the description as nlohmann::json read it, as text.
std::string textAt(const Json& object, const char* key)
{
    return object.at(key).get<std::string>();
}

long long numberAt(const Json& object, const char* key)
{
    return object.at(key).get<long long>();
}

// The device record read back; its values checked against the description.
template <typename Record>
Record readDevice(Result<Record> (*parse)(const Bytes&), const Bytes& image, std::size_t offset)
{
    check(image.size() == offset + recordSize<Record>(), "image does not end with the record");
    const Bytes raw = slice(image, offset, recordSize<Record>());
    const auto record = parse(raw);
    check(record.ok(), "device record does not decode",
          record.ok() ? "" : record.error().message());
    check(validateCRC32(raw).valid, "device record CRC does not match");
    return record.value();
}

void checkValues(const Json& doc, const ProductAgnosticEeprom& common,
                 const std::array<std::uint8_t, 6>* macs[], int macCount, unsigned ramSizeGB)
{
    const Json& c = doc.at("common");
    const Json& d = doc.at("deviceSpecific");
    check(textAt(c, "manufacturerInfo") == cutString(common.ManufacturerInfo),
          "manufacturerInfo differs");
    check(textAt(c, "serialNumber") == cutString(common.SerialNumber), "serialNumber differs");
    check(numberAt(c, "hwRevisionMajor") == common.HWRevisionMajor, "hwRevisionMajor differs");
    check(numberAt(c, "hwRevisionMinor") == common.HWRevisionMinor, "hwRevisionMinor differs");
    check(textAt(c, "date") == fmtDate(common.Date), "date differs", fmtDate(common.Date));
    check(numberAt(c, "productSpecificEepromOffset") == common.ProductSpecificEepromOffset,
          "offset differs");
    const char* keys[] = {"mac0", "mac1", "mac2", "mac3"};
    for (int i = 0; i < macCount; ++i) {
        const Json& object = i == 0 ? c : d;
        check(lower(textAt(object, keys[i])) == fmtMAC(*macs[i]), "MAC differs", keys[i]);
        check((*macs[i])[0] % 2 == 0, "multicast MAC accepted");
        for (int j = 0; j < i; ++j)
            check(*macs[i] != *macs[j], "repeated MAC accepted");
    }
    check(numberAt(d, "ramSizeGB") == ramSizeGB, "ramSizeGB differs");
}

void checkImage(std::string_view input, const Bytes& image)
{
    constexpr std::size_t first = recordSize<ProductAgnosticEeprom>();
    check(image.size() > first && image.size() <= kMaxImageSize, "image size out of bounds");
    const Bytes raw = slice(image, 0, first);
    const auto common = ParseProductAgnostic(raw);
    check(common.ok(), "common record does not decode",
          common.ok() ? "" : common.error().message());
    check(validateCRC32(raw).valid, "common record CRC does not match");
    const ProductAgnosticEeprom& c = common.value();
    const std::size_t offset = c.ProductSpecificEepromOffset;
    check(offset >= first, "device record inside the first record");
    for (std::size_t i = first; i < offset; ++i)
        check(image[i] == std::byte{0xFF}, "byte between the records not erased");
    check(!cutString(c.SerialNumber).empty(), "empty serial number accepted");

    // nlohmann::json refuses what the reader turns into U+FFFD (bytes that
    // are not UTF-8, lone surrogate escapes): then only the image is checked.
    const Json doc = Json::parse(input, nullptr, false);
    const bool compare = !doc.is_discarded();
    switch (identifyVariant(c)) {
    case Variant::DuKo: {
        const auto d = readDevice(ParseKyxDuKoSpecific, image, offset);
        const std::array<std::uint8_t, 6>* macs[] = {&c.MAC0, &d.MAC1};
        if (compare)
            checkValues(doc, c, macs, 2, d.RAMSizeGB);
        check(d.Reserved == 0, "Reserved not zero");
        break;
    }
    case Variant::WiZu: {
        const auto d = readDevice(ParseKyxWiZuSpecific, image, offset);
        const std::array<std::uint8_t, 6>* macs[] = {&c.MAC0, &d.MAC1, &d.MAC2, &d.MAC3};
        if (compare)
            checkValues(doc, c, macs, 4, d.RAMSizeGB);
        check(d.Reserved == std::array<std::uint8_t, 5>{}, "Reserved not zero");
        break;
    }
    case Variant::Unknown: fuzz_expect::fail("image of a board idplate does not know");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto image = buildImage(input, "board.json", {});
    const auto onChip = buildImage(input, "board.json", {.chipSize = 256});
    if (!image) {
        const std::string& message = image.error().message();
        check(!message.empty() && message.find('\n') == std::string::npos,
              "refusal is not one line", message);
        check(message.starts_with("board.json: ") || startsWithPosition(message, input),
              "refusal names neither the description nor a place in it", message);
        // The chip's end is checked with the offset, before the device
        // record's members: it may be the first problem now.
        check(!onChip.ok() && (onChip.error().message() == message ||
                               onChip.error().message().ends_with(kPastChip)),
              "a chip changes the refusal", message);
        return 0;
    }
    checkImage(input, image.value());
    if (image.value().size() <= 256) {
        check(onChip.ok() && onChip.value() == image.value(), "image that fits the chip refused");
    } else {
        check(!onChip.ok(), "image past the end of the chip accepted");
        check(onChip.error().message().ends_with(kPastChip),
              "wrong refusal for an image past the chip", onChip.error().message());
    }
    return 0;
}
