// The configuration file reader, the checks on the record and the node path.
#include "config.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A private directory under /tmp for the files of one test.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/idplate-config-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string write(const std::string& contents, const std::string& name = "config.json")
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.close();
        EXPECT_TRUE(out) << path;
        return path;
    }

    // The message loadConfig gives for a file holding contents, or "ok".
    std::string loadMessage(const std::string& contents)
    {
        auto config = loadConfig(write(contents));
        return config ? "ok" : config.error().message();
    }

    std::string dir_;
};

std::string parseMessage(const std::string& path, const std::string& reader)
{
    return "parse config \"" + path + "\": " + reader;
}

std::string repeat(std::string_view s, std::size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

struct MessageCase {
    std::string contents;
    std::string reader; // the reader's message behind "parse config %q: "
};

TEST_F(ConfigFile, MalformedFilesGiveTheReaderMessage)
{
    // clang-format off
    const MessageCase cases[] = {
        // Nothing, or the value cut off.
        {"", "EOF"},
        {" \t\r\n\n", "EOF"},
        {"{", "unexpected EOF"},
        {"{\"i2c-bus\": 1", "unexpected EOF"},
        {"{\"i2c-bus\": 1,", "unexpected EOF"},
        {"{\"i2c-address\": \"0x5", "unexpected EOF"},
        {"{\"i2c-address\": \"\\u00", "unexpected EOF"},
        {"{\"i2c-address\": \"\\", "unexpected EOF"},
        {"[1,", "unexpected EOF"},
        {"-", "unexpected EOF"},
        {"1.", "unexpected EOF"},
        {"1e+", "unexpected EOF"},
        {"tru", "unexpected EOF"},
        {"\"abc", "unexpected EOF"},
        {"  n", "unexpected EOF"},

        // Each place a bad byte can stand.
        {"x", "invalid character 'x' looking for beginning of value"},
        {"{\"i2c-bus\": }", "invalid character '}' looking for beginning of value"},
        {"[}", "invalid character '}' looking for beginning of value"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"{\"i2c-bus\": +1}", "invalid character '+' looking for beginning of value"},
        {"{\"i2c-bus\": NaN}", "invalid character 'N' looking for beginning of value"},
        {"{\"i2c-bus\": .5}", "invalid character '.' looking for beginning of value"},
        {"// comment\n{}", "invalid character '/' looking for beginning of value"},
        {"{\"i2c-bus\": 1,}", "invalid character '}' looking for beginning of object key string"},
        {"{,}", "invalid character ',' looking for beginning of object key string"},
        {"{1: 2}", "invalid character '1' looking for beginning of object key string"},
        {"{'i2c-bus': 1}", R"(invalid character '\'' looking for beginning of object key string)"},
        {"{\"i2c-bus\" 1}", "invalid character '1' after object key"},
        {"{\"i2c-bus\",1}", "invalid character ',' after object key"},
        {"{\"i2c-bus\": 1 \"i2c-address\": \"0x53\"}",
         "invalid character '\"' after object key:value pair"},
        {"{\"i2c-bus\": 1]", "invalid character ']' after object key:value pair"},
        {"{\"i2c-bus\": 01}", "invalid character '1' after object key:value pair"},
        {"{\"i2c-bus\": 00}", "invalid character '0' after object key:value pair"},
        {"{\"i2c-bus\": -01}", "invalid character '1' after object key:value pair"},
        {"{\"i2c-bus\": 1:}", "invalid character ':' after object key:value pair"},
        {"{\"x\": [1 2]}", "invalid character '2' after array element"},
        {"{\"x\": [1}", "invalid character '}' after array element"},
        {"[[]x]", "invalid character 'x' after array element"},
        {"{\"i2c-address\": \"0x53\t\"}", R"(invalid character '\t' in string literal)"},
        {"{\"i2c-address\": \"0x\n53\"}", R"(invalid character '\n' in string literal)"},
        {"{\"i2c\x01\": 1}", R"(invalid character '\x01' in string literal)"},
        {"\"\x1F\"", R"(invalid character '\x1f' in string literal)"},
        {R"({"i2c-address": "\x53"})", "invalid character 'x' in string escape code"},
        {R"({"i2c-address": "\'"})", R"(invalid character '\'' in string escape code)"},
        {R"({"i2c-address": "\U0041"})", "invalid character 'U' in string escape code"},
        {R"({"i2c-address": "\u00g0"})", R"(invalid character 'g' in \u hexadecimal character escape)"},
        {R"({"i2c-address": "\u004"})", R"(invalid character '"' in \u hexadecimal character escape)"},
        {R"({"i2c-address": "\u"})", R"(invalid character '"' in \u hexadecimal character escape)"},
        {"{\"i2c-bus\": -x}", "invalid character 'x' in numeric literal"},
        {"{\"i2c-bus\": -}", "invalid character '}' in numeric literal"},
        {"- 1", "invalid character ' ' in numeric literal"},
        {"{\"i2c-bus\": 1.}", "invalid character '}' after decimal point in numeric literal"},
        {"{\"i2c-bus\": 1.e5}", "invalid character 'e' after decimal point in numeric literal"},
        {"{\"i2c-bus\": 1e}", "invalid character '}' in exponent of numeric literal"},
        {"{\"i2c-bus\": 1E+}", "invalid character '}' in exponent of numeric literal"},
        {"{\"i2c-bus\": 1e-x}", "invalid character 'x' in exponent of numeric literal"},
        {"{\"i2c-bus\": 1.5e++1}", "invalid character '+' in exponent of numeric literal"},
        {"{\"x\": tx}", "invalid character 'x' in literal true (expecting 'r')"},
        {"{\"x\": trx}", "invalid character 'x' in literal true (expecting 'u')"},
        {"{\"x\": trux}", "invalid character 'x' in literal true (expecting 'e')"},
        {"{\"x\": True}", "invalid character 'T' looking for beginning of value"},
        {"{\"x\": fx}", "invalid character 'x' in literal false (expecting 'a')"},
        {"{\"x\": fax}", "invalid character 'x' in literal false (expecting 'l')"},
        {"{\"x\": falx}", "invalid character 'x' in literal false (expecting 's')"},
        {"{\"x\": falsx}", "invalid character 'x' in literal false (expecting 'e')"},
        {"{\"x\": nx}", "invalid character 'x' in literal null (expecting 'u')"},
        {"{\"x\": nux}", "invalid character 'x' in literal null (expecting 'l')"},
        {"{\"x\": nulx}", "invalid character 'x' in literal null (expecting 'l')"},
        {"nil", "invalid character 'i' in literal null (expecting 'u')"},

        // How the offending byte is shown.
        {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        {"\t\x01", R"(invalid character '\x01' looking for beginning of value)"},
        {"\x7F", R"(invalid character '\x7f' looking for beginning of value)"},
        {"\f{}", R"(invalid character '\f' looking for beginning of value)"},
        {"\v{}", R"(invalid character '\v' looking for beginning of value)"},
        {std::string("\0{}", 3), R"(invalid character '\x00' looking for beginning of value)"},
        {"'0x53'", R"(invalid character '\'' looking for beginning of value)"},
        {"[\"a\"\"b\"]", "invalid character '\"' after array element"},
        {"\\", R"(invalid character '\\' looking for beginning of value)"},
        {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
        {"\xA0{}", R"(invalid character '\u00a0' looking for beginning of value)"},
        {"\xAD", R"(invalid character '\u00ad' looking for beginning of value)"},
        {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
        {"\xFF", "invalid character '\xC3\xBF' looking for beginning of value"},

        // 10000 levels are accepted, the bracket opening level 10001 is not.
        {"{\"x\": " + repeat("[", 9999) + repeat("]", 9999) + "}", "json: unknown field \"x\""},
        {repeat("[", 10000) + repeat("]", 10000), "json: cannot decode array into value of type Config"},
        {repeat("[", 10001) + repeat("]", 10001), "invalid character '[' exceeded max depth"},
        {"{\"x\": " + repeat("[", 9999) + "{", "invalid character '{' exceeded max depth"},
        {repeat("[{\"a\":", 5000) + "[", "invalid character '[' exceeded max depth"},
        // Far deeper than any stack would survive with recursion.
        {repeat("[", 100000), "invalid character '[' exceeded max depth"},

        // The whole value is checked before anything is stored, so a syntax
        // error wins over an earlier unknown key or type mismatch.
        {"{\"bus\": 1, \"i2c-bus\": \"1\", \"i2c-address\": 0x53}",
         "invalid character 'x' after object key:value pair"},
        {"[1, 2,", "unexpected EOF"},
        {"{\"i2c-bus\": 1.5, \"sysfs-path\": \"/a\" ,}",
         "invalid character '}' looking for beginning of object key string"},
    };
    const std::string path = dir_ + "/config.json";
    for (const MessageCase& c : cases) {
        write(c.contents);
        auto config = loadConfig(path);
        ASSERT_FALSE(config) << c.contents.substr(0, 80);
        EXPECT_EQ(config.error().message(), parseMessage(path, c.reader)) << c.contents.substr(0, 80);
        EXPECT_FALSE(config.error().notExist());
    }
}

struct LoadCase {
    std::string contents;
    Config want;
};
// clang-format on

TEST_F(ConfigFile, LoadsTheFirstValue)
{
    // clang-format off
    const LoadCase cases[] = {
        {R"({"i2c-bus": 1, "i2c-address": "0x53"})", {1, "0x53", ""}},
        {"\n\t\r {\n\"sysfs-path\"\t:\r\"/sys/x/eeprom\" }\n", {0, "", "/sys/x/eeprom"}},
        {R"({"i2c-address": " 0x53 ", "i2c-bus": 12, "sysfs-path": ""})", {12, " 0x53 ", ""}},
        {"null", {}},
        {" null ", {}},
        {"{}", {}},
        {"{ }", {}},
        {R"({"i2c-bus": null, "i2c-address": null, "sysfs-path": null})", {}},
        // Beyond what validateConfig accepts, but within the record's types.
        {R"({"i2c-bus": -1})", {-1, "", ""}},
        {R"({"i2c-bus": -0})", {0, "", ""}},
        {R"({"i2c-bus": 9223372036854775807})", {INT64_MAX, "", ""}},
        {R"({"i2c-bus": -9223372036854775808})", {INT64_MIN, "", ""}},

        // Keys match under simple case folding; U+017F (long s) folds to s,
        // U+0131 (dotless i) folds to nothing.
        {R"({"I2C-BUS": 5, "Sysfs-Path": "/p", "I2C-Address": "50"})", {5, "50", "/p"}},
        {"{\"\xC5\xBFysfs-path\": \"/p\"}", {0, "", "/p"}},
        {R"({"SY\u017fFS-PATH": "/p"})", {0, "", "/p"}},
        {R"({"i2c\u002dbus": 3})", {3, "", ""}},

        // Repeated keys are stored in order; null leaves the earlier value.
        {R"({"i2c-bus": 1, "i2c-bus": 2})", {2, "", ""}},
        {R"({"i2c-bus": 1, "I2C-BUS": null})", {1, "", ""}},
        {R"({"i2c-address": "0x50", "I2C-ADDRESS": "0x51"})", {0, "0x51", ""}},
        {R"({"sysfs-path": "/a", "sysfs-path": null, "sysfs-path": "/b"})", {0, "", "/b"}},

        // Only the first value counts; the rest of the file is never read.
        {R"({"i2c-bus": 1} {"i2c-bus": 2})", {1, "", ""}},
        {"{\"i2c-bus\": 1}}}garbage\x01\xFF", {1, "", ""}},
        {"{\"i2c-bus\": 1}\n{\"i2c-bus\": ", {1, "", ""}},
        {"null x", {}},
        {"null{\"i2c-bus\": 1}", {}},

        // Strings: escapes, surrogate pairs, and U+FFFD for what is not text.
        {R"({"i2c-address": "\u00e9\u00E9"})", {0, "\xC3\xA9\xC3\xA9", ""}},
        {R"({"sysfs-path": "\"\\\/\b\f\n\r\t"})", {0, "", "\"\\/\b\f\n\r\t"}},
        {R"({"sysfs-path": "a\u0000b"})", {0, "", std::string("a\0b", 3)}},
        {R"({"sysfs-path": "\ud83d\ude00"})", {0, "", "\xF0\x9F\x98\x80"}},
        {R"({"sysfs-path": "\uD83D\uDE00"})", {0, "", "\xF0\x9F\x98\x80"}},
        {R"({"sysfs-path": "\ud83d"})", {0, "", "\xEF\xBF\xBD"}},
        {R"({"sysfs-path": "\ude00x"})", {0, "", "\xEF\xBF\xBDx"}},
        {R"({"sysfs-path": "\ud83dx"})", {0, "", "\xEF\xBF\xBDx"}},
        {R"({"sysfs-path": "\ud83d\u0041"})", {0, "", "\xEF\xBF\xBD" "A"}},
        {R"({"sysfs-path": "\ud83d\ud83d\ude00"})", {0, "", "\xEF\xBF\xBD\xF0\x9F\x98\x80"}},
        {R"({"sysfs-path": "\ude00\ud83d"})", {0, "", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {R"({"sysfs-path": "\ude00\ude01"})", {0, "", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {R"({"sysfs-path": "\ud800\udc00\udbff\udfff"})", {0, "", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"}},
        {R"({"sysfs-path": "\uffff\u2028"})", {0, "", "\xEF\xBF\xBF\xE2\x80\xA8"}},
        {"{\"sysfs-path\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\x7F\"}",
         {0, "", "caf\xC3\xA9 \xF0\x9F\x98\x80\x7F"}},
        {"{\"sysfs-path\": \"a\xFF" "b\xC3\"}", {0, "", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
        {"{\"sysfs-path\": \"\xC0\xAF\xED\xA0\x80\"}", {0, "", repeat("\xEF\xBF\xBD", 5)}},
    };
    // clang-format on
    for (const LoadCase& c : cases) {
        auto config = loadConfig(write(c.contents));
        ASSERT_TRUE(config) << c.contents << ": " << config.error().message();
        EXPECT_EQ(config.value().I2CBus, c.want.I2CBus) << c.contents;
        EXPECT_EQ(config.value().I2CAddress, c.want.I2CAddress) << c.contents;
        EXPECT_EQ(config.value().SysfsPath, c.want.SysfsPath) << c.contents;
    }
}

TEST_F(ConfigFile, RejectsWrongKindsAndUnknownKeys)
{
    // clang-format off
    const MessageCase cases[] = {
        {"[]", "json: cannot decode array into value of type Config"},
        {" [{\"i2c-bus\": 1}]", "json: cannot decode array into value of type Config"},
        {"\"0x53\"", "json: cannot decode string into value of type Config"},
        {"1", "json: cannot decode number into value of type Config"},
        {"-1.5e3 ", "json: cannot decode number into value of type Config"},
        {"true", "json: cannot decode bool into value of type Config"},
        {"false", "json: cannot decode bool into value of type Config"},

        // The bus takes an integer in the signed 64-bit range, nothing else;
        // the number is named as written.
        {R"({"i2c-bus": 1.0})", "json: cannot decode number 1.0 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": 1e0})", "json: cannot decode number 1e0 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": 1E2})", "json: cannot decode number 1E2 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": -0.0})", "json: cannot decode number -0.0 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": 9223372036854775808})",
         "json: cannot decode number 9223372036854775808 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": -9223372036854775809})",
         "json: cannot decode number -9223372036854775809 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": 18446744073709551617})",
         "json: cannot decode number 18446744073709551617 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": "1"})", "json: cannot decode string into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": true})", "json: cannot decode bool into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": [1]})", "json: cannot decode array into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": {}})", "json: cannot decode object into field \"i2c-bus\" of type int64"},
        {R"({"I2C-Bus": 1.5})", "json: cannot decode number 1.5 into field \"i2c-bus\" of type int64"},
        {R"({"i2c-address": 83})", "json: cannot decode number into field \"i2c-address\" of type string"},
        {R"({"i2c-address": false})", "json: cannot decode bool into field \"i2c-address\" of type string"},
        {R"({"sysfs-path": ["/a"]})", "json: cannot decode array into field \"sysfs-path\" of type string"},
        {R"({"sysfs-path": {"a": 1}})", "json: cannot decode object into field \"sysfs-path\" of type string"},

        // Keys are compared after decoding, and quoted in the message.
        {R"({"bus": 1})", "json: unknown field \"bus\""},
        {R"({"I2CBus": 1})", "json: unknown field \"I2CBus\""},
        {R"({"i2c_bus": 1})", "json: unknown field \"i2c_bus\""},
        {R"({"i2c-bus ": 1})", "json: unknown field \"i2c-bus \""},
        {R"({"": 1})", "json: unknown field \"\""},
        {"{\"\xC4\xB1" "2c-bus\": 1}", "json: unknown field \"\xC4\xB1" "2c-bus\""},
        {R"({"i2c-bus\u0001": 1})", R"(json: unknown field "i2c-bus\x01")"},
        {R"({"a\"b\\c\n": 1})", R"(json: unknown field "a\"b\\c\n")"},
        {R"({"\u2028\u00a0": 1})", R"(json: unknown field "\u2028\u00a0")"},
        {R"({"\ud800": 1})", "json: unknown field \"\xEF\xBF\xBD\""},
        {"{\"i2c-bus\xFF\": 1}", "json: unknown field \"i2c-bus\xEF\xBF\xBD\""},
        {"{\"caf\xC3\xA9\": 1}", "json: unknown field \"caf\xC3\xA9\""},

        // Decoding goes on, but the first problem in document order is reported.
        {R"({"bus": 1, "i2c-bus": "1"})", "json: unknown field \"bus\""},
        {R"({"i2c-bus": "1", "bus": 1})", "json: cannot decode string into field \"i2c-bus\" of type int64"},
        {R"({"i2c-bus": 1, "i2c-address": 83, "bus": 1})",
         "json: cannot decode number into field \"i2c-address\" of type string"},
        {R"({"x": {"i2c-bus": "nested"}, "i2c-bus": 1.5})", "json: unknown field \"x\""},
    };
    // clang-format on
    const std::string path = dir_ + "/config.json";
    for (const MessageCase& c : cases) {
        write(c.contents);
        auto config = loadConfig(path);
        ASSERT_FALSE(config) << c.contents;
        EXPECT_EQ(config.error().message(), parseMessage(path, c.reader)) << c.contents;
    }
}

