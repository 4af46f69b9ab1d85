// station: stays up and programs board after board on one connection to
// the ledger, from the lines of its input and, with its page, the page's
// Program button.
#include "board/board.h"
#include "cli.h"
#include "cli/board_delivery.h"
#include "cli/board_flags.h"
#include "cli/commands.h"
#include "cli/ledger_outbox.h"
#include "cli/notify_flags.h"
#include "clock.h"
#include "delivery/sender.h"
#include "description.h"
#include "fileio.h"
#include "page/page.h"
#include "station/input.h"
#include "station/loop.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

constexpr FlagHelp kFlags[] = {
    kTemplateFlag,
    kStationFlag,
    kDateFlag,
    kChipSizeFlag,
    {"-label PATTERN",
     "Write each board's label (.png, .svg or .zpl), {serial} in\n"
     "PATTERN replaced by its serial number"},
    kLabelPrinterFlag,
    kOverwriteFlag,
    kWorkOrderFlag,
    {"-http ADDRESS:PORT",
     "Serve the station's page there: 127.0.0.1:8080 for this\n"
     "machine only; any other address opens it to that network"},
    {"-target NODE",
     "The fixture's EEPROM node: the page's Program button programs\n"
     "it, one board per press"},
    {"-http-host NAME",
     "A name the page is served under besides its address (and\n"
     "localhost); may be repeated"},
    {"-http-read-only", "Serve the page without its button, /floor and /metrics only"},
    {"-warn-free N",
     "Warn on the page when the free addresses or serial numbers\n"
     "fall under N (default 1000)"},
    kNotifyFlag,
    kNotifyArgFlag,
    kNotifyCaFlag,
    kNotifyTokenFlag,
    kNotifySecretFlag,
};

// How long a station that ends gives its sender to deliver what waits: a
// receiver that answers takes a floor's last boards' events in well under
// a second, one that is down is not waited for long.
constexpr std::chrono::seconds kSenderFinish{10};

// The page's flags.
struct PageFlags {
    std::string http, target, warnFree;
    std::vector<std::string> hosts;
    bool readOnly = false;
};

// The station's page from its flags; none without -http.
std::optional<PageOptions> pageOptions(const CommandLine& line, PageFlags flags,
                                       const std::string& station)
{
    if (flags.http.empty()) {
        for (const auto& [flag, given] : {std::pair{"-target", !flags.target.empty()},
                                          {"-http-host", !flags.hosts.empty()},
                                          {"-http-read-only", flags.readOnly},
                                          {"-warn-free", !flags.warnFree.empty()}})
            if (given)
                line.refuse(std::string("Error: ") + flag + " needs -http");
        return std::nullopt;
    }
    PageOptions options;
    auto listen = parseListenAddress(flags.http);
    if (!listen)
        line.badValue("http", flags.http, listen.error().message());
    options.listen = listen.value();
    for (const std::string& name : flags.hosts)
        if (auto err = checkHostName(name))
            line.badValue("http-host", name, err->message());
    options.hostNames = std::move(flags.hosts);
    if (flags.readOnly && !flags.target.empty())
        line.refuse("Error: -target needs the Program button, which -http-read-only leaves out");
    options.readOnly = flags.readOnly;
    options.buttonTarget = flags.target;
    if (!flags.warnFree.empty())
        options.warnFree = numberFlag("warn-free", flags.warnFree, 0, UINT_MAX,
                                      "not a number of addresses or serial numbers", line.usage());
    options.station = station;
    return options;
}

