// Stations that stay up, on a PostgreSQL server of the test's own (with
// PostgreSQL's durability settings, so that a crash loses what a crash
// loses), directly and through PgBouncer: while they program board after
// board, the server is restarted as a crash would (an immediate shutdown)
// and their backends are killed, at moments drawn from a printed seed. The
// stations reconnect and carry on; afterwards nothing is given twice,
// nothing is on a chip that the ledger does not hold, and every board has
// a clear outcome.
#include "board_json.h"
#include "boards.h"
#include "ledgers.h"
#include "postgres_server.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace testing_support;

namespace {

constexpr int kStations = 4;
// Targets given to each station before the first disruption and after each.
constexpr int kBatch = 6;

// A station that stays up, fed its targets through a FIFO that the test
// holds open, so that its input ends only when the test says so.
// A station fed numbered targets of its own, each made empty just before
// its line goes out.
class Station {
public:
    Station(const TempDir& dir, const std::string& name, const std::vector<std::string>& args)
            : dir_(dir), name_(name), process_(args, dir, name)
    {}

    // count more targets on the station's input.
    void feed(int count)
    {
        for (int i = 0; i < count; ++i) {
            targets_.push_back(
                dir_.write(name_ + "-" + std::to_string(targets_.size()) + ".bin", ""));
            if (!process_.feed(targets_.back()))
                throw std::runtime_error("write to " + name_);
        }
    }

    void endInput() { process_.endInput(); }
    bool up() const { return process_.up(); }
    int wait() { return process_.wait(); }
    const std::vector<std::string>& targets() const { return targets_; }
    const std::string& out() const { return process_.outPath(); }
    const std::string& err() const { return process_.errPath(); }

private:
    const TempDir& dir_;
    std::string name_;
    StationProcess process_;
    std::vector<std::string> targets_;
};

enum class Disruption { Restart, KillBackends };

// What a station wrote to standard error, but the server's notice of an
// immediate shutdown: libpq hands a notice that arrives while a connection
// is starting (a reconnection just as the server goes down) to its
// default processor, which writes it there, before the station can take
// its notices itself.
std::string withoutShutdownNotices(const std::string& err, int& notices)
{
    static const std::string notice =
        "WARNING:  terminating connection due to immediate shutdown command\n";
    std::string rest;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        if (err.compare(at, end - at, notice) == 0)
            ++notices;
        else
            rest.append(err, at, end - at);
        at = end;
    }
    return rest;
}

class StationRestartTest : public ::testing::TestWithParam<Backend> {};