TEST_F(ConfigFile, ValuesAcrossReadChunks)
{
    // The file is read in pieces; a value must not care where they fall.
    for (std::size_t pad = 4070; pad < 4100; ++pad) {
        auto config = loadConfig(
            write(std::string(pad, ' ') + R"({"i2c-bus": 1234567, "i2c-address": "\u0030x53"})"));
        ASSERT_TRUE(config) << pad << ": " << config.error().message();
        EXPECT_EQ(config.value().I2CBus, 1234567) << pad;
        EXPECT_EQ(config.value().I2CAddress, "0x53") << pad;
    }
    // A top-level scalar that ends exactly at the end of a piece.
    for (std::size_t pad = 4090; pad < 4100; ++pad)
        EXPECT_EQ(loadMessage(std::string(pad, ' ') + "null"), "ok") << pad;
}

TEST_F(ConfigFile, LargeFiles)
{
    // A 20 MB string.
    const std::string big(20u << 20, 'a');
    auto config = loadConfig(write("{\"sysfs-path\": \"" + big + "\", \"i2c-bus\": 4}"));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config.value().SysfsPath, big);
    EXPECT_EQ(config.value().I2CBus, 4);

    // 50 MB of nested arrays under a key that matches no field.
    const std::string nested = repeat(repeat("[", 50) + repeat("]", 50) + ",", (50u << 20) / 101);
    const std::string path = write("{\"x\": [" + nested + "0]}");
    config = loadConfig(path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), parseMessage(path, "json: unknown field \"x\""));

    // The same with a syntax error at its very end.
    write("{\"x\": [" + nested + "0}}");
    config = loadConfig(path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              parseMessage(path, "invalid character '}' after array element"));
}

