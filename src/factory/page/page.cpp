#include "page/page.h"

#include "clock.h"
#include "page/files.h"
#include "page/http_server.h"
#include "page/metrics.h"
#include "page/views.h"
#include "text.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How often the page reads the ledger when no board finishes: what the
// other stations of a floor did shows within this.
constexpr auto kRefresh = 5s;
// The page's work for a board is done on its own threads, and at most so
// often, however fast the boards come (a station on an image file does a
// thousand a second); at a fixture's pace, every time at once. An open
// page gets the state at most 20 times a second, the newest board's label
// at most 10 times, and the ledger is read at most once a second.
constexpr auto kPublishEvery = 50ms;
constexpr auto kLabelEvery = 100ms;
constexpr auto kReadEvery = 1s;
// The boards the page lists.
constexpr std::size_t kRecent = 20;

// The boards of the last hour, by the minute: bounded whatever the rate.
class LastHour {
public:
    void count(BoardResult result, SteadyClock::time_point now)
    {
        const std::int64_t minute = minuteOf(now);
        Minute& slot = minutes_[static_cast<std::size_t>(minute % 60)];
        if (slot.minute != minute)
            slot = {minute, {}};
        ++slot.counts[static_cast<std::size_t>(result)];
    }

    BoardCounts counts(SteadyClock::time_point now) const
    {
        BoardCounts total{};
        const std::int64_t minute = minuteOf(now);
        for (const Minute& slot : minutes_)
            if (slot.minute > minute - 60)
                for (std::size_t i = 0; i < total.size(); ++i)
                    total[i] += slot.counts[i];
        return total;
    }

private:
    struct Minute {
        std::int64_t minute = -1000;
        BoardCounts counts{};
    };

    static std::int64_t minuteOf(SteadyClock::time_point time)
    {
        return std::chrono::duration_cast<std::chrono::minutes>(time.time_since_epoch()).count();
    }

    std::array<Minute, 60> minutes_{};
};

HttpResponse answer(unsigned status, std::string body,
                    std::string type = "text/plain; charset=utf-8")
{
    HttpResponse response;
    response.status = status;
    response.type = std::move(type);
    response.body = std::move(body);
    return response;
}

// The page's HTML, its per-run token and the station's name written in,
// escaped; what is written in is not searched again.
std::string pageHTML(const std::string& token, const std::string& station)
{
    std::string html(pageFile("station.html"));
    for (const auto& [mark, value] :
         {std::pair{std::string_view("{{token}}"), &token}, {"{{station}}", &station}}) {
        const std::string text = htmlText(*value);
        for (std::size_t at = html.find(mark); at != std::string::npos;
             at = html.find(mark, at + text.size()))
            html.replace(at, mark.size(), text);
    }
    return html;
}

} // namespace

struct StationPage::State {
    PageOptions options;
    HostRules hosts;
    std::string token;
    std::string html;
    ButtonPresses* presses = nullptr;
    std::unique_ptr<Ledger> ledger; // the reader's and the reprinter's, under ledgerMutex
    std::mutex ledgerMutex;

    std::mutex mutex;
    std::condition_variable wake;     // the publisher's
    std::condition_variable readWake; // the reader's
    PageView view;
    std::deque<BoardView> recent;
    LastHour lastHour;
    StationMetrics metrics;
    std::string labelPNG; // the board in hand's, once drawn
    // The board in hand's label, for the publisher to draw, and the
    // board's number: a label drawn after the next board finished is
    // dropped.
    std::optional<LabelContent> labelWanted;
    std::uint64_t labelBoard = 0;
    std::uint64_t boards = 0;
    // The board in hand's label while it is a programmed board's, for the
    // Reprint button; and a reprint asked for, with the board's number.
    std::optional<LabelContent> handLabel;
    std::optional<LabelContent> reprintWanted;
    std::uint64_t reprintBoard = 0;
    bool reprinting = false;
    std::condition_variable reprintWake; // the reprinter's
    bool pressWaiting = false;
    bool inHand = false;
    bool refreshWanted = false; // a read of the ledger
    bool publishWanted = false; // the state changed since it was published
    bool stopping = false;
    std::string published;
    SteadyClock::time_point lastPublished;
    SteadyClock::time_point lastLabel;
    SteadyClock::time_point lastRead;

    std::unique_ptr<HttpServer> server;
    std::thread publisher;
    std::thread reader;
    std::thread reprinter;

    State(PageOptions pageOptions, std::unique_ptr<Ledger> pageLedger)
            : options(std::move(pageOptions)), hosts(options.listen, options.hostNames),
              ledger(std::move(pageLedger))
    {}

