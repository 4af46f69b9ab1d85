// idplate-factory: the factory station. Gives every board a serial number
// and MAC addresses no other board has, from a ledger shared by the
// stations, writes the board's image, reads it back with idplate's reader,
// and records the board.
//
// Each command below is a run of its own: options, then its steps in
// order, each failure's message and exit status beside the step (0 done,
// 1 failed, 2 refused).
#include "board/board.h"
#include "board/label_file.h"
#include "cli.h"
#include "clock.h"
#include "description.h"
#include "fileio.h"
#include "label/label.h"
#include "ledger/ledger.h"
#include "ledger/listing.h"
#include "page/page.h"
#include "station/input.h"
#include "station/loop.h"
#include "text.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kUsage[] =
    "Usage: idplate-factory COMMAND [flags] [ARGUMENT]\n\n"
    "The factory station: gives every board a serial number and MAC addresses\n"
    "no other board has, programs and verifies its EEPROM, and records it in a\n"
    "ledger: an SQLite file, or a PostgreSQL database (postgresql://...) shared\n"
    "by every station. -ledger may come from the environment variable\n"
    "IDPLATE_LEDGER.\n\n"
    "Commands:\n"
    "  init      -ledger L -serial PATTERN [-serial-start N] -mac-pool RANGE...\n"
    "  add-pool  -ledger L RANGE\n"
    "  program   -ledger L -template FILE [-station NAME] [-date DD.MM.YYYY]\n"
    "            [-chip-size N] [-label FILE] [-overwrite] TARGET\n"
    "  station   -ledger L -template FILE [-station NAME] [-date DD.MM.YYYY]\n"
    "            [-chip-size N] [-label PATTERN] [-overwrite]\n"
    "            [-http ADDRESS:PORT [-target NODE] [-http-host NAME]...\n"
    "            [-http-read-only] [-warn-free N]]\n"
    "  rework    -ledger L -serial SERIAL [-station NAME] [-date DD.MM.YYYY]\n"
    "            [-chip-size N] [-label FILE] TARGET\n"
    "  void      -ledger L -serial SERIAL -reason TEXT [-station NAME]\n"
    "  list      -ledger L [-state STATE] [-format csv|json]\n"
    "  pools     -ledger L\n"
    "  label     -ledger L -serial SERIAL FILE\n\n"
    "Every command takes -ledger-timeout SECONDS (default 10): how long to wait\n"
    "for other stations. \"idplate-factory COMMAND -h\" describes a command.\n"
    "Exit status: 0 done, 1 failed, 2 refused.\n";

constexpr char kLedgerFlags[] =
    "  -ledger L\n"
    "    \tThe ledger: an SQLite file or a postgresql:// URI (default $IDPLATE_LEDGER)\n"
    "  -ledger-timeout SECONDS\n"
    "    \tHow long to wait for other stations (default 10)\n";

// The usage of the command being run, for the option parser.
std::string gUsage = kUsage;

void printUsage()
{
    writeAll(STDERR_FILENO, gUsage);
}

[[noreturn]] void fail(const Error& error)
{
    dieError(isRefusal(error) ? 2 : 1, error);
}

// The host name, the station's default name.
std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

// The options every command has.
struct LedgerFlags {
    std::string location;
    std::string timeout;
};

struct CommandLine {
    LedgerFlags ledger;
    std::vector<std::string> positional;
};

// Parses a command's arguments (argv[0] is the command) with its flags and
// the ledger's; help and option errors end the process here.
CommandLine parseCommand(int argc, const char* const* argv, std::vector<FlagSpec> flags,
                         std::string_view usage, std::size_t positional)
{
    gUsage = std::string(usage) + kLedgerFlags;
    CommandLine line;
    flags.push_back({"ledger", &line.ledger.location});
    flags.push_back({"ledger-timeout", &line.ledger.timeout});
    line.positional = parseCommandLine(argc, argv, flags, printUsage);
    if (line.positional.size() > positional)
        refusePositional(std::span(line.positional).subspan(positional), printUsage);
    if (line.positional.size() < positional)
        dieWithUsage("Error: missing argument", printUsage);
    return line;
}

