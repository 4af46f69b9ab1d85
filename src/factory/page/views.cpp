/*
 * Turns copies of the station's and the ledger's state into text: a JSON document for the page's
 * script and a finished HTML page for the floor. A finished board is first flattened into strings,
 * with its advice chosen by the reason it came out as it did, and the JSON step then writes those
 * strings. Both outputs take their warnings and delivery lines from the same helpers, so they
 * agree on when something is worth saying. Nothing here keeps state between calls or reads the
 * ledger: a result depends on the arguments and, for times, the local time zone.
 */
#include "page/views.h"

#include "clock.h"
#include "eeprom.h"
#include "json_writer.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace {

// By BoardResult.
constexpr std::array<const char*, kBoardResults> kPhases = {"pass", "fail", "refused"};

// The control characters a page shows as U+FFFD: all but the tab and the
// line feed, which HTML takes for blanks.
bool isControlButTabOrLineFeed(char32_t rune)
{
    return isControl(rune) && rune != '\t' && rune != '\n';
}

// What the operator does next, in the words of the fixture in front of
// them, by why the board came out as it did; the station's own message
// says more.
std::string operatorAdvice(const FinishedBoard& board)
{
    const BoardOutcome& outcome = board.outcome;
    // Only a board asked for with the button can be repeated with it; for a board from the input,
    // the advice avoids naming a button.
    const std::string again =
        board.source == BoardSource::Button ? "press Program again" : "program it again";
    // The switch has no default, so a compiler that checks enum switches can point out a reason
    // added without advice. The reasons that break share the general text after the switch, which
    // promises that no serial number was spent: a reason that spends one needs its own case.
    switch (outcome.reason) {
    case BoardReason::Programmed: return "Take the board out and put the next one in.";
    case BoardReason::LabelNotWritten:
        return "The board is programmed, but its label file was not written: "
               "idplate-factory label -serial " +
               outcome.serial + " writes it again.";
    case BoardReason::LedgerFailed:
        return "Nothing was written: the ledger failed. Try again; if it fails again, call "
               "the line's engineer.";
    case BoardReason::ImageNotBuilt:
    case BoardReason::WriteFailed:
    case BoardReason::ReadBackFailed:
    case BoardReason::NotRecorded:
        // The serial number is named because it is used up although the board failed; the next try
        // gets another one, so the operator must not expect the same number again.
        return "The chip did not take the board's identity. Check that the board sits in the "
               "fixture, then " +
               again + ": it gets a new serial number, and " + outcome.serial +
               " stays recorded as failed.";
    case BoardReason::PoolsExhausted:
    case BoardReason::SerialsExhausted:
        return "The ledger has run out, nothing was written. Call the line's engineer: the "
               "ledger needs a new pool (idplate-factory add-pool).";
    case BoardReason::TargetHoldsKnownBoard:
    case BoardReason::TargetHoldsVoidBoard:
    case BoardReason::TargetHoldsUnknownBoard:
    case BoardReason::TargetHoldsOtherBoard:
        return "This board has its identity already, nothing was written. Take it out and put "
               "the next one in; to write it again, rework it.";
    case BoardReason::LedgerGone:
    case BoardReason::TargetInUse:
    case BoardReason::TargetUnusable:
    case BoardReason::ImageTooLarge:
    case BoardReason::NotReworkable:
    case BoardReason::LineRefused: break;
    }
    return "Nothing was written and no serial number was spent. Check the board in the "
           "fixture, then " +
           again + ".";
}

// Writes one complete JSON object, so the caller must have placed the writer where a value may
// stand: after a key, or inside an array.
void writeBoardView(JSONWriter& out, const BoardView& board)
{
    out.beginObject().member("phase", board.phase);
    // These keys are written even when their text is empty, so the script finds them on every
    // board. The first entry spells out std::pair because the list's type is deduced from it; the
    // pointers avoid copying the strings.
    for (const auto& [key, value] : {std::pair{"source", &board.source},
                                     {"target", &board.target},
                                     {"time", &board.time},
                                     {"serial", &board.serial},
                                     {"variant", &board.variant},
                                     {"product", &board.product},
                                     {"date", &board.date},
                                     {"message", &board.message},
                                     {"advice", &board.advice},
                                     {"label", &board.label},
                                     {"labelError", &board.labelError}})
        out.member(key, *value);
    for (const auto& [key, value] : {std::pair{"print", &board.print}, {"reprint", &board.reprint}})
        if (!value->empty())
            out.member(key, *value);
    if (!board.workOrder.empty())
        out.member("workOrder", board.workOrder);
    // The fields go into an object of their own, so a field named like one of the board's keys,
    // such as "serial", cannot collide with it.
    if (!board.fields.empty()) {
        out.key("fields").beginObject();
        for (const BoardField& field : board.fields)
            out.member(field.name, field.value);
        out.endObject();
    }
    out.key("macs").strings(board.macs).endObject();
}