TEST_F(ConfigFile, PathIsQuotedInTheMessage)
{
    const std::string path = write("", "conf \"1\"\t\xC3\xA9.json");
    auto config = loadConfig(path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "parse config \"" + dir_ + "/conf \\\"1\\\"\\t\xC3\xA9.json\": EOF");
}

// The configuration path with a zero byte in it: the file before the zero
// byte exists, but it is not the file named.
TEST_F(ConfigFile, ZeroByteInPathIsRefused)
{
    const std::string path = write("{}") + std::string(1, '\0') + ".bak";
    auto config = loadConfig(path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "open " + path + ": invalid argument");
    EXPECT_FALSE(config.error().notExist());
}

TEST_F(ConfigFile, MissingFileIsTheOpenFailureItself)
{
    for (const std::string& path : {dir_ + "/config.json", dir_ + "/no/such/dir/config.json"}) {
        auto config = loadConfig(path);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message(), "open " + path + ": no such file or directory");
        EXPECT_EQ(config.error().code(), ENOENT);
        EXPECT_TRUE(config.error().notExist());
    }
}

TEST_F(ConfigFile, DirectoryFailsOnRead)
{
    auto config = loadConfig(dir_);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), parseMessage(dir_, "read " + dir_ + ": is a directory"));
    EXPECT_EQ(config.error().code(), EISDIR);
    EXPECT_FALSE(config.error().notExist());
}

