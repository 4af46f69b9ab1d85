// The streaming side of the JSON reader: where the first value ends, and
// that the outcome does not depend on how the stream is cut into chunks.
// The messages themselves are checked through loadConfig in config_test.
#include "json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct Outcome {
    json::ValueReader::Status status;
    std::string value;
    std::string error;
    std::size_t errorOffset = 0;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "status " << static_cast<int>(o.status) << " value [" << o.value << "] error ["
              << o.error << "] at " << o.errorOffset;
}

// Feeds the chunks in order, then ends the stream if the value still needs more.
Outcome run(std::initializer_list<std::string_view> chunks)
{
    json::ValueReader reader;
    for (std::string_view chunk : chunks)
        reader.feed(chunk);
    reader.finish();
    Outcome o{reader.status(), "", ""};
    if (o.status == json::ValueReader::Status::Done)
        o.value = reader.value();
    if (o.status == json::ValueReader::Status::Failed) {
        o.error = reader.error().message();
        o.errorOffset = reader.errorOffset();
    }
    return o;
}

using Status = json::ValueReader::Status;

TEST(ValueReader, TakesOnlyTheFirstValue)
{
    // clang-format off
    const Outcome cases[] = {
        {Status::Done, R"({"a":[1,{"b":null}]})", ""},
        {Status::Done, "[]", ""},
        {Status::Done, "[ \t]", ""},
        {Status::Done, "{\r\n}", ""},
        {Status::Done, "[ [ ] , { } ]", ""},
        {Status::Done, "\"x\"", ""},
        {Status::Done, "\"\\\"\"", ""},
        {Status::Done, "-0.5e+10", ""},
        {Status::Done, "0", ""},
        {Status::Done, "true", ""},
        {Status::Done, "null", ""},
    };
    // clang-format on
    // Whatever follows, even a second value or garbage, is not part of the value.
    for (const char* tail : {"", " ", "\n{\"b\":2}", "}", "\x01garbage"}) {
        for (const Outcome& want : cases) {
            EXPECT_EQ(run({want.value + tail}), want) << want.value + tail;
            EXPECT_EQ(run({" \t\r\n" + want.value + tail}).value, " \t\r\n" + want.value);
        }
    }
    // A leading zero ends a number at the top.
    EXPECT_EQ(run({"01"}), (Outcome{Status::Done, "0", ""}));
}

TEST(ValueReader, StopsAtTheClosingBracket)
{
    // The value is complete without waiting for another byte.
    json::ValueReader reader;
    EXPECT_EQ(reader.feed("{\"a\":"), Status::NeedMore);
    EXPECT_EQ(reader.feed("[1]"), Status::NeedMore);
    EXPECT_EQ(reader.feed("}"), Status::Done);
    EXPECT_EQ(reader.value(), "{\"a\":[1]}");
    // Later input changes nothing.
    EXPECT_EQ(reader.feed("not json"), Status::Done);
    EXPECT_EQ(reader.finish(), Status::Done);
    EXPECT_EQ(reader.value(), "{\"a\":[1]}");
}

TEST(ValueReader, ScalarNeedsTheEndOfStreamOrADelimiter)
{
    json::ValueReader reader;
    EXPECT_EQ(reader.feed("123"), Status::NeedMore);
    EXPECT_EQ(reader.feed("4"), Status::NeedMore);
    EXPECT_EQ(reader.finish(), Status::Done);
    EXPECT_EQ(reader.value(), "1234");
}

// Where the error was found: the offset of the byte the message names, or
// the length of the stream when it ended too soon.
TEST(ValueReader, ErrorOffset)
{
    const std::pair<std::string, std::size_t> cases[] = {
        {"x", 0},
        {"  \n[1,}", 6},
        {"{\"a\" 1}", 5},
        {"{\"a\": \"b\nc\"}", 8},
        {"[1.e5]", 3},
        {"[tru]", 4},
        {"[" + std::string(10000, '['), 10000},
        {"", 0},
        {"[1, ", 4},
        {"\"abc", 4},
    };
    for (const auto& [in, offset] : cases) {
        const Outcome o = run({in});
        EXPECT_EQ(o.status, Status::Failed) << in;
        EXPECT_EQ(o.errorOffset, offset) << in << ": " << o.error;
    }
}

TEST(ValueReader, ErrorsStick)
{
    json::ValueReader reader;
    EXPECT_EQ(reader.feed("[1,}"), Status::Failed);
    EXPECT_EQ(reader.feed("]"), Status::Failed);
    EXPECT_EQ(reader.finish(), Status::Failed);
    EXPECT_EQ(reader.error().message(), "invalid character '}' looking for beginning of value");
}

