#include "description.h"

#include "json_reader.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using json::Kind;
using MAC = std::array<std::uint8_t, 6>;

constexpr std::size_t kCommonSize = recordSize<ProductAgnosticEeprom>();

constexpr std::string_view kReplacementText = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A key as messages show it: bare when it is a plain word, quoted and
// escaped otherwise, so that every message stays on one line.
std::string keyText(std::string_view key)
{
    const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               c == '-';
    });
    return plain ? std::string(key) : quote(key);
}

const char* expectedKind(Kind kind)
{
    switch (kind) {
    case Kind::Object: return "an object";
    case Kind::String: return "text";
    case Kind::Number: return "an integer";
    case Kind::Bool: return "true or false";
    default: break;
    }
    return "a value";
}

// A JSON number literal read as a non-negative integer: nothing for a
// fraction or an exponent, the largest value for one too big or negative
// (out of range for every field either way).
struct Integer {
    bool integral = false;
    std::uint64_t value = 0;
};

Integer readInteger(std::string_view literal)
{
    constexpr std::uint64_t kTooBig = std::numeric_limits<std::uint64_t>::max();
    const bool negative = !literal.empty() && literal[0] == '-';
    if (negative)
        literal.remove_prefix(1);
    Integer n;
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), isDigit))
        return n;
    n.integral = true;
    for (char c : literal) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        n.value = n.value > (kTooBig - digit) / 10 ? kTooBig : n.value * 10 + digit;
    }
    if (negative && n.value != 0)
        n.value = kTooBig;
    return n;
}

// Whether text holds characters, and every one of them is white space.
bool onlyBlanks(std::string_view text)
{
    while (!text.empty()) {
        const DecodedRune d = decodeRune(text);
        if (!isWhiteSpace(d.rune))
            return false;
        text.remove_prefix(d.width);
    }
    return true;
}

// What keeps a text from being written as it is: "" when nothing does.
std::string textProblem(std::string_view text, bool mayBeEmpty)
{
    // The report writes what was not text on the chip (an erased field,
    // say) as U+FFFD: written back, it would become three bytes of its own.
    if (text.find(kReplacementText) != std::string_view::npos)
        return "holds U+FFFD, the report's mark for bytes that were not text on the golden "
               "board; write the text anew";
    // idplate would stop at it and show a shorter text.
    if (text.find('\0') != std::string_view::npos)
        return "contains a zero character";
    // A pasted tab or line end, or an escape sequence, would end up on
    // every label and in every inventory.
    const auto control = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    };
    if (std::any_of(text.begin(), text.end(), control))
        return quote(text) + " holds a control character";
    if (mayBeEmpty)
        return "";
    if (text.empty())
        return "empty";
    if (onlyBlanks(text))
        return "only blanks";
    return "";
}

// The first problem found in the description, and the MAC addresses read so
// far, shared by all its objects.
struct Context {
    std::optional<Error> problem;
    std::vector<std::pair<std::string, MAC>> macs; // key path, address
};

// One object of the description. Every read does nothing once a problem has
// been found, so a reading runs straight through and the first problem, in
// the order of the reads, is the one reported.
class Object {
public:
    // path is the object's key path ("common"), empty for the top level.
    Object(Context& context, std::string path, std::string_view value)
            : context_(context), path_(std::move(path)), members_(json::membersOf(value))
    {}

    bool failed() const { return context_.problem.has_value(); }

    // "<path>.<key>: <problem>".
    void fail(std::string_view key, const std::string& problem)
    {
        if (!failed())
            context_.problem.emplace(pathOf(key) + ": " + problem);
    }

    std::string pathOf(std::string_view key) const
    {
        return path_.empty() ? keyText(key) : path_ + "." + keyText(key);
    }

    // Every key, in document order, must be one of keys and appear once.
    // A key of the other board variant is refused with that reason.
    void checkKeys(std::initializer_list<std::string_view> keys,
                   std::initializer_list<std::string_view> otherVariantKeys = {},
                   std::string_view variant = {})
    {
        for (std::size_t i = 0; i < members_.size() && !failed(); ++i) {
            const std::string& key = members_[i].key;
            if (std::find(otherVariantKeys.begin(), otherVariantKeys.end(), key) !=
                otherVariantKeys.end())
                fail(key, "a " + std::string(variant) + " board has no " + key);
            else if (std::find(keys.begin(), keys.end(), key) == keys.end())
                fail(key, "unknown key");
            for (std::size_t j = 0; j < i && !failed(); ++j)
                if (members_[j].key == key)
                    fail(key, "given twice");
        }
    }