TEST_F(ConfigFile, NotADirectoryOnTheWay)
{
    const std::string file = write("{}");
    auto config = loadConfig(file + "/config.json");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "open " + file + "/config.json: not a directory");
    EXPECT_FALSE(config.error().notExist());
}

struct ValidateCase {
    Config config;
    std::string message; // empty: valid
};

TEST(ValidateConfig, ChecksInOrder)
{
    // clang-format off
    const ValidateCase cases[] = {
        {{1, "0x53", ""}, ""},
        {{0, "0x00", ""}, ""},
        {{INT64_MAX, "0X7f", ""}, ""},
        {{1, " 0x53 ", ""}, ""},
        {{1, "\xC2\xA0\xE3\x80\x80" "0x53\xE2\x80\xA8\t", ""}, ""},
        // A node path skips every other check.
        {{-1, "not hex", "/x"}, ""},
        {{INT64_MIN, "", " "}, ""},
        {{0, "0x80", "\n"}, ""},
        // The bus before the address.
        {{-1, "0x53", ""}, "i2c-bus must be >= 0 (set in config file)"},
        {{INT64_MIN, "", ""}, "i2c-bus must be >= 0 (set in config file)"},
        {{0, "", ""}, "i2c-address is required (set in config file)"},
        {{5, "   ", ""}, "i2c-address \"   \" is not a valid hex value"},
        {{5, "0x", ""}, "i2c-address \"0x\" is not a valid hex value"},
        {{5, "80", ""}, "i2c-address must be a 7-bit address (0x00\u20130x7F), got 80"},
        {{5, "0x80", ""}, "i2c-address must be a 7-bit address (0x00\u20130x7F), got 0x80"},
        {{5, " 0xFFFF\t", ""}, "i2c-address must be a 7-bit address (0x00\u20130x7F), got  0xFFFF\t"},
        {{5, "0x10000", ""}, "i2c-address \"0x10000\" is not a valid hex value"},
    };
    // clang-format on
    for (const ValidateCase& c : cases) {
        const auto err = validateConfig(c.config);
        EXPECT_EQ(err ? err->message() : "", c.message) << c.config.I2CAddress;
    }
}

