/*
 * Turns the flags of board-programming commands into a checked StationSetup, and a finished
 * board's outcome into messages and an exit status. Text is taken in through the specs, then setup
 * checks it and gathers the files that no image or label may replace. Bad values end the process
 * here, so callers get only usable values. At the end, finishBoard reports first and settles the
 * status second.
 */
#include "cli/board_flags.h"

#include "cli.h"
#include "description.h"
#include "fileio.h"
#include "label/label.h"
#include "text.h"

#include <unistd.h>

namespace {

// The host name, the station's default name.
std::string hostName()
{
    // One byte is held back from gethostname, which need not terminate a name it cuts short; the
    // zeroed last byte then ends the string.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::size_t chipSizeFlag(const CommandLine& line, const std::string& text)
{
    // Without the flag the size is 0, which stands for no size given.
    if (text.empty())
        return 0;
    const auto size = parseChipSize(text);
    if (!size)
        line.badValue("chip-size", text, "not a positive number of bytes");
    return *size;
}

// One line on standard error, in one write, for what does not change the
// status.
void warn(const std::string& message)
{
    writeAll(STDERR_FILENO, message + "\n");
}

} // namespace

std::vector<FlagSpec> ProgramFlags::specs()
{
    // The specs point into this object, so it must stay alive and in place until the command line
    // has been parsed.
    return {{"template", &templatePath},
            {"station", &station},
            {"date", &date},
            {"chip-size", &chipSize},
            {"label", &label},
            {"label-printer", &labelPrinter},
            {"work-order", &workOrder},
            {"overwrite", nullptr, nullptr, &overwrite}};
}

StationSetup ProgramFlags::setup(const CommandLine& line) const
{
    line.require("template", templatePath);
    StationSetup made = stationSetup(line, station, date, chipSize, label, overwrite);
    checkLabelFlag(line, label);
    made.keep.push_back({"the template", templatePath});
    if (!workOrder.empty()) {
        if (auto err = checkWorkOrder(workOrder))
            line.badValue("work-order", workOrder, err->message());
        made.workOrder = workOrder;
    }
    return made;
}

StationSetup stationSetup(const CommandLine& line, const std::string& station,
                          const std::string& date, const std::string& chipSize,
                          const std::string& label, bool overwrite)
{
    const std::string location = line.ledgerLocation();
    StationSetup setup;
    setup.station = stationName(station);
    setup.date = date;
    setup.chipSize = chipSizeFlag(line, chipSize);
    setup.label = label;
    setup.overwrite = overwrite;
    // Each file of the ledger is kept under its own path, so a target or label naming any one of
    // them can be refused.
    for (const std::string& file : ledgerFiles(location))
        setup.keep.push_back({"the ledger", file});
    return setup;
}

std::vector<BoardField> fieldFlags(const CommandLine& line, const std::vector<std::string>& given)
{
    std::vector<BoardField> fields;
    for (const std::string& flag : given) {
        const auto equals = flag.find('=');
        if (equals == std::string::npos)
            line.badValue("field", flag, "not NAME=VALUE");
        // Only the first equals sign splits, so A=B=C gives the name A and the value B=C. The
        // whole list is checked after each addition, so a clash between fields is blamed on the
        // flag that brought it.
        fields.push_back({flag.substr(0, equals), flag.substr(equals + 1)});
        if (auto err = checkBoardFields(fields))
            line.badValue("field", flag, err->message());
    }
    return fields;
}

std::string stationName(const std::string& flag)
{
    // Only the host name goes through plainText; a name given by flag is checked as typed, and
    // refused rather than altered.
    const std::string name = flag.empty() ? plainText(hostName()) : flag;
    if (auto err = checkPlainText("station name", name, 64))
        dieError(2, *err);
    return name;
}

std::unique_ptr<BoardPrinter> labelPrinterFlag(const std::string& spec,
                                               const PrinterOptions& options)
{
    if (spec.empty())
        return nullptr;
    auto printer = BoardPrinter::open(spec, options);
    if (!printer)
        dieError(2, Error("-label-printer " + printer.error().message(), ErrorKind::Refused));
    return std::move(printer).value();
}

void checkLabelFlag(const CommandLine& line, const std::string& path)
{
    if (path.empty())
        return;
    if (!labelFormatFor(path))
        line.badValue("label", path, "not a .png, .svg or .zpl file");
}

std::string readTemplate(const std::string& path)
{
    auto file = File::openRead(path);
    if (!file)
        dieError(1, file.error());
    auto text = file.value().readAtMost(kMaxDescriptionSize);
    if (!text)
        dieError(1, text.error());
    return std::move(text).value();
}

int finishBoard(const BoardOutcome& outcome)
{
    reportBoard(outcome);
    return boardStatus(outcome);
}

void reportBoard(const BoardOutcome& outcome)
{
    // The label warnings leave the status alone, since the board itself is already programmed.
    if (!outcome.report.empty())
        printOut(outcome.report);
    if (outcome.print && !outcome.print->printed)
        warn("label of board " + outcome.serial + " not printed: " + outcome.print->why +
             "; board " + outcome.serial +
             " is programmed, idplate-factory label -print prints the label again");
    else if (outcome.print && !outcome.print->notRecorded.empty())
        warn("label of board " + outcome.serial +
             " printed, but not recorded: " + outcome.print->notRecorded);
}

int boardStatus(const BoardOutcome& outcome)
{
    if (!outcome.error)
        return 0;
    // Does not return, so anything to be printed must come before this call. A refusal exits with
    // 2, any other error with 1.
    dieError(outcome.result == BoardResult::Refused ? 2 : 1, *outcome.error);
}