    // The value of key if it has the kind asked for. A missing key is a
    // problem only when it is required.
    std::optional<std::string_view> get(std::string_view key, Kind kind, bool required = true)
    {
        if (failed())
            return std::nullopt;
        const auto it = std::find_if(members_.begin(), members_.end(),
                                     [&](const json::Member& m) { return m.key == key; });
        if (it == members_.end()) {
            if (required)
                fail(key, "missing");
            return std::nullopt;
        }
        const Kind got = json::kindOf(it->value);
        if (got != kind) {
            fail(key,
                 std::string("expected ") + expectedKind(kind) + ", got " + json::kindName(got));
            return std::nullopt;
        }
        return it->value;
    }

    // A value the program computes itself: accepted when of its kind, then
    // replaced.
    void computed(std::string_view key, Kind kind) { get(key, kind, false); }

    // A value the program writes itself, accepted when it is that value.
    // note follows the value in the message (" for a DU-KO board").
    void fixed(std::string_view key, unsigned want, std::string_view note = {})
    {
        const auto value = get(key, Kind::Number, false);
        if (!value)
            return;
        const Integer n = readInteger(*value);
        if (!n.integral || n.value != want)
            fail(key, "must be " + std::to_string(want) + std::string(note) + ", got " +
                          std::string(*value));
    }

    // An unsigned integer field of the width of field.
    template <typename T>
    void integer(std::string_view key, T& field)
    {
        const auto value = get(key, Kind::Number);
        if (!value)
            return;
        constexpr auto max = std::numeric_limits<T>::max();
        const Integer n = readInteger(*value);
        if (!n.integral)
            fail(key, std::string(*value) + " is not an integer");
        else if (n.value > max)
            fail(key, std::string(*value) + " is out of range (0 to " + std::to_string(max) + ")");
        else
            field = static_cast<T>(n.value);
    }

    // The text of a string value exactly as written, or nothing when it
    // is no Unicode text: idplate would read something else back.
    std::optional<std::string> exactText(std::string_view key, std::string_view value)
    {
        json::ExactText exact = json::exactTextOf(value);
        if (!exact.loneSurrogate.empty()) {
            fail(key,
                 std::string(exact.loneSurrogate) + " is half of a surrogate pair, no character");
            return std::nullopt;
        }
        for (std::string_view rest = exact.text; !rest.empty();) {
            const DecodedRune d = decodeRune(rest);
            if (d.width == 1 && d.rune == kReplacementChar) {
                fail(key, quote(exact.text) + " is not UTF-8 text");
                return std::nullopt;
            }
            rest.remove_prefix(d.width);
        }
        return std::move(exact.text);
    }

    // A text value of the kind asked for, exactly as written.
    std::optional<std::string> textValue(std::string_view key)
    {
        const auto value = get(key, Kind::String);
        if (!value)
            return std::nullopt;
        return exactText(key, *value);
    }

    // A text field: the text's UTF-8 bytes, then zero bytes.
    template <std::size_t N>
    void text(std::string_view key, std::array<std::uint8_t, N>& field, bool mayBeEmpty = true)
    {
        const auto text = textValue(key);
        if (!text)
            return;
        if (const auto problem = textProblem(*text, mayBeEmpty); !problem.empty())
            fail(key, problem);
        else if (text->size() > N)
            fail(key, std::to_string(text->size()) + " bytes long, the field holds " +
                          std::to_string(N));
        else
            std::copy(text->begin(), text->end(), field.begin());
    }

