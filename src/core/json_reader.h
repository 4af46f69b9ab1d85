// A strict JSON reader (RFC 8259) for the configuration file and the board
// descriptions: it takes the first value of a stream, validates its whole
// syntax before anything is stored, and decodes objects member by member.
//
// Nothing here recurses: nesting is tracked on an explicit stack, so a
// hostile file can neither blow the stack nor take more than linear time.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

// Deepest nesting of arrays and objects accepted.
constexpr std::size_t kMaxDepth = 10000;

// Collects the bytes of the first JSON value of a stream as they arrive and
// checks them byte by byte, one table lookup each; it never asks for more
// input than the value needs, so whatever follows the value is not looked
// at.
class ValueReader {
public:
    enum class Status { NeedMore, Done, Failed };

    // Feeds the next chunk of the stream.
    Status feed(std::string_view chunk);
    // Tells the reader that the stream has ended.
    Status finish();

    Status status() const { return status_; }
    // The complete first value, once status() is Done.
    const std::string& value() const { return value_; }
    // The syntax or end-of-input error, once status() is Failed.
    const Error& error() const { return *error_; }
    // Where the error was found, once status() is Failed: the offset in the
    // stream of the byte it names, or the stream's length when the stream
    // ended too soon.
    std::size_t errorOffset() const { return errorOffset_; }

private:
    enum class Step { Continue, End, EndWithByte, Error };
    // Scans from position up to end, where a zero byte must follow.
    Step scan(const unsigned char*& position, const unsigned char* end);
    Step act(std::uint8_t action, unsigned char c);
    Step fail(unsigned char c, const char* context);

    std::uint8_t state_ = 0;          // the scanner's state
    std::vector<std::uint8_t> stack_; // where each open container stands
    std::string value_;
    Status status_ = Status::NeedMore;
    std::optional<Error> error_;
    std::size_t errorOffset_ = 0;
};

// The reader after the stream data, which ends there: Done or Failed.
ValueReader readFirstValue(std::string_view data);

// The first value of data, as a stream that ends after data.
Result<std::string> firstValue(std::string_view data);

// Reading a value that ValueReader has accepted, for documents of a fixed
// shape that decode member by member.
enum class Kind { Object, Array, String, Number, Bool, Null };

// The kind of the value (leading white space allowed), and its name as
// messages give it: "object", "array", "string", "number", "bool", "null".
Kind kindOf(std::string_view value);
const char* kindName(Kind kind);

// A member of an object: the key with its escapes decoded, and the text of
// its value without surrounding white space.
struct Member {
    std::string key;
    std::string_view value;
};

// The members of an object value in document order, a key given twice
// included twice. The value must be an object.
std::vector<Member> membersOf(std::string_view object);

// The text of a string value: escapes decoded, surrogate pairs joined, and
// bytes or lone surrogates that are not valid text replaced by U+FFFD.
std::string textOf(std::string_view string);

// The text of a string value as written, for a reader that refuses what
// textOf would replace: escapes decoded, surrogate pairs joined, and a byte
// that starts no well-formed UTF-8 sequence kept as it is. The escape of a
// lone surrogate stands for no character at all: the text then ends before
// the first one, and loneSurrogate holds it as written ("\ud800").
struct ExactText {
    std::string text;
    std::string_view loneSurrogate; // in string; empty when there is none
};
ExactText exactTextOf(std::string_view string);

// One member the object may hold; the key is matched ignoring letter case.
struct Field {
    std::string_view key;
    std::variant<std::int64_t*, std::string*> target;
};

// Stores a syntactically valid value into fields. It must be an object (or
// null, which stores nothing). Unknown keys and values of the wrong kind do
// not stop the decoding, but the first of them is returned as the error.
std::optional<Error> decodeObject(std::string_view value, std::span<const Field> fields,
                                  std::string_view typeName);

} // namespace json