struct AddressCase {
    std::string text;
    int value; // -1: not a valid hex value
};

TEST(ParseI2CAddress, HexWithOptionalPrefixes)
{
    // clang-format off
    const AddressCase cases[] = {
        {"0x53", 0x53},
        {"0X7f", 0x7F},
        {"53", 0x53},
        {"0053", 0x53},
        {"0", 0},
        {"00", 0},
        {"0x0", 0},
        {"0X0", 0},
        {"0x0X53", 0x53},
        {"0xFFFF", 0xFFFF},
        {"0x0000000000ffff", 0xFFFF},
        {"aBcD", 0xABCD},
        // Unicode white space around the value is trimmed.
        {" 0x53 ", 0x53},
        {"\t\n\v\f\r0x53\r\n", 0x53},
        {"\xC2\x85" "53\xC2\xA0", 0x53},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "53\xE2\x80\xA8\xE2\x80\xA9", 0x53},
        {"\xE2\x80\xAF\xE2\x81\x9F" "53\xE3\x80\x80", 0x53},
        // Not white space: zero width space, BOM, U+180E, U+0085's neighbour U+0084.
        {"\xE2\x80\x8B" "53", -1},
        {"\xEF\xBB\xBF" "53", -1},
        {"53\xE1\xA0\x8E", -1},
        {"53\xC2\x84", -1},
        {"", -1},
        {"   ", -1},
        {"\xE3\x80\x80", -1},
        {"0x", -1},
        {"0X", -1},
        {"x53", -1},
        {"0X0x53", -1},
        {"0x0x53", -1},
        {"0x10000", -1},
        {"10000", -1},
        {"FFFFFFFFFFFFFFFFF53", -1},
        {"-1", -1},
        {"+53", -1},
        {"5_3", -1},
        {"0x 53", -1},
        {"5 3", -1},
        {"53h", -1},
        {"0x53\xFF", -1},
        {"\xEF\xBC\x95\xEF\xBC\x93", -1}, // full-width digits
        {std::string("53\0", 3), -1},
    };
    // clang-format on
    for (const AddressCase& c : cases) {
        auto address = parseI2CAddress(c.text);
        if (c.value >= 0) {
            ASSERT_TRUE(address) << c.text << ": " << address.error().message();
            EXPECT_EQ(address.value(), c.value) << c.text;
        } else {
            ASSERT_FALSE(address) << c.text;
            EXPECT_EQ(address.error().message(),
                      "i2c-address " + quote(c.text) + " is not a valid hex value");
        }
    }
}