    // "DD.MM.YYYY", stored as the ASCII digits YYMMDD.
    void date(std::string_view key, std::array<std::uint8_t, 6>& field)
    {
        const auto text = textValue(key);
        if (!text)
            return;
        const std::string& t = *text;
        bool form = t.size() == 10 && t[2] == '.' && t[5] == '.';
        for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 8u, 9u})
            form = form && isDigit(t[i]);
        if (!form) {
            fail(key, quote(t) + " is not DD.MM.YYYY");
            return;
        }
        auto number = [&](std::size_t at, std::size_t digits) {
            unsigned n = 0;
            for (std::size_t i = at; i < at + digits; ++i)
                n = n * 10 + static_cast<unsigned>(t[i] - '0');
            return n;
        };
        const unsigned day = number(0, 2), month = number(3, 2), year = number(6, 4);
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (month < 1 || month > 12 || day < 1 ||
            day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
            fail(key, t + " is not a calendar date");
        // The chip keeps two digits of the year and idplate prints the
        // century 20 in front of them.
        else if (year < 2000 || year > 2099)
            fail(key, t + " is outside 2000 to 2099");
        else
            field = {std::uint8_t(t[8]), std::uint8_t(t[9]), std::uint8_t(t[3]),
                     std::uint8_t(t[4]), std::uint8_t(t[0]), std::uint8_t(t[1])};
    }

    // "xx:xx:xx:xx:xx:xx", hexadecimal digits in either case: a unicast
    // address other than all zeros that no earlier key of the board holds.
    void mac(std::string_view key, MAC& field)
    {
        const auto text = textValue(key);
        if (!text)
            return;
        const std::string& t = *text;
        const auto parsed = parseMACText(t);
        if (!parsed) {
            fail(key, quote(t) + " is not six two-digit hexadecimal groups joined by colons");
            return;
        }
        const MAC address = *parsed;
        const auto earlier = std::find_if(context_.macs.begin(), context_.macs.end(),
                                          [&](const auto& seen) { return seen.second == address; });
        // The lowest bit of the first byte marks a group address; no
        // interface may use one as its own.
        if (address[0] & 1)
            fail(key, t + " is a multicast address");
        else if (address == MAC{})
            fail(key, t + " is all zeros");
        else if (earlier != context_.macs.end())
            fail(key, t + " repeats " + earlier->first);
        else {
            context_.macs.emplace_back(pathOf(key), address);
            field = address;
        }
    }

private:
    Context& context_;
    std::string path_;
    std::vector<json::Member> members_;
};

struct VariantInfo {
    const char* name;
    std::size_t recordSize;
};

VariantInfo infoOf(Variant variant)
{
    if (variant == Variant::WiZu)
        return {"WI-ZU", recordSize<KyxWiZuSpecificEeprom>()};
    return {"DU-KO", recordSize<KyxDuKoSpecificEeprom>()};
}

// The offset of the device record: clear of the first record, and the whole
// record within the largest chip and within the chip the image is for.
void placeDeviceRecord(Object& common, std::uint16_t& offset, Variant variant,
                       const ImageOptions& options)
{
    common.integer("productSpecificEepromOffset", offset);
    if (common.failed())
        return;
    const auto [name, size] = infoOf(variant);
    const std::size_t end = std::size_t{offset} + size;
    const std::string taken = std::to_string(offset) + ": the " + name +
                              " record would take bytes " + std::to_string(offset) + " to " +
                              std::to_string(end - 1) + ", past ";
    if (offset < kCommonSize)
        common.fail("productSpecificEepromOffset",
                    std::to_string(offset) +
                        " would put the device record inside the first record (bytes 0 to " +
                        std::to_string(kCommonSize - 1) + ")");
    else if (end > kMaxImageSize)
        common.fail("productSpecificEepromOffset", taken + "the " + std::to_string(kMaxImageSize) +
                                                       " bytes a 16-bit offset addresses");
    else if (options.chipSize != 0 && end > options.chipSize)
        common.fail("productSpecificEepromOffset",
                    taken + "the end of the " + std::to_string(options.chipSize) + "-byte chip");
}

ProductAgnosticEeprom readCommon(Object& o, Variant& variant, const ImageOptions& options)
{
    ProductAgnosticEeprom r;
    r.Version = 1;
    r.Size = static_cast<std::uint16_t>(kCommonSize);
    o.computed("crc32", Kind::String);
    o.computed("crcValid", Kind::Bool);
    o.fixed("version", r.Version);
    o.fixed("size", r.Size);
    o.text("manufacturerInfo", r.ManufacturerInfo);
    variant = identifyVariant(r);
    if (variant == Variant::Unknown)
        o.fail("manufacturerInfo",
               quote(cutString(r.ManufacturerInfo)) +
                   " names no board variant (KYX, any one byte, then DU-KO or WI-ZU)");
    o.text("serialNumber", r.SerialNumber, false);
    o.integer("hwRevisionMajor", r.HWRevisionMajor);
    o.integer("hwRevisionMinor", r.HWRevisionMinor);
    o.date("date", r.Date);
    o.mac("mac0", r.MAC0);
    placeDeviceRecord(o, r.ProductSpecificEepromOffset, variant, options);
    return r;
}

template <typename Record>
void readDeviceHeader(Object& o, Record& r, const char* variant)
{
    r.Version = 1;
    r.Size = static_cast<std::uint16_t>(recordSize<Record>());
    o.computed("crc32", Kind::String);
    o.computed("crcValid", Kind::Bool);
    o.fixed("version", r.Version);
    o.fixed("size", r.Size, std::string(" for a ") + variant + " board");
}