[[noreturn]] void badValue(std::string_view flag, std::string_view value, std::string_view why)
{
    dieWithUsage("invalid value " + quote(value) + " for flag -" + std::string(flag) + ": " +
                     std::string(why),
                 printUsage);
}

void requireFlag(std::string_view flag, const std::string& value)
{
    if (value.empty())
        dieWithUsage("Error: -" + std::string(flag) + " is required", printUsage);
}

// The ledger named by -ledger or IDPLATE_LEDGER.
std::string ledgerLocation(const LedgerFlags& flags)
{
    if (!flags.location.empty())
        return flags.location;
    const char* env = std::getenv("IDPLATE_LEDGER");
    if (!env || !*env)
        dieWithUsage("Error: no ledger: give -ledger or set IDPLATE_LEDGER", printUsage);
    return env;
}

LedgerOptions ledgerOptions(const LedgerFlags& flags)
{
    LedgerOptions options;
    if (!flags.timeout.empty()) {
        const auto seconds =
            flags.timeout == "0" ? std::optional<std::size_t>(0) : parseChipSize(flags.timeout);
        if (!seconds || *seconds > 3600)
            badValue("ledger-timeout", flags.timeout, "not a number of seconds (0 to 3600)");
        options.lockTimeout = std::chrono::seconds(*seconds);
    }
    return options;
}

// The ledger, opened; a fault ends the run with status 1 before anything
// is written anywhere.
std::unique_ptr<Ledger> openNamedLedger(const LedgerFlags& flags)
{
    const std::string location = ledgerLocation(flags);
    auto ledger = openLedger(location, ledgerOptions(flags));
    if (!ledger)
        fail(ledger.error());
    return std::move(ledger).value();
}

std::string stationName(const std::string& flag)
{
    const std::string name = flag.empty() ? plainText(hostName()) : flag;
    if (auto err = checkPlainText("station name", name, 64))
        dieError(2, *err);
    return name;
}

std::size_t chipSizeFlag(const std::string& text)
{
    if (text.empty())
        return 0;
    const auto size = parseChipSize(text);
    if (!size)
        badValue("chip-size", text, "not a positive number of bytes");
    return *size;
}