    HttpResponse handle(const HttpRequest& request);
    HttpResponse program(const HttpRequest& request);
    HttpResponse reprint(const HttpRequest& request);
    // The reprinter's thread: each label the Reprint button asked for,
    // printed and recorded, off the HTTP server's thread, which must never
    // wait for a printer.
    void reprintLoop();
    // The ledger as it is now, read on the page's connection.
    LedgerView readLedger();
    // The board in hand's label, drawn off the station's loop: a label
    // takes about 2 ms, as long as a board's own work.
    void drawLabelLocked(std::unique_lock<std::mutex>& lock);
    // The publisher's thread: the state to the open pages, and the labels.
    void publishLoop();
    // The reader's thread: the ledger after boards, and every kRefresh. A
    // slow ledger holds up only this thread.
    void readLoop();
    // Asks the publisher for the state, as soon as kPublishEvery allows.
    void changedLocked();
    // The page's state now, as /state and the events carry it.
    std::string stateLocked();
    // The page's state to every open page, when it changed (or always).
    void publishLocked(bool always);
};

HttpResponse StationPage::State::handle(const HttpRequest& request)
{
    // A name of another site's that resolves to this station (DNS
    // rebinding) would make its pages the station's own origin: only the
    // names the station is served under are answered.
    if (!hosts.hostAccepted(request.host))
        return answer(421, "the station's page is not served under the host " +
                               quote(request.host) + "\n");
    if (request.origin && !hosts.originAccepted(*request.origin))
        return answer(403, "requests from other sites' pages are refused\n");
    if (request.path == "/program") {
        if (request.method != "POST")
            return answer(405, "POST only\n");
        return program(request);
    }
    if (request.path == "/reprint") {
        if (request.method != "POST")
            return answer(405, "POST only\n");
        return reprint(request);
    }
    if (request.method != "GET" && request.method != "HEAD")
        return answer(405, "GET only\n");

    const std::lock_guard lock(mutex);
    if (request.path == "/")
        return answer(200, html, "text/html; charset=utf-8");
    if (request.path == "/station.css")
        return answer(200, std::string(pageFile("station.css")), "text/css; charset=utf-8");
    if (request.path == "/station.js")
        return answer(200, std::string(pageFile("station.js")), "text/javascript; charset=utf-8");
    if (request.path == "/events") {
        HttpResponse events;
        events.events = true;
        return events;
    }
    // The state as it is, not as last published: who has just read a
    // board's line finds the board here.
    if (request.path == "/state")
        return answer(200, stateLocked(), "application/json");
    if (request.path == "/label.png") {
        if (labelPNG.empty())
            return answer(404, "no label: no board is programmed yet\n");
        return answer(200, labelPNG, "image/png");
    }
    if (request.path == "/floor")
        return answer(200, floorHTML(view), "text/html; charset=utf-8");
    if (request.path == "/metrics") {
        metrics.ledger = view.ledgerView.summary;
        metrics.outbox = view.ledgerView.outbox;
        return answer(200, metricsText(metrics), "text/plain; version=0.0.4; charset=utf-8");
    }
    return answer(404, "not found\n");
}

HttpResponse StationPage::State::program(const HttpRequest& request)
{
    if (options.readOnly)
        return answer(403, "this station's page is read-only\n");
    if (!presses)
        return answer(404, "this station has no fixture to program: start it with -target\n");
    // Another site's page may send a POST here, but cannot read the token
    // from this page to send with it.
    if (!tokenMatches(request.token, token))
        return answer(403, "the request does not carry this station's token: reload the page\n");
    const std::lock_guard lock(mutex);
    if (stopping)
        return answer(503, "the station is stopping\n");
    if (inHand || pressWaiting)
        return answer(409, "a board is being programmed: one board per press\n");
    pressWaiting = true;
    presses->press();
    changedLocked();
    return answer(202, "{\"accepted\":true}", "application/json");
}

HttpResponse StationPage::State::reprint(const HttpRequest& request)
{
    if (options.readOnly)
        return answer(403, "this station's page is read-only\n");
    if (!options.printer)
        return answer(404, "this station has no label printer: start it with -label-printer\n");
    if (!tokenMatches(request.token, token))
        return answer(403, "the request does not carry this station's token: reload the page\n");
    const std::lock_guard lock(mutex);
    if (stopping)
        return answer(503, "the station is stopping\n");
    if (inHand || !handLabel)
        return answer(409, "no programmed board in hand: only its label is printed again\n");
    if (reprinting)
        return answer(409, "its label is being printed\n");
    reprinting = true;
    reprintWanted = handLabel;
    reprintBoard = boards;
    view.board.reprint = "printing";
    reprintWake.notify_one();
    changedLocked();
    return answer(202, "{\"accepted\":true}", "application/json");
}

