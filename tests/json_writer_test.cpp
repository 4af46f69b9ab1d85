// The one-line JSON of the factory's documents: the commas between values,
// nested and empty objects and arrays, strings escaped as the report
// escapes them, numbers at their widest, booleans and null.
#include "json_writer.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(JSONWriter, WritesADocumentOnOneLine)
{
    const std::vector<std::string> none;
    const std::vector<std::string> two = {"a", "b\"\n"};
    JSONWriter out;
    out.beginObject()
        .member("text", "caf\xC3\xA9 <\xFF>")
        .member("count", std::numeric_limits<std::uint64_t>::max())
        .key("on")
        .boolean(true)
        .key("off")
        .boolean(false)
        .key("unknown")
        .null()
        .key("empty")
        .beginObject()
        .endObject()
        .key("none")
        .strings(none)
        .key("two")
        .strings(two)
        .key("rows")
        .beginArray()
        .beginObject()
        .member("n", std::uint64_t{0})
        .endObject()
        .beginObject()
        .member("n", std::uint64_t{1})
        .key("in")
        .beginArray()
        .number(2)
        .string("3")
        .endArray()
        .endObject()
        .endArray()
        .endObject();
    EXPECT_EQ(out.text(),
              "{\"text\":\"caf\xC3\xA9 \\u003c\\ufffd\\u003e\","
              "\"count\":18446744073709551615,\"on\":true,\"off\":false,"
              "\"unknown\":null,\"empty\":{},\"none\":[],\"two\":[\"a\",\"b\\\"\\n\"],"
              "\"rows\":[{\"n\":0},{\"n\":1,\"in\":[2,\"3\"]}]}");
}

} // namespace