void checkLabelFlag(const std::string& path)
{
    if (path.empty())
        return;
    if (!labelFormatFor(path))
        badValue("label", path, "not a .png, .svg or .zpl file");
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

// The station of a command: its name in the ledger, its date, chip size,
// label and switches from the flags, the files no image may overwrite.
StationSetup stationSetup(const std::string& location, const std::string& station,
                          const std::string& date, const std::string& chipSize,
                          const std::string& label, bool overwrite)
{
    StationSetup setup;
    setup.station = stationName(station);
    setup.date = date;
    setup.chipSize = chipSizeFlag(chipSize);
    setup.label = label;
    setup.overwrite = overwrite;
    for (const std::string& file : ledgerFiles(location))
        setup.keep.push_back({"the ledger", file});
    return setup;
}

// The outcome of the one board of program or rework: its report on
// standard output, and the status (0 programmed, 1 failed or its label not
// written, 2 refused).
int finishBoard(const BoardOutcome& outcome)
{
    if (!outcome.report.empty())
        if (const int err = writeAll(STDOUT_FILENO, outcome.report))
            dieError(1, Error::fromErrno("write", "/dev/stdout", err));
    if (!outcome.error)
        return 0;
    dieError(outcome.result == BoardResult::Refused ? 2 : 1, *outcome.error);
}

int initCommand(int argc, const char* const* argv)
{
    std::string serial, start;
    std::vector<std::string> ranges;
    const CommandLine line = parseCommand(
        argc, argv, {{"serial", &serial}, {"serial-start", &start}, {"mac-pool", nullptr, &ranges}},
        "Usage: idplate-factory init -ledger L -serial PATTERN [-serial-start N]\n"
        "                            -mac-pool RANGE [-mac-pool RANGE]...\n\n"
        "Creates the ledger: serial numbers from PATTERN (one run of '#', a\n"
        "zero-padded counter from -serial-start, default 1) and the MAC pools.\n"
        "A RANGE is FIRST-LAST or BASE/BITS (02:1a:2b:00:00:00/24). Never\n"
        "overwrites a ledger.\n\n"
        "Flags:\n"
        "  -serial PATTERN\n    \tSerial numbers, e.g. SN-######\n"
        "  -serial-start N\n    \tThe first counter (default 1)\n"
        "  -mac-pool RANGE\n    \tA block of MAC addresses; may be repeated\n",
        0);
    requireFlag("serial", serial);
    if (ranges.empty())
        dieWithUsage("Error: -mac-pool is required", printUsage);

    LedgerSetup setup;
    auto pattern = parseSerialPattern(serial);
    if (!pattern)
        badValue("serial", serial, pattern.error().message());
    // A serial number names its board's label file ("{serial}" in -label).
    if (serial.find('/') != std::string::npos)
        badValue("serial", serial,
                 "a serial number is part of its label's file name, which holds no '/'");
    setup.pattern = pattern.value();
    if (!start.empty()) {
        auto counter = parseSerialStart(start, setup.pattern);
        if (!counter)
            badValue("serial-start", start, counter.error().message());
        setup.firstCounter = counter.value();
    }
    std::vector<Pool> pools;
    for (const std::string& text : ranges) {
        auto range = parseMacRange(text);
        if (!range)
            dieError(2, range.error().wrap("-mac-pool"));
        if (auto err = checkNoOverlap(pools, range.value()))
            dieError(2, err->wrap("-mac-pool"));
        pools.push_back({range.value(), range.value().first});
        setup.pools.push_back(range.value());
    }
    setup.time = utcNow();

    if (auto err = initLedger(ledgerLocation(line.ledger), setup, ledgerOptions(line.ledger)))
        fail(*err);
    return 0;
}

int addPoolCommand(int argc, const char* const* argv)
{
    const CommandLine line = parseCommand(argc, argv, {},
                                          "Usage: idplate-factory add-pool -ledger L RANGE\n\n"
                                          "Adds a block of MAC addresses, FIRST-LAST or "
                                          "BASE/BITS, that overlaps no pool.\n\n"
                                          "Flags:\n",
                                          1);
    auto range = parseMacRange(line.positional[0]);
    if (!range)
        dieError(2, range.error());
    auto ledger = openNamedLedger(line.ledger);
    if (auto err = ledger->addPool(range.value(), utcNow()))
        fail(*err);
    return 0;
}

const char kProgramFlags[] =
    "  -template FILE\n    \tThe board's description; serial, date and MACs are filled in\n"
    "  -station NAME\n    \tThe station's name in the ledger (default: the host name)\n"
    "  -date DD.MM.YYYY\n    \tThe board's date (default: the day it is allocated on)\n"
    "  -chip-size N\n    \tSize of the EEPROM in bytes: refuse an image that does not fit\n";
const char kOverwriteFlag[] =
    "  -overwrite\n    \tGive a new identity to a chip holding a board this ledger does not know\n"
    "    \t(another ledger's, a sample) or a void one; replace an image file that\n"
    "    \tholds something else\n";

// The flags of program and station, which program boards the same way.
struct ProgramFlags {
    std::string templatePath, station, date, chipSize, label;
    bool overwrite = false;

    std::vector<FlagSpec> specs()
    {
        return {{"template", &templatePath},
                {"station", &station},
                {"date", &date},
                {"chip-size", &chipSize},
                {"label", &label},
                {"overwrite", nullptr, nullptr, &overwrite}};
    }

    // The station the flags ask for, its template among the files no
    // image may overwrite.
    StationSetup setup(const LedgerFlags& ledger)
    {
        requireFlag("template", templatePath);
        StationSetup setup =
            stationSetup(ledgerLocation(ledger), station, date, chipSize, label, overwrite);
        checkLabelFlag(label);
        setup.keep.push_back({"the template", templatePath});
        return setup;
    }
};

int programCommand(int argc, const char* const* argv)
{
    ProgramFlags flags;
    const CommandLine line = parseCommand(
        argc, argv, flags.specs(),
        std::string("Usage: idplate-factory program -ledger L -template FILE [flags] TARGET\n\n"
                    "Gives the next board a serial number and MAC addresses, writes its image\n"
                    "to TARGET (an EEPROM node, written in place, or an image file), reads it\n"
                    "back and verifies it, records it programmed and prints its report. A\n"
                    "target that holds a board already is refused.\n\n"
                    "Flags:\n") +
            kProgramFlags + "  -label FILE\n    \tWrite the board's label (.png, .svg or .zpl)\n" +
            kOverwriteFlag,
        1);
    const std::string& target = line.positional[0];
    const StationSetup setup = flags.setup(line.ledger);

    // Everything that can refuse the board comes before its serial number
    // is spent: the template here, the target and the image's fit to it in
    // programBoard.
    const std::string text = readTemplate(flags.templatePath);
    auto board =
        loadTemplate(flags.templatePath, text, boardDate(setup), {.chipSize = setup.chipSize});
    if (!board)
        fail(board.error());
    auto ledger = openNamedLedger(line.ledger);
    return finishBoard(programBoard(*ledger, board.value(), setup, target));
}

// The station's page from its flags; none without -http.
std::optional<PageOptions> pageOptions(const std::string& http, std::vector<std::string> hosts,
                                       bool readOnly, const std::string& target,
                                       const std::string& warnFree, const std::string& station)
{
    if (http.empty()) {
        for (const auto& [flag, given] : {std::pair{"-target", !target.empty()},
                                          {"-http-host", !hosts.empty()},
                                          {"-http-read-only", readOnly},
                                          {"-warn-free", !warnFree.empty()}})
            if (given)
                dieWithUsage(std::string("Error: ") + flag + " needs -http", printUsage);
        return std::nullopt;
    }
    PageOptions options;
    auto listen = parseListenAddress(http);
    if (!listen)
        badValue("http", http, listen.error().message());
    options.listen = listen.value();
    for (const std::string& name : hosts)
        if (auto err = checkHostName(name))
            badValue("http-host", name, err->message());
    options.hostNames = std::move(hosts);
    if (readOnly && !target.empty())
        dieWithUsage("Error: -target needs the Program button, which -http-read-only leaves out",
                     printUsage);
    options.readOnly = readOnly;
    options.buttonTarget = target;
    if (!warnFree.empty())
        options.warnFree = numberFlag("warn-free", warnFree, 0, UINT_MAX,
                                      "not a number of addresses or serial numbers", printUsage);
    options.station = station;
    return options;
}

int stationCommand(int argc, const char* const* argv)
{
    ProgramFlags flags;
    std::string http, target, warnFree;
    std::vector<std::string> httpHosts;
    bool httpReadOnly = false;
    std::vector<FlagSpec> specs = flags.specs();
    specs.insert(specs.end(), {{"http", &http},
                               {"http-host", nullptr, &httpHosts},
                               {"http-read-only", nullptr, nullptr, &httpReadOnly},
                               {"target", &target},
                               {"warn-free", &warnFree}});
    const CommandLine line = parseCommand(
        argc, argv, specs,
        std::string("Usage: idplate-factory station -ledger L -template FILE [flags]\n\n"
                    "Stays up and programs board after board on one connection to the ledger:\n"
                    "reads one TARGET per line from standard input (an EEPROM node, or an\n"
                    "image file that exists), programs it as program does, and prints one\n"
                    "line of JSON per board: its target, outcome (programmed, failed or\n"
                    "refused), serial number, variant, MAC addresses and message. Ends at the\n"
                    "end of the input, or after the board in hand on SIGTERM or SIGINT. Exit\n"
                    "status: 0 every board programmed (its label written), 1 any not, 2 the\n"
                    "station did not start, or stopped as its ledger was gone from under it\n"
                    "(deleted, or given a second name).\n\n"
                    "At its start, and the first time a line names a target in a directory,\n"
                    "the station removes the temporary files that its earlier runs, killed\n"
                    "while they replaced an image or a label, left beside its targets and\n"
                    "labels: its user's files named NAME.tmpPID-N whose process is gone.\n"
                    "program leaves them, as a read of the directory would cost every run.\n\n"
                    "With -http, the station serves its operator's page there, live, with the\n"
                    "floor's view at /floor and metrics for Prometheus at /metrics, and stays\n"
                    "up after the end of its input, until SIGTERM or SIGINT. With -target as\n"
                    "well, the page's button programs that node.\n\n"
                    "Flags:\n") +
            kProgramFlags +
            "  -label PATTERN\n    \tWrite each board's label (.png, .svg or .zpl), {serial} in\n"
            "    \tPATTERN replaced by its serial number\n" +
            kOverwriteFlag +
            "  -http ADDRESS:PORT\n    \tServe the station's page there: 127.0.0.1:8080 for this\n"
            "    \tmachine only; any other address opens it to that network\n"
            "  -target NODE\n    \tThe fixture's EEPROM node: the page's Program button programs\n"
            "    \tit, one board per press\n"
            "  -http-host NAME\n    \tA name the page is served under besides its address (and\n"
            "    \tlocalhost); may be repeated\n"
            "  -http-read-only\n    \tServe the page without its button, /floor and /metrics only\n"
            "  -warn-free N\n    \tWarn on the page when the free addresses or serial numbers\n"
            "    \tfall under N (default 1000)\n",
        0);
    StationSetup setup = flags.setup(line.ledger);
    setup.mustExist = true;
    const std::string location = ledgerLocation(line.ledger);
    const std::string& templatePath = flags.templatePath;
    const std::optional<PageOptions> page =
        pageOptions(http, httpHosts, httpReadOnly, target, warnFree, setup.station);

    // Whatever keeps the station from starting is a refusal to start.
    auto text = readSmallFile(templatePath, kMaxDescriptionSize);
    if (!text)
        dieError(2, text.error());
    // Checked with today's date; each board takes the day it is allocated
    // on.
    auto board =
        loadTemplate(templatePath, text.value(), boardDate(setup), {.chipSize = setup.chipSize});
    if (!board)
        dieError(2, board.error());
    auto ledger = openLedger(location, ledgerOptions(line.ledger));
    if (!ledger)
        dieError(2, ledger.error());
    auto input = TargetLines::open(STDIN_FILENO);
    if (!input)
        dieError(2, input.error());
    // A reader that went away is noticed as a failed write, after the
    // board in hand is recorded.
    std::signal(SIGPIPE, SIG_IGN);

    // The page, after the signals are blocked (its threads must never take
    // them), reads the ledger on a connection of its own.
    std::optional<ButtonPresses> presses;
    std::unique_ptr<StationPage> served;
    if (page) {
        auto pageLedger = openLedger(location, ledgerOptions(line.ledger));
        if (!pageLedger)
            dieError(2, pageLedger.error());
        if (!page->readOnly && !page->buttonTarget.empty()) {
            auto opened = ButtonPresses::open();
            if (!opened)
                dieError(2, opened.error());
            presses.emplace(std::move(opened).value());
        }
        auto started =
            StationPage::start(*page, std::move(pageLedger).value(), presses ? &*presses : nullptr);
        if (!started)
            dieError(2, started.error());
        served = std::move(started).value();
    }

    auto finished = runStation({.ledger = *ledger.value(),
                                .board = board.value(),
                                .setup = setup,
                                .input = input.value(),
                                .observer = served.get(),
                                .presses = presses ? &*presses : nullptr,
                                .buttonTarget = target});
    served.reset();
    if (!finished)
        dieError(isRefusal(finished.error()) ? 2 : 1, finished.error());
    return finished.value() ? 0 : 1;
}

int reworkCommand(int argc, const char* const* argv)
{
    std::string serial, station, date, chipSize, label;
    const CommandLine line = parseCommand(
        argc, argv,
        {{"serial", &serial},
         {"station", &station},
         {"date", &date},
         {"chip-size", &chipSize},
         {"label", &label}},
        "Usage: idplate-factory rework -ledger L -serial SERIAL [flags] TARGET\n\n"
        "Writes a recorded board's identity again (a replaced chip, a failed write\n"
        "retried), verifies it and records the rework. Never allocates; a void\n"
        "board, and a target holding another board, are refused.\n\n"
        "Flags:\n"
        "  -serial SERIAL\n    \tThe board\n"
        "  -station NAME\n    \tThe station's name in the ledger (default: the host name)\n"
        "  -date DD.MM.YYYY\n    \tA new date for the board (default: the recorded one)\n"
        "  -chip-size N\n    \tSize of the EEPROM in bytes: refuse an image that does not fit\n"
        "  -label FILE\n    \tWrite the board's label (.png, .svg or .zpl)\n",
        1);
    requireFlag("serial", serial);
    const std::string& target = line.positional[0];
    StationSetup setup =
        stationSetup(ledgerLocation(line.ledger), station, "", chipSize, label, false);
    setup.mustExist = true;
    checkLabelFlag(label);
    auto ledger = openNamedLedger(line.ledger);
    return finishBoard(reworkBoard(*ledger, setup, serial, date, target));
}

int voidCommand(int argc, const char* const* argv)
{
    std::string serial, reason, station;
    const CommandLine line =
        parseCommand(argc, argv, {{"serial", &serial}, {"reason", &reason}, {"station", &station}},
                     "Usage: idplate-factory void -ledger L -serial SERIAL -reason TEXT\n\n"
                     "Records a scrapped board. Its serial number and addresses stay used.\n\n"
                     "Flags:\n"
                     "  -serial SERIAL\n    \tThe board\n"
                     "  -reason TEXT\n    \tWhy it is scrapped\n"
                     "  -station NAME\n    \tThe station's name in the ledger (default: the "
                     "host name)\n",
                     0);
    requireFlag("serial", serial);
    requireFlag("reason", reason);
    if (auto err = checkPlainText("reason", reason, 1000))
        dieError(2, *err);
    const std::string stationNameText = stationName(station);
    auto ledger = openNamedLedger(line.ledger);
    Outcome outcome;
    outcome.serial = serial;
    outcome.kind = EventKind::Voided;
    outcome.station = stationNameText;
    outcome.time = utcNow();
    outcome.detail = reason;
    if (auto err = ledger->record(outcome))
        fail(*err);
    return 0;
}

int listCommand(int argc, const char* const* argv)
{
    std::string state, format = "csv";
    const CommandLine line =
        parseCommand(argc, argv, {{"state", &state}, {"format", &format}},
                     "Usage: idplate-factory list -ledger L [-state STATE] [-format csv|json]\n\n"
                     "Prints every board with its serial number, variant, MAC addresses, state,\n"
                     "station, times and history: CSV with a header line, or one JSON document\n"
                     "per line.\n\n"
                     "Flags:\n"
                     "  -state STATE\n    \tOnly boards in this state: allocated, programmed, "
                     "failed or void\n"
                     "  -format FORMAT\n    \tcsv (default) or json\n",
                     0);
    std::optional<BoardState> only;
    if (!state.empty()) {
        only = parseState(state);
        if (!only)
            badValue("state", state, "not allocated, programmed, failed or void");
    }
    if (format != "csv" && format != "json")
        badValue("format", format, "not csv or json");
    auto ledger = openNamedLedger(line.ledger);
    auto boards = ledger->boards(only);
    if (!boards)
        fail(boards.error());
    std::string out = format == "csv" ? boardsCSVHeader() : "";
    for (const BoardEntry& board : boards.value())
        out += format == "csv" ? boardCSVLine(board) : boardJSONLine(board);
    if (const int err = writeAll(STDOUT_FILENO, out))
        dieError(1, Error::fromErrno("write", "/dev/stdout", err));
    return 0;
}

int poolsCommand(int argc, const char* const* argv)
{
    const CommandLine line =
        parseCommand(argc, argv, {},
                     "Usage: idplate-factory pools -ledger L\n\n"
                     "Prints the serial counter (next number, how many are free) and each MAC\n"
                     "pool: its range, size, used and free addresses.\n\n"
                     "Flags:\n",
                     0);
    auto ledger = openNamedLedger(line.ledger);
    auto summary = ledger->summary();
    if (!summary)
        fail(summary.error());
    if (const int err = writeAll(STDOUT_FILENO, poolsText(summary.value())))
        dieError(1, Error::fromErrno("write", "/dev/stdout", err));
    return 0;
}

int labelCommand(int argc, const char* const* argv)
{
    std::string serial;
    const CommandLine line =
        parseCommand(argc, argv, {{"serial", &serial}},
                     "Usage: idplate-factory label -ledger L -serial SERIAL FILE\n\n"
                     "Writes a programmed board's label again, as program -label wrote it\n"
                     "(.png, .svg or .zpl).\n\n"
                     "Flags:\n"
                     "  -serial SERIAL\n    \tThe board\n",
                     1);
    requireFlag("serial", serial);
    const std::string& path = line.positional[0];
    checkLabelFlag(path);
    auto ledger = openNamedLedger(line.ledger);
    auto entry = ledger->board(serial);
    if (!entry)
        fail(entry.error());
    const BoardEntry& recorded = entry.value();
    if (recorded.state != BoardState::Programmed)
        fail(refusal("board " + serial + " is " + stateName(recorded.state) +
                     "; only a programmed board has a label"));
    const Identity identity{serial, recorded.date, recorded.macs};
    const BoardTemplate board{recorded.templateName, recorded.templateText, recorded.variant, ""};
    auto bytes = buildBoardImage(board, identity, {});
    if (!bytes)
        dieError(1, bytes.error());
    auto common = ParseProductAgnostic(bytes.value());
    if (!common)
        dieError(1, common.error());
    std::vector<std::string> macs;
    for (MacNumber mac : recorded.macs)
        macs.push_back(macText(mac));
    std::vector<KeptFile> keep;
    for (const std::string& file : ledgerFiles(ledgerLocation(line.ledger)))
        keep.push_back({"the ledger", file});
    if (auto err =
            writeLabel(path, labelContent(common.value(), recorded.variant, macs), keep, nullptr))
        fail(*err);
    return 0;
}

struct Command {
    std::string_view name;
    int (*run)(int argc, const char* const* argv);
};

constexpr Command kCommands[] = {
    {"init", initCommand},       {"add-pool", addPoolCommand}, {"program", programCommand},
    {"station", stationCommand}, {"rework", reworkCommand},    {"void", voidCommand},
    {"list", listCommand},       {"pools", poolsCommand},      {"label", labelCommand},
};

} // namespace

int main(int argc, char** argv)
{
    // The command comes first; "idplate-factory -h" and no command at all
    // show the commands.
    const std::vector<std::string> rest = parseCommandLine(argc, argv, {}, printUsage);
    if (rest.empty())
        dieWithUsage("Error: missing command", printUsage);
    // The command's own arguments start at the command's name.
    const int first = argc - static_cast<int>(rest.size());
    for (const Command& command : kCommands)
        if (command.name == rest[0])
            return command.run(argc - first, argv + first);
    dieWithUsage("Error: unknown command " + quote(rest[0]), printUsage);
}
