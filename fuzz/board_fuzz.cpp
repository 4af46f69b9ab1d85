// The two files idplate-macs reads, on arbitrary bytes: each input is read
// both as a published board document and as a mapping file.
//
// Document: parseBoardDocument gives a one-line error, or it accepted a
// document that nlohmann::json reads as exactly idplate's shape (members in
// order, each of its kind, MAC addresses as six lower-case hex pairs) with
// the same variant and addresses. Conversely, every input nlohmann::json
// reads as that shape is accepted. Where the two JSON readers differ on
// purpose (nlohmann::json refuses bytes that are not UTF-8, lone surrogate
// escapes and numbers beyond a double, skips a byte-order mark and stops at
// a NUL byte), an input is only held to the first rule. A key given twice, which
// nlohmann::json would fold into one member, is never idplate's shape.
//
// Mapping: parseInterfaces gives "<path>:<line>: <reason>" on one line for
// a line that exists, or lines whose interface names the kernel would take
// and no two of which name the same interface or give the same key.
#include "expect.h"
#include "macmap.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using fuzz_expect::check;

namespace {

using Json = nlohmann::ordered_json;

struct Shape {
    const char* key;
    Json::value_t kind; // number_unsigned stands for any number
};

const std::vector<Shape> kCommon = {
    {"crc32", Json::value_t::string},
    {"crcValid", Json::value_t::boolean},
    {"version", Json::value_t::number_unsigned},
    {"size", Json::value_t::number_unsigned},
    {"manufacturerInfo", Json::value_t::string},
    {"serialNumber", Json::value_t::string},
    {"hwRevisionMajor", Json::value_t::number_unsigned},
    {"hwRevisionMinor", Json::value_t::number_unsigned},
    {"date", Json::value_t::string},
    {"mac0", Json::value_t::string},
    {"productSpecificEepromOffset", Json::value_t::number_unsigned},
};
const std::vector<Shape> kDuKo = {
    {"crc32", Json::value_t::string},
    {"crcValid", Json::value_t::boolean},
    {"version", Json::value_t::number_unsigned},
    {"size", Json::value_t::number_unsigned},
    {"mac1", Json::value_t::string},
    {"ramSizeGB", Json::value_t::number_unsigned},
};
const std::vector<Shape> kWiZu = {
    {"crc32", Json::value_t::string},
    {"crcValid", Json::value_t::boolean},
    {"version", Json::value_t::number_unsigned},
    {"size", Json::value_t::number_unsigned},
    {"mac1", Json::value_t::string},
    {"mac2", Json::value_t::string},
    {"mac3", Json::value_t::string},
    {"ramSizeGB", Json::value_t::number_unsigned},
};

bool hasShape(const Json& object, const std::vector<Shape>& shape)
{
    if (!object.is_object() || object.size() != shape.size())
        return false;
    std::size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        const bool kindMatches = shape[i].kind == Json::value_t::number_unsigned
                                     ? it.value().is_number()
                                     : it.value().type() == shape[i].kind;
        if (it.key() != shape[i].key || !kindMatches)
            return false;
    }
    return true;
}

// Six "%02x" pairs joined by colons, or nothing.
std::optional<std::array<std::uint8_t, 6>> macOf(const std::string& text)
{
    std::array<std::uint8_t, 6> mac{};
    if (text.size() != 17)
        return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
        unsigned byte = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[3 * i + k];
            if (c >= '0' && c <= '9')
                byte = byte * 16 + static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                byte = byte * 16 + static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        if (i < 5 && text[3 * i + 2] != ':')
            return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(byte);
    }
    return mac;
}

// The board in a document nlohmann::json read, if it has idplate's shape.
std::optional<BoardMACs> boardOf(const Json& doc)
{
    if (!doc.is_object() || doc.size() != 2 || doc.begin().key() != "common" ||
        std::next(doc.begin()).key() != "deviceSpecific")
        return std::nullopt;
    const Json& common = doc.at("common");
    const Json& device = doc.at("deviceSpecific");
    BoardMACs board{.variant = "DU-KO", .macs = {}};
    if (!hasShape(common, kCommon))
        return std::nullopt;
    if (hasShape(device, kWiZu))
        board.variant = "WI-ZU";
    else if (!hasShape(device, kDuKo))
        return std::nullopt;
    const unsigned keys = board.variant == "WI-ZU" ? 4 : 2;
    for (unsigned key = 0; key < keys; ++key) {
        const std::string name = "mac" + std::to_string(key);
        board.macs[key] = macOf((key == 0 ? common : device).at(name).get<std::string>());
        if (!board.macs[key])
            return std::nullopt;
    }
    return board;
}

