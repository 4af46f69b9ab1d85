// Expectations the fuzz targets hold the product to, written from the rules
// alone so that a shared mistake cannot hide: nothing here calls the
// product's own UTF-8 decoder or escaper.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz_expect {

// Length of the well-formed UTF-8 sequence (RFC 3629, Table 3-7 of the
// Unicode standard) at the start of s, or 0 when its first byte starts none.
inline std::size_t wellFormedLength(std::string_view s)
{
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto inRange = [&](std::size_t i, unsigned lo, unsigned hi) {
        return i < s.size() && at(i) >= lo && at(i) <= hi;
    };
    const unsigned b0 = at(0);
    if (b0 <= 0x7F)
        return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return inRange(1, 0x80, 0xBF) ? 2 : 0;
    if (b0 == 0xE0)
        return inRange(1, 0xA0, 0xBF) && inRange(2, 0x80, 0xBF) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
        return inRange(1, 0x80, 0xBF) && inRange(2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xED) // U+D000..U+D7FF; ED A0..BF would be a surrogate
        return inRange(1, 0x80, 0x9F) && inRange(2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xF0)
        return inRange(1, 0x90, 0xBF) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3)
        return inRange(1, 0x80, 0xBF) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
    if (b0 == 0xF4)
        return inRange(1, 0x80, 0x8F) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

inline bool isValidUTF8(std::string_view s)
{
    while (!s.empty()) {
        const std::size_t n = wellFormedLength(s);
        if (n == 0)
            return false;
        s.remove_prefix(n);
    }
    return true;
}

// The text a JSON reader must get back for s: every byte that starts no
// well-formed sequence becomes U+FFFD (EF BF BD), one per byte.
inline std::string withReplacements(std::string_view s)
{
    std::string out;
    while (!s.empty()) {
        const std::size_t n = wellFormedLength(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

// Bytes before the first zero byte.
inline std::string beforeZero(const std::uint8_t* bytes, std::size_t len)
{
    std::string out;
    for (std::size_t i = 0; i < len && bytes[i] != 0; ++i)
        out += static_cast<char>(bytes[i]);
    return out;
}

// A MAC address field as text: six bytes, "%02x" each, joined by colons.
inline std::string macText(const std::uint8_t* p)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4],
                  p[5]);
    return text;
}

// A six-byte YYMMDD date field as text: DD.MM.20YY when it holds six ASCII
// digits, otherwise its bytes before the first zero, unchanged.
inline std::string dateText(const std::uint8_t* p)
{
    const std::string s = beforeZero(p, 6);
    if (s.size() != 6)
        return s;
    for (char c : s)
        if (c < '0' || c > '9')
            return s;
    return s.substr(4, 2) + "." + s.substr(2, 2) + ".20" + s.substr(0, 2);
}

// Stops the run with a message libFuzzer keeps next to the crashing input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {})
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  detail: ");
        std::fwrite(detail.data(), 1, detail.size(), stderr);
        std::fprintf(stderr, "\n");
    }
    std::abort();
}

inline void check(bool condition, const char* what, std::string_view detail = {})
{
    if (!condition)
        fail(what, detail);
}

} // namespace fuzz_expect
