#include "boards.h"

#include "ledgers.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <set>

namespace testing_support {

namespace {

// The quoted texts of a JSON array of texts: "a","b".
std::vector<std::string> texts(const std::string& list)
{
    static const std::regex text("\"([^\"]*)\"");
    std::vector<std::string> found;
    for (std::sregex_iterator it(list.begin(), list.end(), text), end; it != end; ++it)
        found.push_back((*it)[1]);
    return found;
}

// Calls line(text) for every line of text that ends in a line feed; the
// rest after the last one is returned.
template <typename Line>
std::string forEachLine(const std::string& text, Line&& line)
{
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        line(text.substr(at, end - at));
    return text.substr(at);
}

} // namespace

void PrintTo(const Identity& id, std::ostream* os)
{
    *os << id.serial;
    for (const std::string& mac : id.macs)
        *os << " " << mac;
    if (!id.state.empty())
        *os << " (" << id.state << ")";
}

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

std::map<std::string, Identity> readLedger(const std::string& ledger)
{
    const RunResult r = runFactory({"list", "-ledger", ledger, "-format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::regex row(
        "^\\{\"serial\":\"([^\"]*)\",\"variant\":\"[^\"]*\",\"state\":"
        "\"([^\"]*)\".*\"macs\":\\[([^\\]]*)\\]");
    std::map<std::string, Identity> boards;
    const std::string rest = forEachLine(r.out, [&](const std::string& line) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) {
            ADD_FAILURE() << "unexpected line: " << line;
            return;
        }
        Identity id{m[1], texts(m[3]), m[2]};
        EXPECT_TRUE(boards.emplace(id.serial, id).second) << "listed twice: " << id.serial;
    });
    EXPECT_EQ(rest, "");
    return boards;
}

void expectAllDistinct(const std::map<std::string, Identity>& boards)
{
    std::set<std::string> macs;
    for (const auto& [serial, id] : boards) {
        EXPECT_FALSE(id.macs.empty()) << serial;
        for (const std::string& m : id.macs)
            EXPECT_TRUE(macs.insert(m).second) << m << " given twice, again to " << serial;
    }
}

std::vector<StationLine> readStationLines(const std::string& output)
{
    static const std::regex line(
        "^\\{\"target\":\"([^\"]*)\",\"outcome\":\"(programmed|failed|refused)\""
        "(,\"serial\":\"([^\"]*)\",\"variant\":\"[^\"]*\",\"macs\":\\[([^\\]]*)\\])?"
        "(,\"message\":\"(.+)\")?\\}$");
    std::vector<StationLine> lines;
    forEachLine(output, [&](const std::string& text) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            ADD_FAILURE() << "not a station's line: " << text;
            return;
        }
        lines.push_back({m[1], m[2], {m[4], texts(m[5]), ""}, m[7]});
    });
    return lines;
}

int countFromEnvironment(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    const int n = value ? std::atoi(value) : 0;
    return n > 0 ? n : fallback;
}

} // namespace testing_support