TEST(ParseI2CAddress, QuotesTheTextAsPassedIn)
{
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {" 0x 53\t", R"(i2c-address " 0x 53\t" is not a valid hex value)"},
        {"\xC2\xA0zz\xE3\x80\x80", R"(i2c-address "\u00a0zz\u3000" is not a valid hex value)"},
        {"\"53\"", R"(i2c-address "\"53\"" is not a valid hex value)"},
        {"0x53\xFF", R"(i2c-address "0x53\xff" is not a valid hex value)"},
        {"caf\xC3\xA9", "i2c-address \"caf\xC3\xA9\" is not a valid hex value"},
    };
    // clang-format on
    for (const auto& [text, want] : cases) {
        auto address = parseI2CAddress(text);
        ASSERT_FALSE(address) << text;
        EXPECT_EQ(address.error().message(), want);
    }
}

struct PathCase {
    Config config;
    std::string result; // the path, or the error message
};

TEST(SysfsEEPROMPath, DerivedFromBusAndAddress)
{
    // clang-format off
    const PathCase cases[] = {
        {{1, "0x53", ""}, "/sys/bus/i2c/devices/1-0053/eeprom"},
        {{0, "0x00", ""}, "/sys/bus/i2c/devices/0-0000/eeprom"},
        {{12, "0X7F", ""}, "/sys/bus/i2c/devices/12-007f/eeprom"},
        {{3, " 50\t", ""}, "/sys/bus/i2c/devices/3-0050/eeprom"},
        // Bus and range are validateConfig's business, not this one's.
        {{1, "0xFFFF", ""}, "/sys/bus/i2c/devices/1-ffff/eeprom"},
        {{-1, "0x53", ""}, "/sys/bus/i2c/devices/-1-0053/eeprom"},
        {{INT64_MIN, "0x53", ""}, "/sys/bus/i2c/devices/-9223372036854775808-0053/eeprom"},
        {{INT64_MAX, "ABC", ""}, "/sys/bus/i2c/devices/9223372036854775807-0abc/eeprom"},
        // A node path is returned as it is.
        {{-1, "bad", " /dev/null "}, " /dev/null "},
        {{1, "0x53", "/sys/bus/nvmem/devices/1-00530/nvmem"}, "/sys/bus/nvmem/devices/1-00530/nvmem"},
        // The address must still parse.
        {{1, "", ""}, "i2c-address \"\" is not a valid hex value"},
        {{1, "0x10000", ""}, "i2c-address \"0x10000\" is not a valid hex value"},
    };
    // clang-format on
    for (const PathCase& c : cases) {
        auto path = sysfsEEPROMPath(c.config);
        EXPECT_EQ(path ? path.value() : path.error().message(), c.result);
    }
}