// Adds up what is free over the pools; a ledger without pools gives 0, which counts as running out
// for any warning limit above 0.
std::uint64_t freeMacs(const LedgerSummary& summary)
{
    std::uint64_t free = 0;
    for (const Pool& pool : summary.pools)
        free += pool.free();
    return free;
}

std::string cell(std::string_view text)
{
    return "<td>" + htmlText(text) + "</td>";
}

// Digits need no escaping, so the number goes in directly; the class lets the style sheet treat
// number columns differently from text.
std::string cell(std::uint64_t number)
{
    return "<td class=\"number\">" + std::to_string(number) + "</td>";
}

// An event waits a few seconds while its first tries are repeated; one
// that has waited longer than this is held up, and the page says what the
// last try met.
constexpr std::chrono::seconds kMesErrorAfter{60};

} // namespace

// Works in one pass, rune by rune, so an ampersand it has just written is not escaped again: "a<b"
// becomes "a&lt;b". The loop ends only because each decoded rune takes at least one byte off the
// rest.
std::string htmlText(std::string_view text)
{
    std::string out;
    // Reserves for the common case in which nothing is escaped; references make the result longer,
    // and the string then grows by itself.
    out.reserve(text.size());
    for (std::string_view rest = text; !rest.empty();) {
        const DecodedRune r = decodeRune(rest);
        rest.remove_prefix(r.width);
        switch (r.rune) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: appendRune(out, isControlButTabOrLineFeed(r.rune) ? kReplacementChar : r.rune);
        }
    }
    return out;
}

BoardView boardView(const FinishedBoard& board)
{
    const BoardOutcome& outcome = board.outcome;
    BoardView view;
    // The result's number is the index, so the words must stand in the order of BoardResult. If
    // kBoardResults grew without a new word, the last entry would be a null pointer, which must
    // not be assigned to a string.
    view.phase = kPhases[static_cast<std::size_t>(outcome.result)];
    view.source = board.source == BoardSource::Button ? "button" : "input";
    view.target = board.target;
    view.time = localTimeText(board.time, false);
    // A refused board shows no identity even if its outcome carries a serial number: these fields
    // stay empty, and the message and advice below tell the operator what happened.
    if (outcome.result != BoardResult::Refused && !outcome.serial.empty()) {
        view.serial = outcome.serial;
        view.variant = outcome.variant;
        view.macs = outcome.macs;
        view.workOrder = outcome.workOrder;
        view.fields = outcome.fields;
        // The station's date comes first as the fallback; when the outcome has the board's common
        // data, the date in it replaces this one.
        view.date = board.date;
        if (outcome.common) {
            view.product = cutString(outcome.common->ManufacturerInfo);
            view.date = fmtDate(outcome.common->Date);
        }
    }
    if (outcome.error)
        view.message = outcome.error->message();
    if (outcome.print)
        view.print = labelPrintText(*outcome.print);
    view.advice = operatorAdvice(board);
    return view;
}

// The comparison is strict: with a limit of 1000, 999 free gives a warning and 1000 gives none. A
// limit of 0 turns both warnings off, as an unsigned count cannot fall under it.
std::vector<std::string> ledgerWarnings(const LedgerSummary& summary, std::uint64_t warnFree)
{
    std::vector<std::string> warnings;
    const std::uint64_t macs = freeMacs(summary);
    if (macs < warnFree)
        warnings.push_back("Only " + std::to_string(macs) +
                           " MAC addresses are left in the ledger's pools: the line's engineer "
                           "must add a pool (idplate-factory add-pool) before they run out.");
    const std::uint64_t serials = summary.pattern.freeFrom(summary.nextCounter);
    if (serials < warnFree)
        warnings.push_back("Only " + std::to_string(serials) + " serial numbers of " +
                           summary.pattern.text() +
                           " are left: the line's engineer must plan the next ledger before "
                           "they run out.");
    return warnings;
}

std::string shortAge(std::chrono::seconds age)
{
    // A negative age, as when two clocks disagree, counts as 0. The divisions below drop the
    // remainder: 200 s gives "3 min", 86399 s gives "23 h" and 90000 s gives "1 day".
    const auto seconds = std::max<std::int64_t>(0, age.count());
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min";
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + " h";
    const std::int64_t days = seconds / 86400;
    return std::to_string(days) + (days == 1 ? " day" : " days");
}

