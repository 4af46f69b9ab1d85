/*
 * Turns MAC ranges and serial patterns from text into numbers and back, and picks the next address
 * block or serial number from the state it is given. parseMacRange and parseSerialPattern do the
 * checking, so the later arithmetic can rely on ordered ranges and on counters that fit 64 bits.
 * takeMacBlock and takeSerial change nothing: until the caller stores the advanced address and
 * counter, the same values come out again. Malformed text gives a plain Error, an overlap or an
 * exhausted supply a refusal.
 */
#include "ledger/pools.h"

#include "eeprom.h"
#include "text.h"

#include <algorithm>
#include <array>

namespace {

std::optional<MacNumber> parseMac(std::string_view text)
{
    const auto bytes = parseMACText(text);
    if (!bytes)
        return std::nullopt;
    MacNumber mac = 0;
    for (std::uint8_t b : *bytes)
        mac = mac << 8 | b;
    return mac;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max)
{
    // Nineteen digits stay below 2^64, so the sum below cannot overflow before it is compared with
    // max. Leading zeros count towards the nineteen.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > max)
        return std::nullopt;
    return n;
}

// The first byte of an address is its top eight bits; its lowest bit marks
// a group (multicast) address.
std::uint64_t firstByte(MacNumber mac)
{
    return mac >> 40;
}

} // namespace

std::string macText(MacNumber mac)
{
    std::array<std::uint8_t, 6> bytes{};
    // Byte 0 comes from a shift by 40 bits and byte 5 from a shift by 0, the reverse of parseMac.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(mac >> (8 * (5 - i)));
    return fmtMAC(bytes);
}

std::string rangeText(const MacRange& range)
{
    return macText(range.first) + "-" + macText(range.last);
}

Result<MacRange> parseMacRange(std::string_view text)
{
    MacRange range;
    const std::string shown = quote(text);
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto base = parseMac(text.substr(0, slash));
        const auto bits = parseDecimal(text.substr(slash + 1), 48);
        if (!base || !bits || *bits == 0)
            return Error(shown + " is not FIRST-LAST or BASE/BITS (BITS 1 to 48)");
        // The mask covers the free low bits: /28 leaves 20 of them, 0xfffff, and /48 leaves none,
        // a range of one address.
        const std::uint64_t hostMask = (std::uint64_t{1} << (48 - *bits)) - 1;
        if (*base & hostMask)
            return Error(shown + ": " + macText(*base) + " has bits set past the first " +
                         std::to_string(*bits) + " (the block starts at " +
                         macText(*base & ~hostMask) + ")");
        range = {*base, *base | hostMask};
    } else {
        // A MAC address holds colons, never a dash, so the dash is the one
        // between the two ends.
        const auto dash = text.find('-');
        // Without the npos checks a lone address would pass as both ends: npos as a length takes
        // the whole text, and npos + 1 wraps to 0.
        const auto first =
            dash == std::string_view::npos ? std::nullopt : parseMac(text.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? std::nullopt : parseMac(text.substr(dash + 1));
        if (!first || !last)
            return Error(shown + " is not FIRST-LAST or BASE/BITS (BITS 1 to 48)");
        if (*first > *last)
            return Error(shown + " is reversed: " + macText(*first) + " comes after " +
                         macText(*last));
        range = {*first, *last};
    }
    // The range is in order by now, so only its first address can be zero.
    if (range.first == 0)
        return Error(shown + " holds the all-zero address");
    // A range within one first byte holds group addresses if that byte
    // does; a wider one holds at least one odd first byte.
    if (firstByte(range.first) != firstByte(range.last) || (firstByte(range.first) & 1)) {
        // The address named lies in the range: its first one, or the start of the next first byte.
        // A range from 02:... to 04:... names 03:00:00:00:00:00.
        const MacNumber group =
            (firstByte(range.first) & 1) ? range.first : (firstByte(range.first) + 1) << 40;
        return Error(shown + " holds multicast addresses (" + macText(group) +
                     " and others with an odd first byte)");
    }
    return range;
}

std::optional<Error> checkNoOverlap(std::span<const Pool> pools, const MacRange& range)
{
    for (const Pool& pool : pools)
        if (range.first <= pool.range.last && pool.range.first <= range.last)
            return refusal(rangeText(range) + " overlaps pool " + rangeText(pool.range));
    return std::nullopt;
}