TEST(ErrorValue, WrapKeepsTheKind)
{
    const Error open = Error::fromErrno("open", "/etc/idplate/config.json", ENOENT);
    EXPECT_EQ(open.message(), "open /etc/idplate/config.json: no such file or directory");
    const Error wrapped = open.wrap("outer").wrap("parse config \"x\"").wrap("a: b");
    EXPECT_EQ(wrapped.message(),
              "a: b: parse config \"x\": outer: open /etc/idplate/config.json: no such file or "
              "directory");
    EXPECT_EQ(wrapped.code(), ENOENT);
    EXPECT_TRUE(wrapped.notExist());

    const Error denied = Error::fromErrno("read", "/p", EACCES).wrap("ctx");
    EXPECT_EQ(denied.message(), "ctx: read /p: permission denied");
    EXPECT_EQ(denied.code(), EACCES);
    EXPECT_FALSE(denied.notExist());

    const Error plain = Error("EOF").wrap("parse config \"p\"");
    EXPECT_EQ(plain.message(), "parse config \"p\": EOF");
    EXPECT_FALSE(plain.notExist());
}

TEST(ErrorValue, SystemTexts)
{
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(errnoText(EISDIR), "is a directory");
    EXPECT_EQ(errnoText(EIO), "input/output error");
    EXPECT_EQ(errnoText(ENXIO), "no such device or address");
}

} // namespace