void StationPage::State::reprintLoop()
{
    std::unique_lock lock(mutex);
    for (;;) {
        reprintWake.wait(lock, [this] { return stopping || reprintWanted; });
        if (stopping)
            break;
        const LabelContent content = std::move(*reprintWanted);
        reprintWanted.reset();
        const std::uint64_t board = reprintBoard;
        lock.unlock();
        LabelPrint print;
        auto zpl = renderLabel(LabelFormat::ZPL, content);
        if (!zpl) {
            print.why = zpl.error().message();
        } else {
            const PrintResult result = options.printer->reprint(zpl.value());
            print.printed = result.printed;
            print.why = result.error;
            if (result.printed) {
                const std::lock_guard recording(ledgerMutex);
                if (auto err = recordLabelPrinted(*ledger, content.serial, options.station,
                                                  options.printer->name()))
                    print.notRecorded = err->message();
            }
        }
        lock.lock();
        reprinting = false;
        // A board finished since shows its own print.
        if (board == boards && !inHand) {
            view.board.reprint = labelPrintText(print);
            changedLocked();
        }
    }
}

LedgerView StationPage::State::readLedger()
{
    const std::lock_guard recording(ledgerMutex);
    LedgerView read;
    auto summary = ledger->summary();
    auto stations = ledger->stationActivity(activityWindow(std::chrono::system_clock::now()));
    auto outbox = ledger->outboxSummary(utcNow());
    if (summary)
        read.summary = std::move(summary).value();
    if (stations)
        read.stations = std::move(stations).value();
    if (outbox)
        read.outbox = std::move(outbox).value();
    if (!summary)
        read.error = summary.error().message();
    else if (!stations)
        read.error = stations.error().message();
    else if (!outbox)
        read.error = outbox.error().message();
    else
        read.readAt = localTimeText(std::chrono::system_clock::now(), true);
    return read;
}

void StationPage::State::readLoop()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        const auto due = lastRead + (refreshWanted ? kReadEvery : kRefresh);
        if (SteadyClock::now() < due) {
            readWake.wait_until(lock, due);
            continue;
        }
        refreshWanted = false;
        lock.unlock();
        LedgerView read = readLedger();
        lock.lock();
        lastRead = SteadyClock::now();
        // What a read that failed could not say stays as it was last read.
        LedgerView& shown = view.ledgerView;
        shown.error = read.error;
        if (read.error.empty())
            shown = std::move(read);
        changedLocked();
    }
}

void StationPage::State::publishLoop()
{
    std::unique_lock lock(mutex);
    for (;;) {
        const auto now = SteadyClock::now();
        // The last state goes out even when stopping.
        if (publishWanted && (stopping || now >= lastPublished + kPublishEvery)) {
            publishWanted = false;
            lastPublished = now;
            publishLocked(false);
            continue;
        }
        if (stopping)
            break;
        // A label is drawn for the board that is still the last one: at a
        // thousand boards a second none is, and none is drawn.
        if (labelWanted && (labelBoard != boards || inHand))
            labelWanted.reset();
        if (labelWanted && now >= lastLabel + kLabelEvery) {
            lastLabel = now;
            drawLabelLocked(lock);
            continue;
        }
        auto until = SteadyClock::time_point::max();
        if (publishWanted)
            until = lastPublished + kPublishEvery;
        if (labelWanted)
            until = std::min(until, lastLabel + kLabelEvery);
        if (until == SteadyClock::time_point::max())
            wake.wait(lock);
        else
            wake.wait_until(lock, until);
    }
}

void StationPage::State::changedLocked()
{
    // A publisher that has a state to publish wakes up for it anyway:
    // waking it for every board would cost the station's loop a system
    // call each time.
    if (publishWanted)
        return;
    publishWanted = true;
    wake.notify_one();
}

void StationPage::State::drawLabelLocked(std::unique_lock<std::mutex>& lock)
{
    const LabelContent content = std::move(*labelWanted);
    labelWanted.reset();
    const std::uint64_t board = labelBoard;
    lock.unlock();
    auto png = options.drawLabel(content);
    lock.lock();
    if (board != boards || inHand)
        return;
    if (png) {
        labelPNG = std::move(png).value();
        // The number makes each board's label a new address, which the
        // browser loads anew.
        view.board.label = "/label.png?board=" + std::to_string(board);
    } else {
        view.board.labelError = png.error().message();
    }
    changedLocked();
}