TEST_P(StationRestartTest, StationsCarryOnThroughRestartsAndKilledBackends)
{
    OwnPostgresServer server;
    if (!server.running())
        IDPLATE_SKIP_WITHOUT_POSTGRES(server.reason());
    const bool pooled = GetParam() == Backend::PgBouncer;
    if (pooled && !server.pgbouncer())
        IDPLATE_SKIP_WITHOUT_POSTGRES(server.pgbouncerReason());
    const std::string ledger = server.createDatabase("ledger", pooled);
    TempDir dir;
    const RunResult init = runFactory(
        {"init", "-ledger", ledger, "-serial", "SN-######", "-mac-pool", "02:1a:2b:00:00:00/32"});
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string templates[] = {dir.write("duko.json", BoardJSON::duKo().text()),
                                     dir.write("wizu.json", BoardJSON::wiZu().text())};

    // Half restarts, half killed backends, in an order and at moments from
    // the seed. A restart takes the server a second or two; the stations'
    // ledger timeout is well past that.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int count = countFromEnvironment("IDPLATE_RESTART_DISRUPTIONS", 8);
    std::vector<Disruption> disruptions(static_cast<std::size_t>(count), Disruption::Restart);
    std::fill(disruptions.begin() + count / 2, disruptions.end(), Disruption::KillBackends);
    std::shuffle(disruptions.begin(), disruptions.end(), random);
    std::uniform_int_distribution<int> pause(0, 600);

    std::vector<std::unique_ptr<Station>> stations;
    for (int s = 0; s < kStations; ++s) {
        const std::string name = "st" + std::to_string(s);
        stations.push_back(std::make_unique<Station>(
            dir, name,
            std::vector<std::string>{"-ledger", ledger, "-template", templates[s % 2], "-station",
                                     name, "-date", "01.02.2024", "-ledger-timeout", "120"}));
        stations.back()->feed(kBatch);
    }
    // A server that is down when a station starts is a refusal to start;
    // these stations are up before anything happens to it.
    for (const auto& station : stations)
        ASSERT_TRUE(station->up()) << readFile(station->err());
    for (const Disruption disruption : disruptions) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (disruption == Disruption::Restart) {
            const RunResult crash = server.crash();
            EXPECT_EQ(crash.status, 0) << crash.err;
        } else {
            PostgresSession admin(server.adminUri("postgres"));
            admin.query(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = 'ledger' AND pid <> pg_backend_pid()");
        }
        for (auto& station : stations)
            station->feed(kBatch);
    }
    for (auto& station : stations)
        station->endInput();

    // Every target has its line, in order: programmed, or failed with the
    // reason. A board may fail (a connection that broke once too often);
    // the station never stops, never prints anything else, and never
    // leaves a board without an outcome.
    std::map<std::string, StationLine> lines;
    int notices = 0;
    for (auto& station : stations) {
        const int status = station->wait();
        EXPECT_TRUE(status == 0 || status == 1) << status;
        EXPECT_EQ(withoutShutdownNotices(readFile(station->err()), notices), "");
        const auto printed = readStationLines(readFile(station->out()));
        ASSERT_EQ(printed.size(), station->targets().size()) << station->out();
        for (std::size_t i = 0; i < printed.size(); ++i) {
            EXPECT_EQ(printed[i].target, station->targets()[i]);
            EXPECT_TRUE(printed[i].outcome == "programmed" ||
                        (printed[i].outcome == "failed" && !printed[i].message.empty()))
                << printed[i].target << ": " << printed[i].outcome << " " << printed[i].message;
            lines[printed[i].target] = printed[i];
        }
        const bool allProgrammed =
            std::all_of(printed.begin(), printed.end(),
                        [](const StationLine& line) { return line.outcome == "programmed"; });
        EXPECT_EQ(status, allProgrammed ? 0 : 1);
    }

    const auto boards = readLedger(ledger);
    expectAllDistinct(boards);
    // What each target says it got, from its image and from its line: no
    // serial number and no address on two targets.
    std::map<std::string, std::string> serialOf; // serial -> target
    std::map<std::string, std::string> macOf;    // address -> target
    auto given = [&](const std::string& target, const Identity& id) {
        const auto [serial, fresh] = serialOf.emplace(id.serial, target);
        EXPECT_TRUE(fresh || serial->second == target)
            << id.serial << " on " << serial->second << " and " << target;
        for (const std::string& mac : id.macs) {
            const auto [other, new_] = macOf.emplace(mac, target);
            EXPECT_TRUE(new_ || other->second == target)
                << mac << " on " << other->second << " and " << target;
        }
    };
    int programmed = 0, failed = 0, lostRecords = 0;
    for (const auto& [target, line] : lines) {
        const auto image = readImage(target);
        if (image) {
            given(target, *image);
            // Nothing on a chip that the ledger does not hold as written.
            const auto row = boards.find(image->serial);
            if (row == boards.end())
                ADD_FAILURE() << image->serial << " on " << target << " is not in the ledger";
            else
                EXPECT_EQ(row->second, *image) << target;
        }
        if (!line.board.serial.empty()) {
            given(target, line.board);
            const auto row = boards.find(line.board.serial);
            if (row == boards.end()) {
                ADD_FAILURE() << line.board.serial << " of " << target << " is not in the ledger";
                continue;
            }
            EXPECT_EQ(row->second, line.board) << target;
            if (line.outcome == "programmed") {
                // What was recorded after the write does not wait for the
                // disk: a crash just after it sets the board back to
                // allocated, its identity still taken.
                EXPECT_TRUE(row->second.state == "programmed" || row->second.state == "allocated")
                    << target << ": " << row->second.state;
                lostRecords += row->second.state == "allocated";
            } else {
                EXPECT_NE(row->second.state, "programmed") << target;
            }
        }
        if (line.outcome == "programmed") {
            ++programmed;
            EXPECT_TRUE(image && *image == line.board) << target;
        } else {
            ++failed;
            std::cout << "[          ] " << target << ": " << line.message << "\n";
            // A board that failed before it had an identity was never
            // written.
            if (line.board.serial.empty()) {
                EXPECT_FALSE(image) << target;
            }
        }
    }
    std::cout << "[          ] " << count << " disruptions, " << lines.size()
              << " boards: " << programmed << " programmed, " << failed << " failed; "
              << boards.size() << " boards in the ledger, " << lostRecords
              << " programmed but listed allocated after a crash; " << notices
              << " notices of a shutdown on standard error\n";

    // The floor goes on: new boards get new identities.
    Station after(
        dir, "after",
        {"-ledger", ledger, "-template", templates[1], "-station", "after", "-date", "01.02.2024"});
    after.feed(2);
    after.endInput();
    EXPECT_EQ(after.wait(), 0) << readFile(after.err());
    for (const StationLine& line : readStationLines(readFile(after.out()))) {
        EXPECT_EQ(line.outcome, "programmed") << line.message;
        EXPECT_FALSE(boards.count(line.board.serial)) << line.board.serial << " given again";
        for (const std::string& mac : line.board.macs)
            EXPECT_FALSE(macOf.count(mac)) << mac << " given again";
    }
    expectAllDistinct(readLedger(ledger));
}

INSTANTIATE_TEST_SUITE_P(Servers, StationRestartTest,
                         ::testing::Values(Backend::PostgreSQL, Backend::PgBouncer),
                         backendCaseName);

} // namespace