Bytes readDuKo(Object& o)
{
    o.checkKeys({"crc32", "crcValid", "version", "size", "mac1", "ramSizeGB"}, {"mac2", "mac3"},
                "DU-KO");
    KyxDuKoSpecificEeprom r;
    readDeviceHeader(o, r, "DU-KO");
    o.mac("mac1", r.MAC1);
    o.integer("ramSizeGB", r.RAMSizeGB);
    return EncodeKyxDuKoSpecific(r);
}

Bytes readWiZu(Object& o)
{
    o.checkKeys({"crc32", "crcValid", "version", "size", "mac1", "mac2", "mac3", "ramSizeGB"});
    KyxWiZuSpecificEeprom r;
    readDeviceHeader(o, r, "WI-ZU");
    o.mac("mac1", r.MAC1);
    o.mac("mac2", r.MAC2);
    o.mac("mac3", r.MAC3);
    o.integer("ramSizeGB", r.RAMSizeGB);
    return EncodeKyxWiZuSpecific(r);
}

// The line and column of the byte at offset, as editors count them: lines
// end at LF, and a column is a character (a byte that is not UTF-8 counts
// as one).
std::string positionOf(std::string_view text, std::size_t offset)
{
    const std::string_view before = text.substr(0, offset);
    const std::size_t lineStart = before.rfind('\n') + 1; // 0 on the first line
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    std::size_t column = 1;
    for (std::string_view rest = before.substr(lineStart); !rest.empty(); ++column)
        rest.remove_prefix(decodeRune(rest).width);
    return std::to_string(line) + ":" + std::to_string(column);
}

// "<name>:<line>:<column>: <message>", as compilers and editors show where
// a file went wrong.
Error syntaxError(std::string_view name, std::string_view text, std::size_t offset,
                  std::string_view message)
{
    return Error(std::string(name) + ":" + positionOf(text, offset) + ": " + std::string(message));
}

} // namespace

Result<Bytes> buildImage(std::string_view description, std::string_view name,
                         const ImageOptions& options)
{
    if (description.size() > kMaxDescriptionSize)
        return Error("longer than " + std::to_string(kMaxDescriptionSize) +
                     " bytes, too long for a board description")
            .wrap(name);
    // RFC 8259 lets a reader skip the byte-order mark some editors write.
    description = withoutByteOrderMark(description);
    const json::ValueReader reader = json::readFirstValue(description);
    if (reader.status() == json::ValueReader::Status::Failed)
        return syntaxError(name, description, reader.errorOffset(), reader.error().message());
    const std::string& value = reader.value();
    // A factory tool must not quietly take the first of two boards pasted
    // one after the other: only JSON white space may follow the value. The
    // value comes back with the white space before it, so its length is
    // where the rest of the input begins.
    if (const std::size_t after = description.find_first_not_of(" \t\r\n", value.size());
        after != std::string_view::npos)
        return syntaxError(name, description, after,
                           "invalid character " +
                               quoteByte(static_cast<unsigned char>(description[after])) +
                               " after top-level value");
    if (const Kind kind = json::kindOf(value); kind != Kind::Object)
        return Error(std::string("expected an object at the top level, got ") +
                     json::kindName(kind))
            .wrap(name);

    Context context;
    Object top(context, "", value);
    top.checkKeys({"common", "deviceSpecific"});

    ProductAgnosticEeprom common;
    Variant variant = Variant::Unknown;
    if (const auto text = top.get("common", Kind::Object)) {
        Object o(context, "common", *text);
        o.checkKeys({"crc32", "crcValid", "version", "size", "manufacturerInfo", "serialNumber",
                     "hwRevisionMajor", "hwRevisionMinor", "date", "mac0",
                     "productSpecificEepromOffset"});
        common = readCommon(o, variant, options);
    }
    Bytes device;
    if (const auto text = top.get("deviceSpecific", Kind::Object)) {
        Object o(context, "deviceSpecific", *text);
        device = variant == Variant::WiZu ? readWiZu(o) : readDuKo(o);
    }
    if (context.problem)
        return context.problem->wrap(name);

    const std::size_t offset = common.ProductSpecificEepromOffset;
    Bytes image(offset + device.size(), std::byte{0xFF});
    const Bytes first = EncodeProductAgnostic(common);
    std::copy(first.begin(), first.end(), image.begin());
    std::copy(device.begin(), device.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return image;
}

std::optional<std::size_t> parseChipSize(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit))
        return std::nullopt;
    std::size_t size = 0;
    for (char c : text)
        size = std::min(size * 10 + static_cast<std::size_t>(c - '0'), kMaxImageSize + 1);
    if (size == 0)
        return std::nullopt;
    return size;
}
