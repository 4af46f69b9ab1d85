// The station's two promises under stress, on every backend (PostgreSQL
// also through PgBouncer, as a large floor reaches it): no serial number
// or MAC address is ever given to two boards, with many stations at once;
// and nothing is lost when a station is killed at any moment. Both for
// stations that run one process per board (program) and for stations that
// stay up (station). Every image is read back with idplate, and the ledger
// is read through the program's own list command.
#include "board_json.h"
#include "boards.h"
#include "ledgers.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr int kStations = 8;

// A target and the number of addresses of the board it is to take.
struct Target {
    std::string path;
    std::size_t macs;
};

class StationStressTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        const auto fresh = freshLedger(GetParam(), dir_);
        if (fresh.location.empty())
            GTEST_SKIP() << fresh.skipReason;
        ledger_ = fresh.location;
        const RunResult init = runFactory({"init", "-ledger", ledger_, "-serial", "SN-######",
                                           "-mac-pool", "02:1a:2b:00:00:00/32"});
        ASSERT_EQ(init.status, 0) << init.err;
        duko_ = dir_.write("duko.json", BoardJSON::duKo().text());
        wizu_ = dir_.write("wizu.json", BoardJSON::wiZu().text());
    }

    const std::string& templateFor(int n) const { return n % 2 ? wizu_ : duko_; }
    static std::size_t macsFor(int n) { return n % 2 ? 4 : 2; }

    std::vector<std::string> program(const std::string& station, const std::string& templ,
                                     const std::string& target) const
    {
        return {"program", "-ledger", ledger_,      "-template",       templ, "-station",
                station,   "-date",   "01.02.2024", "-ledger-timeout", "60",  target};
    }

    std::vector<std::string> station(const std::string& name, const std::string& templ) const
    {
        return {"station", "-ledger", ledger_,      "-template",       templ, "-station",
                name,      "-date",   "01.02.2024", "-ledger-timeout", "60"};
    }

    // A station's input: count targets named PREFIX-N.bin, created empty
    // (a station that stays up takes only targets that exist, as EEPROM
    // nodes do), one per line. The input file's path.
    std::string stationInput(const std::string& prefix, int count,
                             std::vector<std::string>& targets) const
    {
        std::string input;
        for (int b = 0; b < count; ++b) {
            targets.push_back(dir_.write(prefix + "-" + std::to_string(b) + ".bin", ""));
            input += targets.back() + "\n";
        }
        return dir_.write(prefix + ".in", input);
    }

    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // Every target holds a board that idplate reads, with its number of
    // addresses, no two the same serial number, each in the ledger as
    // programmed with the image's identity; and the ledger holds nothing
    // else. The identities by target.
    std::map<std::string, Identity> expectAllProgrammed(const std::vector<Target>& targets)
    {
        const auto ledger = readLedger(ledger_);
        EXPECT_EQ(ledger.size(), targets.size());
        expectAllDistinct(ledger);
        std::set<std::string> serials;
        std::map<std::string, Identity> images;
        for (const Target& target : targets) {
            const auto image = readImage(target.path);
            if (!image) {
                ADD_FAILURE() << target.path << " holds no board";
                continue;
            }
            images[target.path] = *image;
            EXPECT_EQ(image->macs.size(), target.macs) << target.path;
            EXPECT_TRUE(serials.insert(image->serial).second) << image->serial << " twice";
            const auto row = ledger.find(image->serial);
            if (row == ledger.end()) {
                ADD_FAILURE() << image->serial << " of " << target.path << " not recorded";
                continue;
            }
            EXPECT_EQ(row->second, *image) << target.path;
            EXPECT_EQ(row->second.state, "programmed") << target.path;
        }
        return images;
    }

    // After the kills: every image that reached its target is in the
    // ledger as written, and every board the ledger has as programmed is on
    // a target; nothing is given twice; the interrupted boards, at most one
    // per kill, are allocated. Then new boards get new identities, and
    // nothing known before changes. start runs one new board onto target n.
    template <typename Start>
    void expectNothingLost(const std::vector<std::string>& targets, int killed, Start&& start)
    {
        const auto ledger = readLedger(ledger_);
        expectAllDistinct(ledger);
        std::set<std::string> onTargets;
        for (const std::string& target : targets) {
            const auto image = readImage(target);
            if (!image)
                continue;
            EXPECT_TRUE(onTargets.insert(image->serial).second) << image->serial << " twice";
            const auto row = ledger.find(image->serial);
            if (row == ledger.end()) {
                ADD_FAILURE() << image->serial << " reached " << target << " unrecorded";
                continue;
            }
            EXPECT_EQ(row->second, *image) << target;
            EXPECT_TRUE(row->second.state == "programmed" || row->second.state == "allocated")
                << row->second.state;
        }
        int interrupted = 0;
        for (const auto& [serial, id] : ledger) {
            interrupted += id.state == "allocated";
            EXPECT_TRUE(id.state != "programmed" || onTargets.count(serial))
                << serial << " programmed on no target";
        }
        EXPECT_LE(interrupted, killed);
        std::cout << "[          ] " << killed << " killed, " << onTargets.size()
                  << " images written, " << ledger.size() << " boards in the ledger, "
                  << interrupted << " listed allocated\n";

        for (int more = 0; more < 4; ++more)
            ASSERT_EQ(start(more), 0) << readFile(path("after.err"));
        const auto after = readLedger(ledger_);
        EXPECT_EQ(after.size(), ledger.size() + 4);
        expectAllDistinct(after);
        for (const auto& [serial, id] : ledger) {
            ASSERT_TRUE(after.count(serial));
            EXPECT_EQ(after.at(serial), id) << serial << " changed";
        }
    }

    TempDir dir_;
    std::string ledger_;
    std::string duko_;
    std::string wizu_;
};