MesLines mesLines(const OutboxSummary& outbox)
{
    MesLines lines;
    // A ledger whose outbox no sender ever took from, tried or had
    // refused is a floor without an MES: its events wait there for one,
    // which is nothing an operator must act on.
    const bool senderSeen = outbox.delivered > 0 || outbox.failedTries > 0 || outbox.rejected > 0;
    if (outbox.pending == 0 || !senderSeen)
        return lines;
    lines.waiting = "MES: " + std::to_string(outbox.pending) + " waiting";
    // Without the age of the oldest event there is no telling whether it is held up, so the count
    // stands alone and no error is shown.
    if (!outbox.oldestPendingAge)
        return lines;
    lines.waiting += ", oldest " + shortAge(*outbox.oldestPendingAge);
    // An age of exactly 60 s still shows no error; from 61 s on it appears, provided that a failed
    // try left a text.
    if (*outbox.oldestPendingAge > kMesErrorAfter && !outbox.lastError.empty())
        lines.lastError =
            "Last error at " + localTimeOfUTC(outbox.lastErrorTime) + ": " + outbox.lastError;
    return lines;
}

// The writer's calls must stay balanced and in this order, since each begin opens a level that a
// later end closes.
std::string stateJSON(const PageView& view)
{
    JSONWriter out;
    out.beginObject()
        .member("station", view.station)
        .member("ledger", view.ledger)
        .member("button", view.buttonTarget)
        .key("busy")
        .boolean(view.busy);
    if (view.reprint)
        out.key("reprint").boolean(true);
    out.key("board");
    writeBoardView(out, view.board);
    out.key("recent").beginArray();
    for (const BoardView& board : view.recent)
        writeBoardView(out, board);
    out.endArray().key("counts").beginObject();
    // The same index picks the name and both counts, so each result gives two keys: its name, and
    // its name with "LastHour" appended.
    for (std::size_t i = 0; i < kBoardResults; ++i) {
        const std::string outcome = resultName(static_cast<BoardResult>(i));
        out.member(outcome, view.counts.sinceStart[i])
            .member(outcome + "LastHour", view.counts.lastHour[i]);
    }
    out.endObject().key("ledgerState").beginObject();
    const LedgerView& ledger = view.ledgerView;
    // The error and the summary are written independently, so a view that holds both shows the
    // earlier numbers beside the reason why the last read failed.
    out.member("error", ledger.error).member("readAt", ledger.readAt);
    // Declared out here because the warnings belong to the top level, after the ledger's object is
    // closed; without a summary the array is empty.
    std::vector<std::string> warnings;
    if (ledger.summary) {
        const LedgerSummary& summary = *ledger.summary;
        // The counter may stand one past the last serial number once all are used. With a maximum
        // of 999, 999 can still be given out, while 1000 is exhausted, and the pattern is then not
        // asked for a serial number it cannot form.
        const bool exhausted = summary.nextCounter > summary.pattern.maxCounter();
        out.key("serial")
            .beginObject()
            .member("pattern", summary.pattern.text())
            .member("next", exhausted ? "" : summary.pattern.serial(summary.nextCounter))
            .member("free", summary.pattern.freeFrom(summary.nextCounter))
            .endObject();
        out.key("pools").beginArray();
        for (const Pool& pool : summary.pools)
            out.beginObject()
                .member("range", rangeText(pool.range))
                .member("size", pool.range.size())
                .member("free", pool.free())
                .endObject();
        out.endArray();
        warnings = ledgerWarnings(summary, view.warnFree);
    }
    if (ledger.outbox) {
        const MesLines mes = mesLines(*ledger.outbox);
        if (!mes.waiting.empty())
            out.key("mes")
                .beginObject()
                .member("waiting", mes.waiting)
                .member("lastError", mes.lastError)
                .endObject();
    }
    out.endObject().key("warnings").strings(warnings).endObject();
    return out.take();
}