// Every split of the input into two chunks, and one byte at a time, gives
// what the whole input gives: no state is lost at a chunk boundary.
TEST(ValueReader, ChunkBoundariesDoNotMatter)
{
    // clang-format off
    const std::string inputs[] = {
        R"({"i2c-bus": -12, "i2c-address": "0x53", "x": [true, false, null, 1.5e-3]})",
        R"( {"s": "\u00e9\ud83d\ude00\n\\\""} tail)",
        "123 456",
        "-0",
        "1.25E+3",
        "\"abc\"x",
        "tru",
        "nul",
        "{\"a\" 1}",
        "[1,2",
        "{\"a\":\"\\u12G4\"}",
        "1.e5",
        "   ",
        "",
        "[[[]]]]",
        "[ 1 ,\n{ } ]x",
        "{ \"a\" : [ ] , \"b\" :\t{ }\r}",
        "[1,  x]",
    };
    // clang-format on
    for (const std::string& in : inputs) {
        const Outcome whole = run({in});
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            const std::string_view s = in;
            EXPECT_EQ(run({s.substr(0, cut), s.substr(cut)}), whole) << in << " cut at " << cut;
        }
        json::ValueReader reader;
        for (char c : in)
            reader.feed(std::string_view(&c, 1));
        reader.finish();
        EXPECT_EQ(reader.status(), whole.status) << in;
    }
}

TEST(FirstValue, ReturnsTheValueOrTheError)
{
    auto ok = json::firstValue("{\"a\":1} {");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), "{\"a\":1}");
    auto bad = json::firstValue("{\"a\":1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unexpected EOF");
}

TEST(DecodeObject, StoresKnownMembers)
{
    std::int64_t n = 7;
    std::string s = "keep";
    const json::Field fields[] = {{"n", &n}, {"s", &s}};
    EXPECT_EQ(json::decodeObject(R"( {"N": 3, "x-y": [{}], "s": null} )", fields, "T")->message(),
              "json: unknown field \"x-y\"");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(s, "keep");
    EXPECT_FALSE(json::decodeObject(R"({"s": "v"})", fields, "T").has_value());
    EXPECT_EQ(s, "v");
    // U+212A (Kelvin sign) folds to k, as U+017F (long s) folds to s.
    std::int64_t kind = 0;
    const json::Field kindField[] = {{"kind", &kind}};
    EXPECT_FALSE(json::decodeObject(R"({"\u212aIND": 4})", kindField, "T").has_value());
    EXPECT_EQ(kind, 4);
    EXPECT_EQ(json::decodeObject("[]", fields, "T")->message(),
              "json: cannot decode array into value of type T");
}

// Member by member: keys decoded, values as their exact text, document order
// and repeated keys kept, nested values skipped whole.
TEST(Members, InDocumentOrderWithValueTexts)
{
    const std::string doc =
        " {\"b\\u0041\" : [1, {\"x\": \"]\"}] ,\"a\":\"q\\\"\",\n\"a\":-1.5e3,"
        "\"t\":true , \"n\":null,\"o\":{}}";
    const std::vector<json::Member> members = json::membersOf(doc);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"bA", R"([1, {"x": "]"}])"},
        {"a", R"("q\"")"},
        {"a", "-1.5e3"},
        {"t", "true"},
        {"n", "null"},
        {"o", "{}"},
    };
    ASSERT_EQ(members.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(members[i].key, want[i].first) << i;
        EXPECT_EQ(members[i].value, want[i].second) << i;
    }
    EXPECT_TRUE(json::membersOf("{ }").empty());
}

TEST(Members, KindsAndTexts)
{
    const std::pair<std::string_view, json::Kind> kinds[] = {
        {" {}", json::Kind::Object}, {"[]", json::Kind::Array},   {"\"\"", json::Kind::String},
        {"-0", json::Kind::Number},  {"1e5", json::Kind::Number}, {"false", json::Kind::Bool},
        {"true", json::Kind::Bool},  {"null", json::Kind::Null},
    };
    for (const auto& [value, kind] : kinds)
        EXPECT_EQ(json::kindOf(value), kind) << value;
    EXPECT_STREQ(json::kindName(json::Kind::Bool), "bool");
    EXPECT_STREQ(json::kindName(json::Kind::Object), "object");

    EXPECT_EQ(json::textOf(R"("a\n\u00e9\ud83d\ude00\/")"), "a\n\xC3\xA9\xF0\x9F\x98\x80/");
    EXPECT_EQ(json::textOf(R"( "\ud800x" )"), "\xEF\xBF\xBDx");
    EXPECT_EQ(json::textOf(R"("\u0000")"), std::string(1, '\0'));
}

} // namespace
