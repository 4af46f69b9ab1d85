// UTF-8 decoding and the quoted forms used in messages; the random
// hexadecimal of ids and tokens.
#include "fileio.h"
#include "text.h"

#include <bitset>
#include <charconv>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct RuneCase {
    std::string bytes;
    char32_t rune;
    std::size_t width;
};

TEST(DecodeRune, Boundaries)
{
    // clang-format off
    const RuneCase cases[] = {
        {std::string(1, '\0'), 0x00, 1},
        {"\x7F", 0x7F, 1},
        {"A tail", 'A', 1},
        // Smallest and largest of each length.
        {"\xC2\x80", 0x80, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC3\xA9xyz", 0xE9, 2},
        // Overlong forms.
        {"\xC0\x80", kReplacementChar, 1},
        {"\xC1\xBF", kReplacementChar, 1},
        {"\xE0\x80\x80", kReplacementChar, 1},
        {"\xE0\x9F\xBF", kReplacementChar, 1},
        {"\xF0\x80\x80\x80", kReplacementChar, 1},
        {"\xF0\x8F\xBF\xBF", kReplacementChar, 1},
        // Surrogates and values above U+10FFFF.
        {"\xED\xA0\x80", kReplacementChar, 1},
        {"\xED\xBF\xBF", kReplacementChar, 1},
        {"\xF4\x90\x80\x80", kReplacementChar, 1},
        {"\xF5\x80\x80\x80", kReplacementChar, 1},
        {"\xFF", kReplacementChar, 1},
        // Stray continuation bytes and truncated sequences.
        {"\x80", kReplacementChar, 1},
        {"\xBF\x80", kReplacementChar, 1},
        {"\xC2", kReplacementChar, 1},
        {"\xC2" "A", kReplacementChar, 1},
        {"\xE2\x82", kReplacementChar, 1},
        {"\xE2\x82" "A", kReplacementChar, 1},
        {"\xF0\x9F\x98", kReplacementChar, 1},
        {"\xF0\x9F\x98\xC0", kReplacementChar, 1},
        // A real U+FFFD is three bytes wide.
        {"\xEF\xBF\xBD", kReplacementChar, 3},
    };
    // clang-format on
    for (const RuneCase& c : cases) {
        const DecodedRune d = decodeRune(c.bytes);
        EXPECT_EQ(d.rune, c.rune) << quote(c.bytes);
        EXPECT_EQ(d.width, c.width) << quote(c.bytes);
    }
    // A sequence cut off by the end of the view, though the bytes that
    // would complete it follow in memory.
    const std::string_view euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    EXPECT_EQ(decodeRune(euro.substr(0, 2)).width, 1u);
    EXPECT_EQ(decodeRune(smile.substr(0, 3)).width, 1u);
    EXPECT_EQ(decodeRune(smile.substr(0, 3)).rune, kReplacementChar);
}

TEST(AppendRune, RoundTripsThroughDecodeRune)
{
    for (char32_t r : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000', U'\xFFFD',
                       U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string s;
        appendRune(s, r);
        const DecodedRune d = decodeRune(s);
        EXPECT_EQ(d.rune, r);
        EXPECT_EQ(d.width, s.size());
    }
}

// Only a whole mark at the very start goes.
TEST(WithoutByteOrderMark, OnlyALeadingMark)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBF"
         "eth0",
         "eth0"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"\xEF\xBB"
         "eth0",
         "\xEF\xBB"
         "eth0"},
        {"eth0\xEF\xBB\xBF", "eth0\xEF\xBB\xBF"},
    };
    for (const auto& [text, rest] : cases)
        EXPECT_EQ(withoutByteOrderMark(text), rest) << quote(text);
}

TEST(Quote, EscapesWhatDoesNotPrint)
{
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"0x53", R"("0x53")"},
        {" 0x53 ", R"(" 0x53 ")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"it's", R"("it's")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x1B\x1F", 4), R"("\x00\x01\x1b\x1f")"},
        {"\x7F", R"("\x7f")"},
        // Bytes that are not UTF-8 show as \x, each on its own.
        {"\xFF", R"("\xff")"},
        {"a\xC3", R"("a\xc3")"},
        {"\xC0\xAF", R"("\xc0\xaf")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        // Printable non-ASCII stays as it is.
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xE2\x80\x93", "\"\xE2\x80\x93\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // Other controls, separators and format characters do not.
        {"\xC2\x80", R"("\u0080")"},
        {"\xC2\x85", R"("\u0085")"},
        {"\xC2\xA0", R"("\u00a0")"},
        {"\xC2\xAD", R"("\u00ad")"},
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xE2\x80\xA9", R"("\u2029")"},
        {"\xE3\x80\x80", R"("\u3000")"},
        {"\xEF\xBB\xBF", R"("\ufeff")"},
        {"\xEE\x80\x80", R"("\ue000")"},
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
    };
    // clang-format on
    for (const auto& [in, want] : cases)
        EXPECT_EQ(quote(in), want) << want;
}

