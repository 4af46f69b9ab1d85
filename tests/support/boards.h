// What the boards say after many stations ran at once, were killed or lost
// their server: the identity idplate reads back from each image, each
// board as the ledger lists it, and each line a station printed. The
// stress tests assert their invariants on these.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// What a board's image, ledger row or station line says about its
// identity.
struct Identity {
    std::string serial;
    std::vector<std::string> macs;
    std::string state; // ledger rows only
    bool operator==(const Identity& other) const
    {
        return serial == other.serial && macs == other.macs;
    }
};

// "SN-000042 02:1a:2b:00:00:54 02:1a:2b:00:00:55 (programmed)", for
// GoogleTest's messages.
void PrintTo(const Identity& id, std::ostream* os);

// The identity in idplate's report of the image at path; nothing when
// idplate does not read a board there.
std::optional<Identity> readImage(const std::string& path);

// Every board in the ledger, by serial number, from idplate-factory list
// -format json; a line it cannot read, or a board listed twice, fails the
// test.
std::map<std::string, Identity> readLedger(const std::string& ledger);

// No serial number and no address on two boards (the map's keys are the
// serial numbers), and every board has addresses.
void expectAllDistinct(const std::map<std::string, Identity>& boards);

// One line of idplate-factory station's output.
struct StationLine {
    std::string target;
    std::string outcome; // "programmed", "failed" or "refused"
    Identity board;      // empty serial: the line names no board
    std::string message; // as the line has it, JSON escapes and all; empty: none
};

// The lines of a station's output. A line that is not one fails the test;
// a last line without its line feed (a station killed as it wrote it) is
// left out.
std::vector<StationLine> readStationLines(const std::string& output);

// A count from the environment, or fallback: the sanitizer build runs
// fewer boards, its point being memory errors rather than numbers.
int countFromEnvironment(const char* name, int fallback);

} // namespace testing_support