std::string StationPage::State::stateLocked()
{
    view.busy = inHand || pressWaiting;
    view.counts.lastHour = lastHour.counts(SteadyClock::now());
    view.recent.assign(recent.begin(), recent.end());
    return stateJSON(view);
}

void StationPage::State::publishLocked(bool always)
{
    std::string state = stateLocked();
    if (!always && state == published) {
        if (server)
            server->keepAlive();
        return;
    }
    published = std::move(state);
    if (server)
        server->publish("event: state\ndata: " + published + "\n\n");
}

StationPage::StationPage(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<StationPage>>
StationPage::start(PageOptions options, std::unique_ptr<Ledger> ledger, ButtonPresses* presses)
{
    auto token = newPageToken();
    if (!token)
        return token.error();
    auto state = std::make_unique<State>(std::move(options), std::move(ledger));
    State& s = *state;
    s.token = std::move(token).value();
    s.html = pageHTML(s.token, s.options.station);
    s.presses = presses;
    s.view.station = s.options.station;
    s.view.ledger = s.ledger->name();
    if (!s.options.readOnly && presses)
        s.view.buttonTarget = s.options.buttonTarget;
    s.view.reprint = !s.options.readOnly && s.options.printer;
    s.view.warnFree = s.options.warnFree;
    s.view.board.phase = "waiting";
    s.view.ledgerView = s.readLedger();
    // The label's libraries and fontconfig's configuration, loaded before
    // the page is served (about 100 ms), not while the first board's label
    // is awaited. A label that cannot be drawn says so on its board.
    LabelContent sample;
    sample.serial = "SN-0";
    (void)s.options.drawLabel(sample);

    auto server = HttpServer::start(s.options.listen,
                                    [&s](const HttpRequest& request) { return s.handle(request); });
    if (!server)
        return server.error();
    {
        const std::lock_guard lock(s.mutex);
        s.server = std::move(server).value();
        s.publishLocked(true);
    }
    s.lastRead = SteadyClock::now();
    s.publisher = std::thread([&s] { s.publishLoop(); });
    s.reader = std::thread([&s] { s.readLoop(); });
    if (s.view.reprint)
        s.reprinter = std::thread([&s] { s.reprintLoop(); });
    return std::unique_ptr<StationPage>(new StationPage(std::move(state)));
}

StationPage::~StationPage()
{
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->readWake.notify_all();
    state_->reprintWake.notify_all();
    state_->publisher.join();
    state_->reader.join();
    if (state_->reprinter.joinable())
        state_->reprinter.join();
    // Its thread calls handle(), which needs the state: stopped first.
    std::unique_ptr<HttpServer> server;
    {
        const std::lock_guard lock(state_->mutex);
        server = std::move(state_->server);
    }
    server.reset();
}

void StationPage::boardStarted(const std::string& target, BoardSource source)
{
    const std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (source == BoardSource::Button)
        s.pressWaiting = false;
    s.inHand = true;
    s.handLabel.reset();
    s.view.board = BoardView{};
    s.view.board.phase = "programming";
    s.view.board.source = source == BoardSource::Button ? "button" : "input";
    s.view.board.target = target;
    s.view.board.time = localTimeText(std::chrono::system_clock::now(), false);
    s.changedLocked();
}

void StationPage::boardFinished(const FinishedBoard& board)
{
    const std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const BoardOutcome& outcome = board.outcome;
    const auto result = static_cast<std::size_t>(outcome.result);
    ++s.boards;
    s.labelPNG.clear();
    s.labelWanted = board.label;
    s.labelBoard = s.boards;
    if (outcome.result == BoardResult::Programmed)
        s.handLabel = board.label;
    s.view.board = boardView(board);
    s.recent.push_front(s.view.board);
    if (s.recent.size() > kRecent)
        s.recent.pop_back();
    ++s.view.counts.sinceStart[result];
    s.lastHour.count(outcome.result, SteadyClock::now());
    ++s.metrics.boards[result];
    if (outcome.result != BoardResult::Refused)
        s.metrics.ledgerTime.observe(outcome.ledgerTime);
    s.metrics.lastBoard = std::chrono::duration<double>(board.time.time_since_epoch()).count();
    s.inHand = false;
    if (!s.refreshWanted) {
        s.refreshWanted = true;
        s.readWake.notify_one();
    }
    s.changedLocked();
}
