// A JSON document written as it goes, on one line without blanks, for the
// factory's documents (a station's lines, list's boards, the page's
// state): objects, arrays, strings escaped as the report escapes them
// (appendJSONString), numbers, booleans and null. The comma between the
// values of an object or an array goes in by itself. The report itself,
// indented, has a writer of its own (output.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class JSONWriter {
public:
    JSONWriter& beginObject() { return open('{'); }
    JSONWriter& endObject() { return close('}'); }
    JSONWriter& beginArray() { return open('['); }
    JSONWriter& endArray() { return close(']'); }
    // In an object: the next member's key, its value to follow.
    JSONWriter& key(std::string_view name);

    JSONWriter& string(std::string_view text);
    JSONWriter& number(std::uint64_t value);
    JSONWriter& boolean(bool value);
    JSONWriter& null();
    // An array of strings.
    JSONWriter& strings(std::span<const std::string> texts);

    // A member and its value.
    JSONWriter& member(std::string_view name, std::string_view text)
    {
        return key(name).string(text);
    }
    JSONWriter& member(std::string_view name, const char* text) { return key(name).string(text); }
    JSONWriter& member(std::string_view name, std::uint64_t value)
    {
        return key(name).number(value);
    }
    // A boolean would be taken for a number, and a text for a boolean:
    // boolean() says which.
    JSONWriter& member(std::string_view name, bool value) = delete;

    // The document so far.
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    // Before a value, or a key: the comma after the one before.
    void next();
    JSONWriter& open(char bracket);
    JSONWriter& close(char bracket);

    std::string out_;
    bool comma_ = false;
};
