/*
 * Turns ledger records into text for export and display: CSV rows with matching headers, JSON
 * objects, the JSON document for one event and a plain listing of the pools. The CSV functions
 * build a row by passing each value in column order through one helper, which adds the separator,
 * the quoting and the guard against formulas. The JSON functions chain calls on a writer and take
 * its text at the end. No state is kept between calls, so a caller writes the header once and then
 * appends the lines.
 */
#include "ledger/listing.h"

#include "json_writer.h"

namespace {

constexpr unsigned kMacColumns = 4; // mac0 to mac3, the most a board has

// A spreadsheet takes a cell that starts with one of these for a formula
// and runs it: a serial pattern, a station name or a template path chosen
// as "=HYPERLINK(...)" would act on the machine of whoever opens the
// export. A leading apostrophe makes the cell text again.
bool startsFormula(std::string_view field)
{
    // The empty check has to come first: front() on an empty view is undefined.
    return !field.empty() &&
           std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

// Appends one cell to the row being built. The order of the calls is the order of the columns, so
// a call left out would shift every later cell to the left.
void appendCSVField(std::string& line, std::string_view field)
{
    // A separator is written only once the row holds text, so the first field of a row must not be
    // empty: the field after it would get no comma.
    if (!line.empty())
        line += ',';
    // The guard is chosen from the raw field and written inside the quotes, so that it is the
    // first character of the cell's content. For example =A1,"x" becomes "'=A1,""x""" in the row.
    const std::string_view guard = startsFormula(field) ? "'" : "";
    // Only a comma, a quote or a line break needs quoting. A leading tab gets the apostrophe but
    // no quotes, a leading carriage return gets both.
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

// A text member whose value may be unknown yet: null then.
void optionalMember(JSONWriter& out, std::string_view key, std::string_view value)
{
    if (value.empty())
        out.key(key).null();
    else
        out.member(key, value);
}

} // namespace

std::string boardsCSVHeader()
{
    // The names must stay in step with the calls in boardCSVLine: seven leading columns, four for
    // the MACs, then eight more. A column added here needs its cell at the same place there.
    return "serial,variant,state,station,allocated,updated,date,mac0,mac1,mac2,mac3,"
           "common_crc32,device_crc32,image_sha256,template,history,work_order,software,fields\n";
}

std::string boardCSVLine(const BoardEntry& board)
{
    std::string line;
    for (std::string_view field :
         {std::string_view(board.serial), std::string_view(board.variant),
          std::string_view(stateName(board.state)), std::string_view(board.station),
          std::string_view(board.allocated), std::string_view(board.updated),
          std::string_view(board.date)})
        appendCSVField(line, field);
    // All four columns are written whatever the board has, so the later cells stay under their
    // headers: a board with two addresses gets two filled cells and two empty ones.
    for (unsigned i = 0; i < kMacColumns; ++i)
        appendCSVField(line, i < board.macs.size() ? macText(board.macs[i]) : "");
    appendCSVField(line, board.commonCRC);
    appendCSVField(line, board.deviceCRC);
    appendCSVField(line, board.sha256);
    appendCSVField(line, board.templateName);
    std::string history;
    // The whole history goes into one cell, its events joined by "; " in the order the entry holds
    // them. The joined text is quoted and guarded once, as a single field.
    for (const BoardEvent& event : board.history) {
        if (!history.empty())
            history += "; ";
        history += eventText(event);
    }
    appendCSVField(line, history);
    appendCSVField(line, board.workOrder);
    appendCSVField(line, board.software);
    // Pairs of name and value share one cell, as in "a=1; b=2". A board without fields gets an
    // empty cell.
    std::string fields;
    for (const BoardField& field : board.fields)
        fields += (fields.empty() ? "" : "; ") + field.name + "=" + field.value;
    appendCSVField(line, fields);
    line += '\n';
    return line;
}

std::string boardJSONLine(const BoardEntry& board)
{
    // The object is followed by one newline, so that the output of several boards holds one object
    // after another.
    JSONWriter out;
    out.beginObject()
        .member("serial", board.serial)
        .member("variant", board.variant)
        .member("state", stateName(board.state))
        .member("station", board.station)
        .member("allocated", board.allocated)
        .member("updated", board.updated)
        .member("date", board.date);
    out.key("macs").beginArray();
    for (const MacNumber mac : board.macs)
        out.string(macText(mac));
    out.endArray();
    optionalMember(out, "commonCrc32", board.commonCRC);
    optionalMember(out, "deviceCrc32", board.deviceCRC);
    optionalMember(out, "imageSha256", board.sha256);
    out.member("template", board.templateName);
    // An event's detail stays a text member even when empty, unlike the optional members below,
    // which turn into null.
    out.key("history").beginArray();
    for (const BoardEvent& event : board.history)
        out.beginObject()
            .member("time", event.time)
            .member("station", event.station)
            .member("event", eventName(event.kind))
            .member("detail", event.detail)
            .endObject();
    out.endArray();
    optionalMember(out, "workOrder", board.workOrder);
    optionalMember(out, "software", board.software);
    out.key("fields").beginObject();
    for (const BoardField& field : board.fields)
        out.member(field.name, field.value);
    out.endObject().endObject();
    return out.take() + "\n";
}

std::string outboxCSVHeader()
{
    return "event_id,serial,event,state,tries,last_error,next_try,rejected_status,"
           "rejected_answer\n";
}

std::string outboxCSVLine(const OutboxRow& row)
{
    // The status and answer mean something only for a rejected row. Otherwise both cells are left
    // empty, so a status of 0 is not shown as if a receiver had given it.
    const bool rejected = row.state == OutboxState::Rejected;
    std::string line;
    for (std::string_view field :
         {std::string_view(row.id), std::string_view(row.serial),
          std::string_view(eventName(row.kind)), std::string_view(outboxStateName(row.state))})
        appendCSVField(line, field);
    appendCSVField(line, std::to_string(row.tries));
    appendCSVField(line, row.lastError);
    appendCSVField(line, row.nextTry);
    appendCSVField(line, rejected ? std::to_string(row.rejectedStatus) : "");
    appendCSVField(line, rejected ? row.rejectedAnswer : "");
    line += '\n';
    return line;
}

std::string outboxJSONLine(const OutboxRow& row)
{
    JSONWriter out;
    out.beginObject()
        .member("eventId", row.id)
        .member("serial", row.serial)
        .member("event", eventName(row.kind))
        .member("state", outboxStateName(row.state))
        .member("tries", row.tries);
    optionalMember(out, "lastError", row.lastError);
    optionalMember(out, "nextTry", row.nextTry);
    // Both keys are present in either case, null unless the row is rejected, so a reader can rely
    // on the same set of members for every row.
    if (row.state == OutboxState::Rejected)
        out.member("rejectedStatus", row.rejectedStatus)
            .member("rejectedAnswer", row.rejectedAnswer);
    else
        out.key("rejectedStatus").null().key("rejectedAnswer").null();
    out.endObject();
    return out.take() + "\n";
}

std::string eventDocument(const OutboxFacts& event)
{
    // The board gives the serial number, variant, addresses, template name, work order and fields.
    // The image checksum and the software come from the event's own facts instead, not from
    // board.sha256 and board.software as in boardJSONLine.
    const BoardEntry& board = event.board;
    JSONWriter out;
    out.beginObject()
        .member("eventId", event.id)
        .member("event", eventName(event.event.kind))
        .member("time", event.event.time)
        .member("station", event.event.station)
        .member("message", event.event.detail)
        .member("serial", board.serial)
        .member("variant", board.variant);
    out.key("macs").beginArray();
    for (const MacNumber mac : board.macs)
        out.string(macText(mac));
    out.endArray();
    out.member("template", board.templateName).member("templateSha256", event.templateSHA256);
    optionalMember(out, "imageSha256", event.imageSHA256);
    optionalMember(out, "workOrder", board.workOrder);
    out.key("fields").beginObject();
    for (const BoardField& field : board.fields)
        out.member(field.name, field.value);
    out.endObject();
    out.member("software", event.software).endObject();
    // Returned without the newline that the line functions add, as it is a document by itself.
    return out.take();
}

std::string poolsText(const LedgerSummary& summary)
{
    const SerialPattern& pattern = summary.pattern;
    // The next counter may equal the maximum and still be given. With a maximum of 999, 999 shows
    // its serial number and 1000 shows "none", and serial() is not asked for a counter beyond the
    // pattern. freeFrom is called in both cases, so it has to accept a counter past the maximum.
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
