// The station's two promises under stress, on every backend: no serial
// number or MAC address is ever given to two boards, with many stations
// at once; and nothing is lost when a station is killed at any moment.
// Every image is read back with idplate, and the ledger is read through
// the program's own list command.
#include "board_json.h"
#include "ledgers.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// What a board's image or ledger row says about its identity.
struct Identity {
    std::string serial;
    std::vector<std::string> macs;
    std::string state; // ledger rows only
    bool operator==(const Identity& other) const
    {
        return serial == other.serial && macs == other.macs;
    }
};

// The identity in idplate's report of the image at path; nothing when
// idplate does not read a board there.
std::optional<Identity> readImage(const std::string& path)
{
    const RunResult r = runIdplate({"-sysfs-path", path});
    if (r.status != 0)
        return std::nullopt;
    static const std::regex member("\"(serialNumber|mac[0-3])\": \"([^\"]*)\"");
    Identity id;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), member), end; it != end; ++it)
        if ((*it)[1] == "serialNumber")
            id.serial = (*it)[2];
        else
            id.macs.push_back((*it)[2]);
    return id;
}

// Every board in the ledger, by serial number, from list -format json.
std::map<std::string, Identity> readLedger(const std::string& ledger)
{
    const RunResult r = runFactory({"list", "-ledger", ledger, "-format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::regex row(
        "^\\{\"serial\":\"([^\"]*)\",\"variant\":\"[^\"]*\",\"state\":"
        "\"([^\"]*)\".*\"macs\":\\[([^\\]]*)\\]");
    static const std::regex mac("\"([^\"]*)\"");
    std::map<std::string, Identity> boards;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < r.out.size(); ++lines) {
        const std::size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (!std::regex_search(line, m, row)) {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        Identity id{m[1], {}, m[2]};
        const std::string macs = m[3];
        for (std::sregex_iterator it(macs.begin(), macs.end(), mac), e; it != e; ++it)
            id.macs.push_back((*it)[1]);
        EXPECT_TRUE(boards.emplace(id.serial, id).second) << "listed twice: " << id.serial;
    }
    EXPECT_EQ(lines, boards.size());
    return boards;
}

// A count from the environment, or the default: the sanitizer build runs
// fewer boards, its point being memory errors rather than numbers.
int countFromEnvironment(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    const int n = value ? std::atoi(value) : 0;
    return n > 0 ? n : fallback;
}

// No serial number and no address on two boards.
void expectAllDistinct(const std::map<std::string, Identity>& boards)
{
    std::set<std::string> macs;
    for (const auto& [serial, id] : boards) {
        EXPECT_FALSE(id.macs.empty()) << serial;
        for (const std::string& m : id.macs)
            EXPECT_TRUE(macs.insert(m).second) << m << " given twice, again to " << serial;
    }
}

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

    std::vector<std::string> program(const std::string& station, const std::string& templ,
                                     const std::string& target) const
    {
        return {"program", "-ledger", ledger_,      "-template",       templ, "-station",
                station,   "-date",   "01.02.2024", "-ledger-timeout", "60",  target};
    }

    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    TempDir dir_;
    std::string ledger_;
    std::string duko_;
    std::string wizu_;
};

