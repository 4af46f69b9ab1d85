#include "ledger/listing.h"

#include "output.h"

namespace {

constexpr unsigned kMacColumns = 4; // mac0 to mac3, the most a board has

// A spreadsheet takes a cell that starts with one of these for a formula
// and runs it: a serial pattern, a station name or a template path chosen
// as "=HYPERLINK(...)" would act on the machine of whoever opens the
// export. A leading apostrophe makes the cell text again.
bool startsFormula(std::string_view field)
{
    return !field.empty() &&
           std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

void appendCSVField(std::string& line, std::string_view field)
{
    if (!line.empty())
        line += ',';
    const std::string_view guard = startsFormula(field) ? "'" : "";
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        line += guard;
        line += field;
        return;
    }
    line += '"';
    line += guard;
    for (char c : field) {
        if (c == '"')
            line += '"';
        line += c;
    }
    line += '"';
}

// "2024-05-17T10:11:12Z station event", and ": detail" when there is one.
std::string eventText(const BoardEvent& event)
{
    std::string text = event.time + " " + event.station + " " + eventName(event.kind);
    if (!event.detail.empty())
        text += ": " + event.detail;
    return text;
}

void appendJSONMember(std::string& out, std::string_view key, std::string_view value)
{
    if (out.back() != '{')
        out += ',';
    appendJSONString(out, key);
    out += ':';
    appendJSONString(out, value);
}

// A text member whose value may be unknown yet: null then.
void appendJSONOptional(std::string& out, std::string_view key, std::string_view value)
{
    if (!value.empty()) {
        appendJSONMember(out, key, value);
        return;
    }
    out += ',';
    appendJSONString(out, key);
    out += ":null";
}

} // namespace

std::string boardsCSVHeader()
{
    return "serial,variant,state,station,allocated,updated,date,mac0,mac1,mac2,mac3,"
           "common_crc32,device_crc32,image_sha256,template,history\n";
}

std::string boardCSV(const BoardEntry& board)
{
    std::string line;
    for (std::string_view field :
         {std::string_view(board.serial), std::string_view(board.variant),
          std::string_view(stateName(board.state)), std::string_view(board.station),
          std::string_view(board.allocated), std::string_view(board.updated),
          std::string_view(board.date)})
        appendCSVField(line, field);
    for (unsigned i = 0; i < kMacColumns; ++i)
        appendCSVField(line, i < board.macs.size() ? macText(board.macs[i]) : "");
    appendCSVField(line, board.commonCRC);
    appendCSVField(line, board.deviceCRC);
    appendCSVField(line, board.sha256);
    appendCSVField(line, board.templateName);
    std::string history;
    for (const BoardEvent& event : board.history) {
        if (!history.empty())
            history += "; ";
        history += eventText(event);
    }
    appendCSVField(line, history);
    line += '\n';
    return line;
}

std::string boardJSON(const BoardEntry& board)
{
    std::string out = "{";
    appendJSONMember(out, "serial", board.serial);
    appendJSONMember(out, "variant", board.variant);
    appendJSONMember(out, "state", stateName(board.state));
    appendJSONMember(out, "station", board.station);
    appendJSONMember(out, "allocated", board.allocated);
    appendJSONMember(out, "updated", board.updated);
    appendJSONMember(out, "date", board.date);
    out += ",\"macs\":[";
    for (std::size_t i = 0; i < board.macs.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJSONString(out, macText(board.macs[i]));
    }
    out += ']';
    appendJSONOptional(out, "commonCrc32", board.commonCRC);
    appendJSONOptional(out, "deviceCrc32", board.deviceCRC);
    appendJSONOptional(out, "imageSha256", board.sha256);
    appendJSONMember(out, "template", board.templateName);
    out += ",\"history\":[";
    for (std::size_t i = 0; i < board.history.size(); ++i) {
        const BoardEvent& event = board.history[i];
        out += i > 0 ? ",{" : "{";
        appendJSONMember(out, "time", event.time);
        appendJSONMember(out, "station", event.station);
        appendJSONMember(out, "event", eventName(event.kind));
        appendJSONMember(out, "detail", event.detail);
        out += '}';
    }
    out += "]}\n";
    return out;
}

std::string poolsText(const LedgerSummary& summary)
{
    const SerialPattern& pattern = summary.pattern;
    const bool exhausted = summary.nextCounter > pattern.maxCounter();
    std::string text = "serial " + pattern.text() + " next " +
                       (exhausted ? "none" : pattern.serial(summary.nextCounter)) + " free " +
                       std::to_string(pattern.freeFrom(summary.nextCounter)) + "\n";
    for (const Pool& pool : summary.pools)
        text += "pool " + rangeText(pool.range) + " size " + std::to_string(pool.range.size()) +
                " used " + std::to_string(pool.used()) + " free " + std::to_string(pool.free()) +
                "\n";
    return text;
}
