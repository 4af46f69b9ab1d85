// UTF-8 decoding and double-quoted text for messages, shared by the
// configuration reader, the report writer and the description reader; the
// plain text the factory station keeps and prints.
#pragma once

#include "error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
    char32_t rune;     // kReplacementChar when the bytes are not well-formed
    std::size_t width; // 1 for a byte that starts no well-formed sequence
};

// Decodes one UTF-8 sequence at the start of s (s must not be empty).
// Well-formed means RFC 3629: shortest form, no surrogates, at most U+10FFFF,
// and the whole sequence present. Anything else yields {U+FFFD, 1}.
DecodedRune decodeRune(std::string_view s);

// Whether r has the Unicode White_Space property.
bool isWhiteSpace(char32_t r);

// Unicode's control characters: C0 (U+0000 to U+001F), DEL and C1 (U+0080
// to U+009F).
bool isControl(char32_t rune);

// Whether quote() shows the character as itself: false for controls, spaces
// other than U+0020, line and paragraph separators, format characters,
// private use and noncharacters.
bool isPrint(char32_t rune);

// The value of a hexadecimal digit in either case, or -1 for any other
// character.
int hexDigit(char c);

// text with the ASCII letters A to Z in lower case and every other byte as
// it is: for names that ASCII alone spells (host names, file extensions,
// URI schemes and parameters), whatever the locale.
std::string asciiLower(std::string_view text);

// text without the UTF-8 byte-order mark some editors put at the start of
// a file; text itself when it has none.
std::string_view withoutByteOrderMark(std::string_view text);

// Appends the UTF-8 encoding of a valid scalar value.
void appendRune(std::string& out, char32_t rune);

// s between double quotes, with backslash escapes for quotes, backslashes,
// control and other non-printing characters and \x for bytes that are not
// UTF-8; printable characters as they are.
std::string quote(std::string_view s);

// The character whose code is c (a byte, read as Latin-1) between single
// quotes, escaped the same way, as syntax errors show the offending byte.
std::string quoteByte(unsigned char c);

// A label value of Prometheus' text exposition format, between its double
// quotes: backslash, double quote and line feed escaped, as the format
// requires; everything else as it is.
std::string metricLabelValue(std::string_view text);

// A text that a record keeps and messages, lines and pages show as it is (a
// station's name, a reason, a target's line): well-formed UTF-8, not empty,
// no control character, at most limit bytes. what names it in the message.
std::optional<Error> checkPlainText(std::string_view what, std::string_view text,
                                    std::size_t limit);

// text with every byte that starts no well-formed UTF-8 sequence and every
// control character replaced by U+FFFD: plain text made of any bytes.
std::string plainText(std::string_view text);
