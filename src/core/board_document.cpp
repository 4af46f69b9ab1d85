#include "board_document.h"

#include "eeprom.h"
#include "json_reader.h"
#include "text.h"

#include <span>
#include <vector>

namespace {

// The document's shape: every object's members in idplate's order.
struct MemberShape {
    std::string_view key;
    json::Kind kind;
};

using json::Kind;

// clang-format off
constexpr MemberShape kDocument[] = {
    {"common", Kind::Object}, {"deviceSpecific", Kind::Object},
};
constexpr MemberShape kCommon[] = {
    {"crc32", Kind::String}, {"crcValid", Kind::Bool}, {"version", Kind::Number},
    {"size", Kind::Number}, {"manufacturerInfo", Kind::String}, {"serialNumber", Kind::String},
    {"hwRevisionMajor", Kind::Number}, {"hwRevisionMinor", Kind::Number}, {"date", Kind::String},
    {"mac0", Kind::String}, {"productSpecificEepromOffset", Kind::Number},
};
constexpr MemberShape kDuKo[] = {
    {"crc32", Kind::String}, {"crcValid", Kind::Bool}, {"version", Kind::Number},
    {"size", Kind::Number}, {"mac1", Kind::String}, {"ramSizeGB", Kind::Number},
};
constexpr MemberShape kWiZu[] = {
    {"crc32", Kind::String}, {"crcValid", Kind::Bool}, {"version", Kind::Number},
    {"size", Kind::Number}, {"mac1", Kind::String}, {"mac2", Kind::String},
    {"mac3", Kind::String}, {"ramSizeGB", Kind::Number},
};
// clang-format on

std::string aKind(Kind kind)
{
    const std::string name = json::kindName(kind);
    if (kind == Kind::Null)
        return name;
    return (kind == Kind::Object || kind == Kind::Array ? "an " : "a ") + name;
}

// The members of value, which must hold exactly the members of shape in
// that order, each of its kind. path says where value is in the document,
// as a JSON client's filter would (".common"; empty for the top level).
Result<std::vector<json::Member>> shapedMembers(std::string_view value, std::string_view path,
                                                std::span<const MemberShape> shape)
{
    const std::string where = path.empty() ? "the document" : std::string(path);
    if (const Kind kind = json::kindOf(value); kind != Kind::Object)
        return Error(where + " is " + aKind(kind) + ", not an object");
    std::vector<json::Member> members = json::membersOf(value);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i == members.size())
            return Error(where + " lacks " + quote(shape[i].key));
        if (members[i].key != shape[i].key)
            return Error(where + " has " + quote(members[i].key) + " where " + quote(shape[i].key) +
                         " belongs");
        if (const Kind kind = json::kindOf(members[i].value); kind != shape[i].kind)
            return Error(std::string(path) + "." + members[i].key + " is " + aKind(kind) +
                         ", not " + aKind(shape[i].kind));
    }
    if (members.size() > shape.size())
        return Error(where + " has an extra member " + quote(members[shape.size()].key));
    return members;
}

// "aa:bb:cc:dd:ee:ff" in lower case, as idplate writes it.
Result<std::array<std::uint8_t, 6>> parseMAC(const json::Member& member, std::string_view path)
{
    const std::string text = json::textOf(member.value);
    // idplate writes lower case only: anything else is not its document.
    const auto mac = parseMACText(text);
    if (!mac || fmtMAC(*mac) != text)
        return Error(std::string(path) + "." + member.key + " is " + quote(text) +
                     ", not a MAC address");
    return *mac;
}

// Stores the MAC member key of members into the board.
std::optional<Error> storeMAC(BoardMACs& board, unsigned key, std::span<const json::Member> members,
                              std::string_view path)
{
    const std::string wanted = macKeyName(key);
    for (const json::Member& member : members) {
        if (member.key != wanted)
            continue;
        auto mac = parseMAC(member, path);
        if (!mac)
            return mac.error();
        board.macs[key] = mac.value();
    }
    return std::nullopt;
}

} // namespace

std::string macKeyName(unsigned key)
{
    return "mac" + std::to_string(key);
}

Result<BoardMACs> parseBoardDocument(std::string_view document)
{
    auto value = json::firstValue(document);
    if (!value)
        return value.error();
    // The value is a prefix of the document; idplate ends it with a line feed.
    const std::string_view rest = document.substr(value.value().size());
    if (const std::size_t extra = rest.find_first_not_of(" \t\r\n"); extra != rest.npos)
        return Error("invalid character " + quoteByte(static_cast<unsigned char>(rest[extra])) +
                     " after top-level value");

    auto top = shapedMembers(value.value(), "", kDocument);
    if (!top)
        return top.error();
    auto common = shapedMembers(top.value()[0].value, ".common", kCommon);
    if (!common)
        return common.error();

    // A WI-ZU record is the one with more than one MAC address.
    const std::string_view device = top.value()[1].value;
    BoardMACs board{.variant = "DU-KO", .macs = {}};
    std::span<const MemberShape> deviceShape = kDuKo;
    for (const json::Member& member : json::membersOf(device))
        if (member.key == "mac2") {
            board.variant = "WI-ZU";
            deviceShape = kWiZu;
        }
    auto members = shapedMembers(device, ".deviceSpecific", deviceShape);
    if (!members)
        return members.error();

    if (auto err = storeMAC(board, 0, common.value(), ".common"))
        return *err;
    for (unsigned key = 1; key < kMACKeys; ++key)
        if (auto err = storeMAC(board, key, members.value(), ".deviceSpecific"))
            return *err;
    return board;
}