int run(const Command& command, int argc, const char* const* argv)
{
    ProgramFlags flags;
    PageFlags pageFlags;
    std::vector<FlagSpec> specs = flags.specs();
    specs.insert(specs.end(), {{"http", &pageFlags.http},
                               {"http-host", nullptr, &pageFlags.hosts},
                               {"http-read-only", nullptr, nullptr, &pageFlags.readOnly},
                               {"target", &pageFlags.target},
                               {"warn-free", &pageFlags.warnFree}});
    NotifyFlags notify;
    const std::vector<FlagSpec> notifySpecs = notify.specs();
    specs.insert(specs.end(), notifySpecs.begin(), notifySpecs.end());
    const CommandLine line(command, argc, argv, specs, 0);
    StationSetup setup = flags.setup(line);
    setup.mustExist = true;
    const auto printer = labelPrinterFlag(flags.labelPrinter, boardPrintOptions());
    setup.printer = printer.get();
    const std::string location = line.ledgerLocation();
    const std::string& templatePath = flags.templatePath;
    const std::string& target = pageFlags.target;
    std::optional<PageOptions> page = pageOptions(line, pageFlags, setup.station);
    if (page)
        page->printer = printer.get();

    // Whatever keeps the station from starting is a refusal to start. The
    // deliverer comes first: a destination that cannot work is refused
    // before the ledger is opened.
    auto deliverer = notify.open();
    if (!deliverer)
        dieError(2, deliverer.error());
    auto text = readSmallFile(templatePath, kMaxDescriptionSize);
    if (!text)
        dieError(2, text.error());
    // Checked with today's date; each board takes the day it is allocated
    // on.
    auto board =
        loadTemplate(templatePath, text.value(), boardDate(setup), {.chipSize = setup.chipSize});
    if (!board)
        dieError(2, board.error());
    auto ledger = openLedger(location, line.ledgerOptions());
    if (!ledger)
        dieError(2, ledger.error());
    // The sender's connection of its own, as its thread uses it beside
    // the loop's.
    std::unique_ptr<Ledger> senderLedger;
    if (deliverer.value()) {
        auto opened = openLedger(location, line.ledgerOptions());
        if (!opened)
            dieError(2, opened.error());
        senderLedger = std::move(opened).value();
    }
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
        auto pageLedger = openLedger(location, line.ledgerOptions());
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
    // Started, like the page, once the signals are blocked.
    std::optional<LedgerOutbox> outbox;
    std::unique_ptr<SenderThread> sender;
    if (senderLedger) {
        // The station waits at its end for its own events, the ones it
        // recorded since it started, and counts only those: on a floor's
        // ledger the others are other stations' to send.
        outbox.emplace(*senderLedger, claimerName(setup.station),
                       PendingScope{.serial = {}, .station = setup.station, .since = utcNow()});
        sender = std::make_unique<SenderThread>(*outbox, *deliverer.value());
    }

    auto finished =
        runStation({.ledger = *ledger.value(),
                    .board = board.value(),
                    .setup = setup,
                    .input = input.value(),
                    .observer = served.get(),
                    .presses = presses ? &*presses : nullptr,
                    .buttonTarget = target,
                    .boardRecorded = sender ? std::function<void()>([&sender] { sender->wake(); })
                                            : std::function<void()>()});
    served.reset();
    if (sender) {
        // What is left stays in the outbox; the status is the boards'.
        const auto left = sender->stop(std::chrono::steady_clock::now() + kSenderFinish);
        if (!left)
            (void)writeAll(STDERR_FILENO,
                           outboxUncountedLine(ledger.value()->name(), left.error()));
        else if (left.value() > 0)
            (void)writeAll(STDERR_FILENO, outboxWaitLine(left.value(), ledger.value()->name()));
    }
    if (!finished)
        dieError(isRefusal(finished.error()) ? 2 : 1, finished.error());
    return finished.value() ? 0 : 1;
}

} // namespace

constexpr Command kStationCommand = {
    "station",
    "-ledger L -template FILE [-station NAME] [-date DD.MM.YYYY]\n"
    "[-chip-size N] [-label PATTERN] [-label-printer SPEC] [-overwrite]\n"
    "[-work-order TEXT] [-http ADDRESS:PORT [-target NODE] [-http-host NAME]...\n"
    "[-http-read-only] [-warn-free N]] [-notify DEST [-notify-arg ARG]...\n"
    "[-notify-ca FILE] [-notify-token-file FILE] [-notify-secret-file FILE]]",
    "Usage: idplate-factory station -ledger L -template FILE [flags]\n\n"
    "Stays up and programs board after board on one connection to the ledger:\n"
    "reads one TARGET per line from standard input (an EEPROM node, or an\n"
    "image file that exists), programs it as program does, and prints one\n"
    "line of JSON per board: its target, outcome (programmed, failed or\n"
    "refused), serial number, variant, MAC addresses and message. A line\n"
    "that begins with { is a JSON object: {\"target\": \"NODE\", \"fields\":\n"
    "{\"NAME\": \"VALUE\", ...}}, the fields kept with its board. Ends at the\n"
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
    "With -notify, a sender beside the boards delivers each board's events to\n"
    "the MES from the ledger's outbox as they are recorded; a receiver that is\n"
    "slow or down never holds up the next board. At the end the station gives\n"
    "it up to 10 s for what waits; what is left stays in the outbox, for\n"
    "deliver to send, and one line on standard error says how many.",
    kFlags,
    run,
};