TEST_P(StationStressTest, StationsAtOnceNeverShareAnIdentity)
{
    const int boards = countFromEnvironment("IDPLATE_STRESS_BOARDS", 100);
    // Each station is a thread starting its runs one after the other, as a
    // station's operator does; the threads only start and wait.
    std::vector<std::thread> stations;
    std::vector<std::string> failures(kStations);
    std::vector<Target> targets;
    for (int s = 0; s < kStations; ++s)
        for (int b = 0; b < boards; ++b)
            targets.push_back(
                {path("st" + std::to_string(s) + "-" + std::to_string(b) + ".bin"), macsFor(b)});
    for (int s = 0; s < kStations; ++s)
        stations.emplace_back([&, s] {
            const std::string name = "st" + std::to_string(s);
            for (int b = 0; b < boards; ++b) {
                const std::string& target = targets[static_cast<std::size_t>(s * boards + b)].path;
                const std::string err = path(name + ".err");
                const pid_t pid =
                    startFactory(program(name, templateFor(b), target), "/dev/null", err);
                if (const int status = waitFor(pid); status != 0)
                    failures[static_cast<std::size_t>(s)] +=
                        target + ": status " + std::to_string(status) + ": " + readFile(err);
            }
        });
    for (std::thread& t : stations)
        t.join();
    for (const std::string& f : failures)
        EXPECT_EQ(f, "");
    expectAllProgrammed(targets);
}

// The same floor with stations that stay up: each station process programs
// its whole input on one connection, and every line it prints is the
// board on that target.
TEST_P(StationStressTest, StationsThatStayUpNeverShareAnIdentity)
{
    const int boards = countFromEnvironment("IDPLATE_STRESS_BOARDS", 100);
    struct Station {
        std::string name;
        std::vector<std::string> targets; // its input, in order
        pid_t pid;
    };
    std::vector<Station> stations;
    std::vector<Target> targets;
    for (int s = 0; s < kStations; ++s) {
        Station& station = stations.emplace_back(Station{"st" + std::to_string(s), {}, -1});
        const std::string input = stationInput(station.name, boards, station.targets);
        for (const std::string& target : station.targets)
            targets.push_back({target, macsFor(s)});
        station.pid = startFactory(this->station(station.name, templateFor(s)),
                                   path(station.name + ".out"), path(station.name + ".err"), input);
    }
    for (const Station& station : stations) {
        EXPECT_EQ(waitFor(station.pid), 0) << readFile(path(station.name + ".err"));
        EXPECT_EQ(readFile(path(station.name + ".err")), "");
    }
    const auto images = expectAllProgrammed(targets);
    for (const Station& station : stations) {
        const auto lines = readStationLines(readFile(path(station.name + ".out")));
        ASSERT_EQ(lines.size(), station.targets.size());
        for (std::size_t b = 0; b < lines.size(); ++b) {
            const StationLine& line = lines[b];
            EXPECT_EQ(line.target, station.targets[b]);
            EXPECT_EQ(line.outcome, "programmed") << line.target << ": " << line.message;
            EXPECT_EQ(line.message, "") << line.target;
            const auto image = images.find(line.target);
            EXPECT_TRUE(image != images.end() && line.board == image->second) << line.target;
        }
    }
}

// The moments of the kills, from a seed printed with every failure,
// spread over a little more than a run takes here (timed once, as it is
// made), so that they fall anywhere in one.
class KillMoments {
public:
    template <typename Run>
    explicit KillMoments(Run&& run) : seed(std::random_device{}()), random_(seed)
    {
        const auto start = std::chrono::steady_clock::now();
        run();
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        delay_ = std::uniform_int_distribution<long>(0, took.count() * 5 / 4);
    }