TEST(QuoteByte, ShowsTheByteAsLatin1)
{
    // clang-format off
    const std::pair<unsigned char, std::string> cases[] = {
        {'x', "'x'"},
        {' ', "' '"},
        {'\'', R"('\'')"},
        {'"', R"('"')"},
        {'\\', R"('\\')"},
        {'\t', R"('\t')"},
        {'\n', R"('\n')"},
        {0x00, R"('\x00')"},
        {0x01, R"('\x01')"},
        {0x7F, R"('\x7f')"},
        {0x80, R"('\u0080')"},
        {0x9F, R"('\u009f')"},
        {0xA0, R"('\u00a0')"},
        {0xAD, R"('\u00ad')"},
        {0xBB, "'\xC2\xBB'"},
        {0xEF, "'\xC3\xAF'"}, // first byte of a UTF-8 byte-order mark
        {0xFF, "'\xC3\xBF'"},
    };
    // clang-format on
    for (const auto& [in, want] : cases)
        EXPECT_EQ(quoteByte(in), want) << int{in};
}

// What a record keeps as plain text, and what plainText makes of any
// bytes: C0, DEL and C1 are controls, a tab among them; U+00A0 and U+FFFD
// are not.
TEST(PlainText, RefusedOrRepaired)
{
    // clang-format off
    const struct {
        std::string text;
        std::string refusal; // empty: taken
        std::string repaired;
    } cases[] = {
        {"station 7", "", "station 7"},
        {"\xC3\xA9 \xC2\xA0\xEF\xBF\xBD", "", "\xC3\xA9 \xC2\xA0\xEF\xBF\xBD"},
        {"0123456789", "", "0123456789"},
        {"", "name is empty", ""},
        {"01234567890", "name \"01234567890\" is longer than 10 bytes", "01234567890"},
        {"a\tb", "name \"a\\tb\" holds a control character", "a\xEF\xBF\xBD" "b"},
        {"a\x7F", "name \"a\\x7f\" holds a control character", "a\xEF\xBF\xBD"},
        {"a\xC2\x9F", "name \"a\\u009f\" holds a control character", "a\xEF\xBF\xBD"},
        {"a\xFF", "name \"a\\xff\" is not UTF-8 text", "a\xEF\xBF\xBD"},
        {"\xC3", "name \"\\xc3\" is not UTF-8 text", "\xEF\xBF\xBD"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto err = checkPlainText("name", c.text, 10);
        EXPECT_EQ(err ? err->message() : "", c.refusal) << quote(c.text);
        EXPECT_EQ(plainText(c.text), c.repaired) << quote(c.text);
    }
}

// The random ids and tokens made one after the other: every digit lower-case
// hexadecimal, no two alike, and their bytes over the whole range, each
// digit of a byte independent of the other (a byte whose high digit
// repeats its low one would give 16 values of 256). 8192 bytes miss one of
// the 256 values about once in 10^11 runs.
TEST(RandomHex, MadeInARowCoverEveryByte)
{
    std::bitset<256> seen;
    std::string previous;
    for (int i = 0; i < 512; ++i) {
        const auto made = randomHex(16);
        ASSERT_TRUE(made) << made.error().message();
        const std::string& hex = made.value();
        ASSERT_EQ(hex.size(), 32u);
        ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
        EXPECT_NE(hex, previous);
        for (std::size_t at = 0; at < hex.size(); at += 2) {
            unsigned byte = 0;
            std::from_chars(hex.data() + at, hex.data() + at + 2, byte, 16);
            seen.set(byte);
        }
        previous = hex;
    }
    std::string missing;
    for (unsigned byte = 0; byte < 256; ++byte)
        if (!seen.test(byte)) {
            // Appended in two steps: GCC 12 for AArch64 takes " " + a
            // temporary for an overlapping copy (-Wrestrict).
            missing += ' ';
            missing += std::to_string(byte);
        }
    EXPECT_EQ(missing, "");
}

} // namespace
