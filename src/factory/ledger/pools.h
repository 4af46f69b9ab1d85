// The arithmetic of the two things the station hands out: serial numbers
// from a pattern with one run of '#' (a zero-padded decimal counter), and
// blocks of consecutive MAC addresses from pools of addresses. Pure: the
// ledger's backends keep the state, this decides what it means.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A MAC address as a 48-bit number, first byte highest: consecutive
// addresses are consecutive numbers.
using MacNumber = std::uint64_t;

inline constexpr MacNumber kLastMac = (MacNumber{1} << 48) - 1;

// "aa:bb:cc:dd:ee:ff".
std::string macText(MacNumber mac);

// Both ends included.
struct MacRange {
    MacNumber first = 0;
    MacNumber last = 0;

    std::uint64_t size() const { return last - first + 1; }
    bool operator==(const MacRange&) const = default;
};

// "FIRST-LAST".
std::string rangeText(const MacRange& range);

// FIRST-LAST (two addresses, both in the pool) or BASE/BITS (every address
// that shares the first BITS bits of BASE, as an IEEE MA-L /24, MA-M /28 or
// MA-S /36 block is written; BASE has no bit set past them). Refused: a
// reversed range, one holding a multicast or the all-zero address.
Result<MacRange> parseMacRange(std::string_view text);

// A pool as the ledger keeps it: its range and the lowest address no board
// has been given. Addresses are never given back (a failed or voided
// board keeps its own), so everything below next is used and everything
// from next on is free.
struct Pool {
    MacRange range;
    MacNumber next = 0;

    std::uint64_t used() const { return next - range.first; }
    std::uint64_t free() const { return range.last + 1 - next; }
};

// A new range must not share an address with any pool (nor with an
// earlier range of the same command).
std::optional<Error> checkNoOverlap(std::span<const Pool> pools, const MacRange& range);

// count consecutive addresses for one board, all from one pool: the lowest
// free block. A block never straddles two pools, even adjacent ones, so the
// addresses of a board share the pool (and the vendor prefix) it names.
struct MacBlock {
    std::size_t pool = 0; // index into the pools given
    MacNumber first = 0;
    unsigned count = 0;
};
// pools in any order. Refused when no pool holds count free addresses; the
// message says how many remain.
Result<MacBlock> takeMacBlock(std::span<const Pool> pools, unsigned count,
                              std::string_view variant);

// "SN-######": prefix, one run of '#', suffix; the run is the counter,
// written zero-padded to its width.
struct SerialPattern {
    std::string prefix;
    unsigned width = 0;
    std::string suffix;

    // The highest counter the run holds: 10^width - 1.
    std::uint64_t maxCounter() const;
    // How many serial numbers remain from counter next on.
    std::uint64_t freeFrom(std::uint64_t next) const;
    std::string text() const { return prefix + std::string(width, '#') + suffix; }
    // The serial number of counter, which must be at most maxCounter().
    std::string serial(std::uint64_t counter) const;
};

// One run of '#', at most 18 of them; the rest printable ASCII without
// blanks; every serial number at most 32 bytes, the field's width.
Result<SerialPattern> parseSerialPattern(std::string_view text);

// A counter as -serial-start gives it: decimal, within the pattern's run.
Result<std::uint64_t> parseSerialStart(std::string_view text, const SerialPattern& pattern);

// The serial number for the counter the ledger holds next; refused when the
// counter has outgrown the pattern's run.
Result<std::string> takeSerial(const SerialPattern& pattern, std::uint64_t counter);

// How many addresses a board of this variant takes: 2 for DU-KO (mac0,
// mac1), 4 for WI-ZU (mac0 to mac3); 0 for anything else.
unsigned macsPerBoard(std::string_view variant);