struct Expected {
    std::optional<BoardMACs> board; // when nlohmann::json reads idplate's shape
    bool readersDiffer = false;     // nlohmann::json's reading does not count
};

// What nlohmann::json makes of the input.
Expected expectedBoard(std::string_view data)
{
    Expected expected;
    // nlohmann::json skips a byte-order mark, and takes a NUL byte for the
    // end of its input (what follows it is never read).
    expected.readersDiffer =
        data.starts_with("\xEF\xBB\xBF") || data.find('\0') != std::string_view::npos;
    std::vector<std::set<std::string>> keys; // of each open object
    bool keyTwice = false;
    const Json::parser_callback_t noteKeys = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == Json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == Json::parse_event_t::key &&
                 !keys.back().insert(parsed.get<std::string>()).second)
            keyTwice = true;
        return true;
    };
    Json doc;
    try {
        doc = Json::parse(data, noteKeys);
    } catch (const Json::out_of_range&) {
        expected.readersDiffer = true;
        return expected;
    } catch (const Json::exception&) {
        expected.readersDiffer = expected.readersDiffer || !fuzz_expect::isValidUTF8(data) ||
                                 data.find("\\ud") != std::string_view::npos ||
                                 data.find("\\uD") != std::string_view::npos;
        return expected;
    }
    if (keyTwice)
        return expected;
    expected.board = boardOf(doc);
    return expected;
}

void checkDocument(std::string_view data)
{
    auto board = parseBoardDocument(data);
    const Expected expected = expectedBoard(data);
    if (!board) {
        const std::string& message = board.error().message();
        check(!message.empty() && message.find('\n') == std::string::npos,
              "document error is one line", message);
        check(!expected.board || expected.readersDiffer,
              "nlohmann::json reads a board document the reader refused", message);
        return;
    }
    if (!expected.board) {
        check(expected.readersDiffer,
              "the reader accepted a document nlohmann::json does not read as a board");
        return;
    }
    check(board.value().variant == expected.board->variant, "variant", board.value().variant);
    for (unsigned key = 0; key < 4; ++key)
        check(board.value().macs[key] == expected.board->macs[key], "MAC address",
              "mac" + std::to_string(key));
}

void checkMapping(std::string_view data)
{
    const std::string path = "/etc/idplate/interfaces";
    auto lines = parseInterfaces(data, path);
    std::size_t count = 0;
    for (char c : data)
        count += c == '\n';
    if (!data.empty() && data.back() != '\n')
        ++count;
    if (!lines) {
        const std::string& message = lines.error().message();
        check(message.find('\n') == std::string::npos, "mapping error is one line", message);
        check(message.rfind(path + ":", 0) == 0, "mapping error names the file", message);
        const std::size_t number = std::stoul(message.substr(path.size() + 1));
        check(number >= 1 && number <= count, "mapping error names a line of the file", message);
        return;
    }
    std::set<std::string> seen;
    std::set<unsigned> keys;
    int previous = 0;
    for (const InterfaceMAC& line : lines.value()) {
        const std::string& name = line.interface;
        check(line.line > previous && static_cast<std::size_t>(line.line) <= count, "line numbers");
        previous = line.line;
        check(line.key < 4, "key");
        check(!name.empty() && name.size() <= 15 && name != "." && name != "..", "name length",
              name);
        for (char c : name) {
            const auto b = static_cast<unsigned char>(c);
            check(c != '/' && c != ':' && c != '\0' && c != ' ' && !(b >= 9 && b <= 13) &&
                      b != 0xA0,
                  "name holds a byte the kernel refuses", name);
        }
        check(seen.insert(name).second, "interface named twice", name);
        check(keys.insert(line.key).second, "key given twice", name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    checkDocument(data);
    checkMapping(data);
    return 0;
}