    std::chrono::microseconds next() { return std::chrono::microseconds(delay_(random_)); }

    const unsigned seed;

private:
    std::mt19937 random_;
    std::uniform_int_distribution<long> delay_;
};

TEST_P(StationStressTest, KilledStationsLoseNothing)
{
    // One run: opening the ledger, allocating, writing, reading back,
    // recording.
    KillMoments moments([&] {
        ASSERT_EQ(waitFor(startFactory(program("calibrate", duko_, path("calibrate.bin")),
                                       "/dev/null", path("calibrate.err"))),
                  0)
            << readFile(path("calibrate.err"));
    });
    SCOPED_TRACE("seed " + std::to_string(moments.seed));
    const int runs = countFromEnvironment("IDPLATE_STRESS_KILLS", 60);
    int killed = 0;
    std::vector<std::string> targets{path("calibrate.bin")};
    for (int run = 0; run < runs; ++run) {
        targets.push_back(path("run" + std::to_string(run) + ".bin"));
        const pid_t pid = startFactory(program("crash", templateFor(run), targets.back()),
                                       "/dev/null", path("run.err"));
        std::this_thread::sleep_for(moments.next());
        ::kill(pid, SIGKILL);
        const int status = waitFor(pid);
        killed += status == 128 + SIGKILL;
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status << readFile(path("run.err"));
    }
    expectNothingLost(targets, killed, [&](int more) {
        return waitFor(startFactory(
            program("after", templateFor(more), path("after" + std::to_string(more) + ".bin")),
            "/dev/null", path("after.err")));
    });
}

// Stations that stay up, killed at any moment: in the middle of a board,
// between two, while starting. Two at a time, so that a kill also falls
// while the other station waits for the ledger. Every line a killed
// station printed stands: its board is on its target and in the ledger.
TEST_P(StationStressTest, KilledStationsThatStayUpLoseNothing)
{
    constexpr int kAtOnce = 2;
    constexpr int kBoards = 4;
    std::vector<std::string> targets;
    // One station's whole input: opening the ledger, then its boards.
    KillMoments moments([&] {
        const std::string input = stationInput("calibrate", kBoards, targets);
        ASSERT_EQ(waitFor(startFactory(station("calibrate", duko_), "/dev/null",
                                       path("calibrate.err"), input)),
                  0)
            << readFile(path("calibrate.err"));
    });
    SCOPED_TRACE("seed " + std::to_string(moments.seed));
    const int kills = countFromEnvironment("IDPLATE_STRESS_KILLS", 60);
    int killed = 0;
    std::vector<std::string> outputs;
    for (int round = 0; round * kAtOnce < kills; ++round) {
        // Each station with its own moment, the earlier one killed first.
        std::vector<std::pair<std::chrono::microseconds, pid_t>> stations;
        for (int s = 0; s < kAtOnce; ++s) {
            const std::string name = "k" + std::to_string(round) + "-" + std::to_string(s);
            const std::string input = stationInput(name, kBoards, targets);
            outputs.push_back(path(name + ".out"));
            stations.emplace_back(moments.next(),
                                  startFactory(station("crash", templateFor(s)), outputs.back(),
                                               path("run.err"), input));
        }
        const auto started = std::chrono::steady_clock::now();
        std::sort(stations.begin(), stations.end());
        for (const auto& [moment, pid] : stations) {
            std::this_thread::sleep_until(started + moment);
            ::kill(pid, SIGKILL);
        }
        for (const auto& [moment, pid] : stations) {
            const int status = waitFor(pid);
            killed += status == 128 + SIGKILL;
            EXPECT_TRUE(status == 0 || status == 128 + SIGKILL)
                << status << readFile(path("run.err"));
        }
    }

    std::size_t printed = 0;
    const auto ledger = readLedger(ledger_);
    for (const std::string& output : outputs)
        for (const StationLine& line : readStationLines(readFile(output))) {
            ++printed;
            EXPECT_EQ(line.outcome, "programmed") << line.target << ": " << line.message;
            EXPECT_EQ(readImage(line.target), line.board) << line.target;
            const auto row = ledger.find(line.board.serial);
            ASSERT_NE(row, ledger.end()) << line.board.serial << " of " << line.target;
            EXPECT_EQ(row->second.state, "programmed") << line.target;
        }
    std::cout << "[          ] " << printed << " lines printed before the kills\n";
    expectNothingLost(targets, killed, [&](int more) {
        std::vector<std::string> after;
        const std::string input = stationInput("after" + std::to_string(more), 1, after);
        return waitFor(startFactory(station("after", templateFor(more)), "/dev/null",
                                    path("after.err"), input));
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, StationStressTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL,
                                           Backend::PgBouncer),
                         backendCaseName);

} // namespace