Result<MacBlock> takeMacBlock(std::span<const Pool> pools, unsigned count, std::string_view variant)
{
    std::optional<MacBlock> best;
    std::uint64_t remaining = 0, largest = 0;
    for (std::size_t i = 0; i < pools.size(); ++i) {
        const Pool& pool = pools[i];
        remaining += pool.free();
        largest = std::max(largest, pool.free());
        // A block starts at its pool's next address, so the lowest next wins among the pools with
        // room. With 1 address free in a lower pool and 8 in a higher one, a count of 2 takes the
        // higher.
        if (pool.free() >= count && (!best || pool.next < best->first))
            best = MacBlock{i, pool.next, count};
    }
    if (best)
        return *best;
    return refusal("MAC pools exhausted: a " + std::string(variant) + " board needs " +
                   std::to_string(count) + " consecutive addresses from one pool, " +
                   std::to_string(remaining) + " remain (at most " + std::to_string(largest) +
                   " in one pool): add a pool with add-pool");
}

std::uint64_t SerialPattern::maxCounter() const
{
    std::uint64_t max = 1;
    for (unsigned i = 0; i < width; ++i)
        max *= 10;
    return max - 1;
}

std::uint64_t SerialPattern::freeFrom(std::uint64_t next) const
{
    // The test keeps the unsigned subtraction from wrapping once next is past the end. For six
    // digits, 999999 leaves 1 and 1000000 leaves 0.
    return next > maxCounter() ? 0 : maxCounter() - next + 1;
}

std::string SerialPattern::serial(std::uint64_t counter) const
{
    // Padding only widens: 42 at width 6 becomes 000042, but a longer counter would keep all its
    // digits, hence the check in takeSerial.
    std::string digits = std::to_string(counter);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return prefix + digits + suffix;
}

Result<SerialPattern> parseSerialPattern(std::string_view text)
{
    const std::string shown = quote(text);
    for (char c : text)
        if (c <= ' ' || c > '~')
            return Error(shown + ": a serial number is printable ASCII without blanks");
    const auto start = text.find('#');
    if (start == std::string_view::npos)
        return Error(shown + " has no '#' for the counter");
    const auto end = text.find_first_not_of('#', start);
    // A run that reaches the end of the text has no character after it: SN-###### gives 9 - 3 = 6.
    const auto run = (end == std::string_view::npos ? text.size() : end) - start;
    if (text.find('#', start + run) != std::string_view::npos)
        return Error(shown + " has more than one run of '#'");
    if (run > 18)
        return Error(shown + ": a counter of " + std::to_string(run) +
                     " digits is too wide (at most 18)");
    // Each '#' becomes exactly one digit, so the pattern is as long as every serial number made
    // from it.
    if (text.size() > 32)
        return Error(shown + ": its serial numbers are " + std::to_string(text.size()) +
                     " bytes long, the field holds 32");
    SerialPattern pattern;
    pattern.prefix = text.substr(0, start);
    pattern.width = static_cast<unsigned>(run);
    pattern.suffix = text.substr(start + run);
    return pattern;
}

Result<std::uint64_t> parseSerialStart(std::string_view text, const SerialPattern& pattern)
{
    const auto n = parseDecimal(text, pattern.maxCounter());
    if (!n)
        return Error(quote(text) + " is not a counter " + pattern.text() + " holds (0 to " +
                     std::to_string(pattern.maxCounter()) + ")");
    return *n;
}

Result<std::string> takeSerial(const SerialPattern& pattern, std::uint64_t counter)
{
    // After the last serial number the stored counter is one past maxCounter(), which is how
    // exhaustion shows here.
    if (counter > pattern.maxCounter())
        return refusal("serial numbers exhausted: " + pattern.text() + " ends at " +
                       pattern.serial(pattern.maxCounter()) + ", 0 remain");
    return pattern.serial(counter);
}

unsigned macsPerBoard(std::string_view variant)
{
    if (variant == "DU-KO")
        return 2;
    if (variant == "WI-ZU")
        return 4;
    // Callers have to tell this 0 apart first, as takeMacBlock meets a count of 0 from any pool.
    return 0;
}