TEST_P(StationStressTest, StationsAtOnceNeverShareAnIdentity)
{
    constexpr int kStations = 8;
    const int boards = countFromEnvironment("IDPLATE_STRESS_BOARDS", 100);
    // Each station is a thread starting its runs one after the other, as a
    // station's operator does; the threads only start and wait.
    std::vector<std::thread> stations;
    std::vector<std::string> failures(kStations);
    for (int s = 0; s < kStations; ++s)
        stations.emplace_back([&, s] {
            const std::string name = "st" + std::to_string(s);
            for (int b = 0; b < boards; ++b) {
                const std::string target = path(name + "-" + std::to_string(b) + ".bin");
                const std::string err = path(name + ".err");
                const pid_t pid =
                    startFactory(program(name, b % 2 ? wizu_ : duko_, target), "/dev/null", err);
                if (const int status = waitFor(pid); status != 0)
                    failures[static_cast<std::size_t>(s)] +=
                        target + ": status " + std::to_string(status) + ": " + readFile(err);
            }
        });
    for (std::thread& t : stations)
        t.join();
    for (const std::string& f : failures)
        EXPECT_EQ(f, "");

    const auto ledger = readLedger(ledger_);
    EXPECT_EQ(ledger.size(), static_cast<std::size_t>(kStations * boards));
    expectAllDistinct(ledger);
    std::set<std::string> serials;
    for (int s = 0; s < kStations; ++s)
        for (int b = 0; b < boards; ++b) {
            const std::string target = "st" + std::to_string(s) + "-" + std::to_string(b) + ".bin";
            const auto image = readImage(path(target));
            ASSERT_TRUE(image) << target;
            EXPECT_EQ(image->macs.size(), b % 2 ? 4u : 2u) << target;
            EXPECT_TRUE(serials.insert(image->serial).second) << image->serial << " twice";
            const auto row = ledger.find(image->serial);
            ASSERT_NE(row, ledger.end()) << image->serial << " of " << target << " not recorded";
            EXPECT_EQ(row->second, *image) << target;
            EXPECT_EQ(row->second.state, "programmed") << target;
        }
}

TEST_P(StationStressTest, KilledStationsLoseNothing)
{
    // How long one run takes here, so that the kills fall anywhere in it:
    // opening the ledger, allocating, writing, reading back, recording.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(waitFor(startFactory(program("calibrate", duko_, path("calibrate.bin")), "/dev/null",
                                   path("calibrate.err"))),
              0)
        << readFile(path("calibrate.err"));
    const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, runTime.count() * 5 / 4);
    const int runs = countFromEnvironment("IDPLATE_STRESS_KILLS", 60);
    int killed = 0;
    for (int run = 0; run < runs; ++run) {
        const std::string target = path("run" + std::to_string(run) + ".bin");
        const pid_t pid = startFactory(program("crash", run % 2 ? wizu_ : duko_, target),
                                       "/dev/null", path("run.err"));
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(pid, SIGKILL);
        const int status = waitFor(pid);
        killed += status == 128 + SIGKILL;
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status << readFile(path("run.err"));
    }

    const auto ledger = readLedger(ledger_);
    expectAllDistinct(ledger);
    int interrupted = 0;
    for (const auto& [serial, id] : ledger)
        interrupted += id.state == "allocated";
    // Every image that reached its target is in the ledger, as written.
    int written = 0;
    for (int run = 0; run < runs; ++run) {
        const auto image = readImage(path("run" + std::to_string(run) + ".bin"));
        if (!image)
            continue;
        ++written;
        const auto row = ledger.find(image->serial);
        ASSERT_NE(row, ledger.end()) << image->serial << " reached its target unrecorded";
        EXPECT_EQ(row->second, *image);
        EXPECT_TRUE(row->second.state == "programmed" || row->second.state == "allocated")
            << row->second.state;
    }
    std::cout << "[          ] " << runs << " runs, " << killed << " killed, " << written
              << " images written, " << ledger.size() << " boards in the ledger, " << interrupted
              << " listed allocated\n";

    // Nothing is given twice afterwards: new boards get new identities.
    for (int more = 0; more < 4; ++more) {
        const std::string target = path("after" + std::to_string(more) + ".bin");
        ASSERT_EQ(waitFor(startFactory(program("after", more % 2 ? wizu_ : duko_, target),
                                       "/dev/null", path("after.err"))),
                  0)
            << readFile(path("after.err"));
    }
    const auto after = readLedger(ledger_);
    EXPECT_EQ(after.size(), ledger.size() + 4);
    expectAllDistinct(after);
    for (const auto& [serial, id] : ledger) {
        ASSERT_TRUE(after.count(serial));
        EXPECT_EQ(after.at(serial), id) << serial << " changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StationStressTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), backendCaseName);

} // namespace