std::string floorHTML(const PageView& view)
{
    const LedgerView& ledger = view.ledgerView;
    // The page is built by appending; text from the ledger or the options passes through htmlText
    // or cell, and only literals and numbers go in as they are. A new value must take the same
    // way.
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>The floor: ledger " +
        htmlText(view.ledger) +
        "</title>\n<link rel=\"stylesheet\" href=\"/station.css\">\n</head>\n"
        "<body class=\"floor\">\n<header>\n<h1>The floor</h1>\n<p>Ledger <b>" +
        htmlText(view.ledger) + "</b>" +
        (ledger.readAt.empty() ? "" : ", read at " + htmlText(ledger.readAt)) +
        "</p>\n<nav><a href=\"/\">Station " + htmlText(view.station) +
        "</a> <a href=\"/metrics\">Metrics</a></nav>\n</header>\n";
    if (!ledger.error.empty())
        html += "<p class=\"banner error\">The ledger cannot be read: " + htmlText(ledger.error) +
                "</p>\n";
    if (ledger.summary)
        for (const std::string& warning : ledgerWarnings(*ledger.summary, view.warnFree))
            html += "<p class=\"banner warn\">" + htmlText(warning) + "</p>\n";

    html += "<section>\n<h2>Stations today</h2>\n";
    if (ledger.stations.empty()) {
        html += "<p>No station has programmed a board today.</p>\n";
    } else {
        html +=
            "<table id=\"stations\">\n<thead><tr><th>Station</th><th>Programmed, last "
            "hour</th><th>Failed, last hour</th><th>Programmed today</th><th>Failed "
            "today</th><th>Last board</th></tr></thead>\n<tbody>\n";
        for (const StationActivity& station : ledger.stations)
            html += "<tr>" + cell(station.station) + cell(station.programmedLastHour) +
                    cell(station.failedLastHour) + cell(station.programmedToday) +
                    cell(station.failedToday) + cell(localTimeOfUTC(station.lastBoard)) + "</tr>\n";
        html += "</tbody>\n</table>\n";
    }
    html += "</section>\n";
    // Without an outbox, empty lines stand in, so the section below is left out by the same test
    // as when nothing waits.
    const MesLines mes = ledger.outbox ? mesLines(*ledger.outbox) : MesLines{};
    if (!mes.waiting.empty()) {
        html += "<section>\n<h2>Deliveries to the MES</h2>\n<p id=\"mes\">" +
                htmlText(mes.waiting) + "</p>\n";
        if (!mes.lastError.empty())
            html += "<p id=\"mes-error\" class=\"mes-error\">" + htmlText(mes.lastError) + "</p>\n";
        html += "</section>\n";
    }
    if (ledger.summary) {
        const LedgerSummary& summary = *ledger.summary;
        const bool exhausted = summary.nextCounter > summary.pattern.maxCounter();
        html +=
            "<section>\n<h2>Serial numbers</h2>\n<table id=\"serial\">\n<thead><tr><th>"
            "Pattern</th><th>Next</th><th>Free</th></tr></thead>\n<tbody><tr>" +
            cell(summary.pattern.text()) +
            cell(exhausted ? "none" : summary.pattern.serial(summary.nextCounter)) +
            cell(summary.pattern.freeFrom(summary.nextCounter)) +
            "</tr></tbody>\n</table>\n</section>\n<section>\n<h2>MAC pools</h2>\n<table "
            "id=\"pools\">\n<thead><tr><th>Pool</th><th>Size</th><th>Used</th><th>Free</th>"
            "</tr></thead>\n<tbody>\n";
        for (const Pool& pool : summary.pools)
            html += "<tr>" + cell(rangeText(pool.range)) + cell(pool.range.size()) +
                    cell(pool.used()) + cell(pool.free()) + "</tr>\n";
        html += "</tbody>\n</table>\n</section>\n";
    }
    return html + "</body>\n</html>\n";
}

std::string localTimeText(std::chrono::system_clock::time_point time, bool withDate)
{
    return timeText(std::chrono::system_clock::to_time_t(time),
                    withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", TimeZone::Local);
}

std::string localTimeOfUTC(std::string_view utc)
{
    std::tm parts{};
    int end = 0;
    // sscanf needs a terminated string, which a string_view does not promise; hence the copy.
    const std::string text(utc);
    // %n is not counted in the 6 conversions, and it stores the length read only if the "Z"
    // matched. "2024-05-17T10:11:12" converts all six but leaves end at 0, and a trailing
    // character makes end 20 against a size of 21: both come back unchanged, as does an empty
    // text.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &end) != 6 ||
        static_cast<std::size_t>(end) != text.size())
        return text;
    // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm takes the parts as UTC; mktime would take them as local time and shift the result by
    // the zone's offset.
    return timeText(::timegm(&parts), "%Y-%m-%d %H:%M:%S", TimeZone::Local);
}

EventWindow activityWindow(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm day{};
    localtime_r(&seconds, &day);
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    // On a day when the clocks change, midnight may have another offset than now. With -1, mktime
    // works it out for midnight itself; keeping the flag of now could put the start of the day an
    // hour off.
    day.tm_isdst = -1;
    // At 14:30 in a zone two hours ahead of UTC, this gives 11:30 UTC and 22:00 UTC of the day
    // before. Shortly after midnight the hour reaches back into yesterday, so the first time may
    // be earlier than the second.
    return {utcText(seconds - 3600), utcText(std::mktime(&day))};
}
