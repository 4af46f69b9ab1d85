#include "exposition.h"

#include "eeprom.h"
#include "json_reader.h"
#include "board_document.h"
#include "text.h"

namespace {

// The text of member key of an object that readIdentity's reader has
// already checked to have it.
std::string_view memberValue(std::string_view object, std::string_view key)
{
    for (const json::Member& member : json::membersOf(object))
        if (member.key == key)
            return member.value;
    return {};
}

} // namespace

Result<BoardIdentity> readIdentity(std::string_view document)
{
    // The strict reading first: after it, every member is there and of its
    // kind.
    auto board = parseBoardDocument(document);
    if (!board)
        return board.error();
    auto value = json::firstValue(document);
    if (!value)
        return value.error();
    const std::string_view common = memberValue(value.value(), "common");

    BoardIdentity identity;
    identity.serial = json::textOf(memberValue(common, "serialNumber"));
    identity.variant = std::string(board.value().variant);
    identity.hwRevision = std::string(memberValue(common, "hwRevisionMajor")) + "." +
                          std::string(memberValue(common, "hwRevisionMinor"));
    identity.manufactureDate = json::textOf(memberValue(common, "date"));
    for (unsigned key = 0; key < board.value().macs.size(); ++key)
        if (const auto& mac = board.value().macs[key])
            identity.macs.emplace_back(macKeyName(key), fmtMAC(*mac));
    return identity;
}

std::string metricsText(int status, const std::optional<BoardIdentity>& board)
{
    std::string text;
    if (board) {
        text +=
            "# HELP idplate_board_info The board's identity, from its identification EEPROM.\n"
            "# TYPE idplate_board_info gauge\n"
            "idplate_board_info{serial=" +
            metricLabelValue(board->serial) + ",variant=" + metricLabelValue(board->variant) +
            ",hw_revision=" + metricLabelValue(board->hwRevision) +
            ",manufacture_date=" + metricLabelValue(board->manufactureDate);
        for (const auto& [key, mac] : board->macs)
            text += "," + key + "=" + metricLabelValue(mac);
        text += "} 1\n";
    }
    text +=
        "# HELP idplate_read_success Whether the last read of the identification EEPROM "
        "succeeded.\n"
        "# TYPE idplate_read_success gauge\n"
        "idplate_read_success ";
    text += status == 0 ? "1\n" : "0\n";
    return text;
}
