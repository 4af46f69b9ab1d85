#include "text.h"

#include <cstdint>

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
    char32_t lo;
    char32_t hi;
};

// Characters shown as escapes rather than as themselves: controls, spaces
// other than U+0020, line and paragraph separators, format characters,
// private use and noncharacters.
// clang-format off
constexpr Range kNonPrinting[] = {
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},
    {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};
// clang-format on

void appendHex(std::string& out, char32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(value >> shift) & 0xF];
}

// Escapes one valid character for a quoted text; quoteChar is the quote in use.
void appendEscapedRune(std::string& out, char32_t r, char quoteChar)
{
    if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (isPrint(r)) {
        appendRune(out, r);
        return;
    }
    switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
    }
    if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        appendHex(out, r, 2);
    } else if (r < 0x10000) {
        out += "\\u";
        appendHex(out, r, 4);
    } else {
        out += "\\U";
        appendHex(out, r, 8);
    }
}

} // namespace

bool isControl(char32_t rune)
{
    return rune < 0x20 || (rune >= 0x7F && rune < 0xA0);
}

bool isPrint(char32_t r)
{
    if ((r & 0xFFFE) == 0xFFFE) // U+xxFFFE and U+xxFFFF are noncharacters
        return false;
    for (const Range& range : kNonPrinting) {
        if (r < range.lo)
            return true;
        if (r <= range.hi)
            return false;
    }
    return true;
}

DecodedRune decodeRune(std::string_view s)
{
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80)
        return {b0, 1};

    constexpr DecodedRune bad{kReplacementChar, 1};
    std::size_t width;
    char32_t rune;
    // The second byte's range excludes overlong forms, surrogates and
    // values above U+10FFFF at the first opportunity.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        rune = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        rune = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        rune = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return bad;
    }
    if (s.size() < width)
        return bad;
    for (std::size_t i = 1; i < width; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi)
            return bad;
        lo = 0x80;
        hi = 0xBF;
        rune = (rune << 6) | (b & 0x3F);
    }
    return {rune, width};
}

void appendRune(std::string& out, char32_t r)
{
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

std::string quote(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        if (d.rune == kReplacementChar && d.width == 1) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[0]), 2);
        } else {
            appendEscapedRune(out, d.rune, '"');
        }
        s.remove_prefix(d.width);
    }
    out += '"';
    return out;
}

std::string quoteByte(unsigned char c)
{
    std::string out = "'";
    if (c == '"')
        out += '"';
    else
        appendEscapedRune(out, c, '\'');
    out += '\'';
    return out;
}

bool isWhiteSpace(char32_t r)
{
    return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
           r == 0x205F || r == 0x3000;
}

std::string_view withoutByteOrderMark(std::string_view text)
{
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    return text.starts_with(mark) ? text.substr(mark.size()) : text;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string metricLabelValue(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + '"';
}

std::optional<Error> checkPlainText(std::string_view what, std::string_view text, std::size_t limit)
{
    if (text.empty())
        return Error(std::string(what) + " is empty");
    if (text.size() > limit)
        return Error(std::string(what) + " " + quote(text) + " is longer than " +
                     std::to_string(limit) + " bytes");
    for (std::string_view rest = text; !rest.empty();) {
        const DecodedRune r = decodeRune(rest);
        if (r.rune == kReplacementChar && r.width == 1)
            return Error(std::string(what) + " " + quote(text) + " is not UTF-8 text");
        if (isControl(r.rune))
            return Error(std::string(what) + " " + quote(text) + " holds a control character");
        rest.remove_prefix(r.width);
    }
    return std::nullopt;
}

std::string plainText(std::string_view text)
{
    std::string out;
    for (std::string_view rest = text; !rest.empty();) {
        const DecodedRune r = decodeRune(rest);
        appendRune(out, isControl(r.rune) ? kReplacementChar : r.rune);
        rest.remove_prefix(r.width);
    }
    return out;
}
