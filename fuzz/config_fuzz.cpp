// The configuration reader on arbitrary file contents.
//
// loadConfig reads the file in chunks and must give either a Config or an
// error of one line, without crashing, recursing or taking more than linear
// time (libFuzzer's -timeout and ASan's stack checks catch those). The same
// bytes fed one at a time must give the same outcome, error offset included,
// as fed whole, and the reader must agree with nlohmann::json about what is
// well-formed JSON and, for a document both accept, about the Config it holds
// or the problem that is reported first.
#include "config.h"
#include "expect.h"
#include "json_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

using fuzz_expect::check;

namespace {

// The file loadConfig reads: a memory file, opened afresh through /proc.
struct ConfigFile {
    int fd = -1;
    std::string path;
    ConfigFile()
    {
        fd = ::memfd_create("config.json", 0);
        check(fd >= 0, "memfd_create");
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void set(std::string_view data) const
    {
        check(::ftruncate(fd, 0) == 0, "ftruncate");
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n =
                ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
            check(n > 0, "pwrite");
            done += static_cast<std::size_t>(n);
        }
    }
};

struct Outcome {
    bool ok;
    std::string text;       // the value, or the error message
    std::size_t offset = 0; // where the error was found
};

Outcome whole(std::string_view data)
{
    auto r = json::firstValue(data);
    if (r)
        return {true, r.value()};
    json::ValueReader reader;
    if (reader.feed(data) == json::ValueReader::Status::NeedMore)
        reader.finish();
    check(reader.status() == json::ValueReader::Status::Failed &&
              reader.error().message() == r.error().message(),
          "firstValue and the reader differ", r.error().message());
    // The byte the message names is there; an end of input comes after the last byte.
    const bool atEnd = r.error().message().ends_with("EOF");
    check(atEnd ? reader.errorOffset() == data.size() : reader.errorOffset() < data.size(),
          "error offset out of place", r.error().message());
    return {false, r.error().message(), reader.errorOffset()};
}

Outcome byteByByte(std::string_view data)
{
    json::ValueReader reader;
    for (std::size_t i = 0;
         i < data.size() && reader.status() == json::ValueReader::Status::NeedMore; ++i)
        reader.feed(data.substr(i, 1));
    if (reader.status() == json::ValueReader::Status::NeedMore)
        reader.finish();
    check(reader.status() != json::ValueReader::Status::NeedMore,
          "reader still wants input after finish");
    if (reader.status() == json::ValueReader::Status::Done)
        return {true, reader.value()};
    return {false, reader.error().message(), reader.errorOffset()};
}

bool startsWithBOM(std::string_view s)
{
    return s.substr(0, 3) == "\xEF\xBB\xBF";
}

// nlohmann::json rejects a few inputs the configuration reader accepts on
// purpose: lone surrogate escapes (decoded to U+FFFD) and numbers beyond
// the double range (the reader checks syntax only).
bool knownDifference(const std::string& value)
{
    try {
        (void)nlohmann::json::parse(value);
    } catch (const nlohmann::json::exception& e) { // number overflow is out_of_range
        const std::string_view what = e.what();
        return what.find("surrogate") != std::string_view::npos ||
               what.find("number overflow") != std::string_view::npos;
    }
    return false;
}

// Whether a key names a field: equal to the field's key under Unicode
// simple case folding. Among the letters of the three keys only s has a
// fold outside ASCII: U+017F LATIN SMALL LETTER LONG S (C5 BF).
bool keyMatches(std::string_view key, std::string_view field)
{
    for (char f : field) {
        if (key.empty())
            return false;
        const auto c = static_cast<unsigned char>(key[0]);
        if (f == 's' && key.substr(0, 2) == "\xC5\xBF") {
            key.remove_prefix(2);
            continue;
        }
        const char lower =
            (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        if (lower != f)
            return false;
        key.remove_prefix(1);
    }
    return key.empty();
}

// What decoding a well-formed document into a Config must give, worked out
// from nlohmann::json's events: the record, or which problem comes first.
class ExpectedConfig : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Problem { None, UnknownField, Mismatch };
    Config config;
    Problem problem = Problem::None;
    std::string unknownKey;

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool) override { return scalar(Kind::Other); }
    bool number_integer(number_integer_t v) override { return number(true, v); }
    bool number_unsigned(number_unsigned_t v) override
    {
        const bool fits =
            v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
        return number(fits, fits ? static_cast<std::int64_t>(v) : 0);
    }
    bool number_float(number_float_t, const string_t&) override { return number(false, 0); }
    bool string(string_t& v) override
    {
        if (depth_ == 1 && field_ != Field::Bus && field_ != Field::None)
            *(field_ == Field::Address ? &config.I2CAddress : &config.SysfsPath) = v;
        return scalar(Kind::String);
    }
    bool binary(binary_t&) override { return scalar(Kind::Other); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        if (depth_ != 1)
            return true;
        if (keyMatches(k, "i2c-bus"))
            field_ = Field::Bus;
        else if (keyMatches(k, "i2c-address"))
            field_ = Field::Address;
        else if (keyMatches(k, "sysfs-path"))
            field_ = Field::Path;
        else {
            field_ = Field::None;
            if (problem == Problem::None) {
                problem = Problem::UnknownField;
                unknownKey = k;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

private:
    enum class Kind { Null, String, Other };
    enum class Field { None, Bus, Address, Path };

    void note(Problem p)
    {
        if (problem == Problem::None)
            problem = p;
    }
    bool number(bool fitsInt64, std::int64_t v)
    {
        if (depth_ == 1 && field_ == Field::Bus && fitsInt64) {
            config.I2CBus = v;
            return true;
        }
        return scalar(Kind::Other);
    }
    // A value that is not a container: at the top level anything but null
    // is the wrong kind; as a member it must suit its field.
    bool scalar(Kind kind)
    {
        if (depth_ == 0) {
            if (kind != Kind::Null)
                note(Problem::Mismatch);
        } else if (depth_ == 1 && field_ != Field::None && kind != Kind::Null) {
            const bool suits = kind == Kind::String && field_ != Field::Bus;
            if (!suits)
                note(Problem::Mismatch);
        }
        return true;
    }
    // An object at the top is the record; an array there, or any container
    // given to a field, is a value of the wrong kind.
    bool open(bool isObject)
    {
        if ((depth_ == 0 && !isObject) || (depth_ == 1 && field_ != Field::None))
            note(Problem::Mismatch);
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    int depth_ = 0;
    Field field_ = Field::None;
};

bool plainASCII(std::string_view s)
{
    for (char c : s)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return false;
    return true;
}

// The Config, or the first problem, must be what the document holds.
void checkDecoding(const std::string& value, const Result<Config>& loaded,
                   const std::string& prefix)
{
    ExpectedConfig want;
    nlohmann::json::sax_parse(value, &want);
    using Problem = ExpectedConfig::Problem;
    if (want.problem == Problem::None) {
        check(loaded.ok(), "loadConfig rejected a good configuration",
              loaded.ok() ? "" : loaded.error().message());
        const Config& c = loaded.value();
        check(c.I2CBus == want.config.I2CBus, "i2c-bus differs", value);
        check(c.I2CAddress == want.config.I2CAddress, "i2c-address differs", value);
        check(c.SysfsPath == want.config.SysfsPath, "sysfs-path differs", value);
        return;
    }
    check(!loaded.ok(), "loadConfig accepted a configuration with a problem", value);
    const std::string message = loaded.error().message().substr(prefix.size());
    const std::string unknown = "json: unknown field \"";
    if (want.problem == Problem::UnknownField) {
        if (plainASCII(want.unknownKey))
            check(message == unknown + want.unknownKey + "\"", "unknown field message differs",
                  message);
        else
            check(message.compare(0, unknown.size(), unknown) == 0,
                  "unknown field not reported first", message);
    } else {
        check(message.compare(0, 6, "json: ") == 0 &&
                  message.compare(0, unknown.size(), unknown) != 0,
              "type mismatch not reported first", message);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    static const ConfigFile file;
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);

    const Outcome first = whole(data);
    const Outcome split = byteByByte(data);
    check(first.ok == split.ok && first.text == split.text && first.offset == split.offset,
          "feeding byte by byte changes the outcome", first.text + " | " + split.text);
    if (!first.ok)
        check(first.text.find('\n') == std::string::npos && !first.text.empty(),
              "reader error is not one line", first.text);

    file.set(data);
    const auto loaded = loadConfig(file.path);
    if (loaded) {
        check(first.ok, "loadConfig accepted what the reader rejects", first.text);
        const Config& c = loaded.value();
        check(fuzz_expect::isValidUTF8(c.I2CAddress), "i2c-address is not valid UTF-8",
              c.I2CAddress);
        check(fuzz_expect::isValidUTF8(c.SysfsPath), "sysfs-path is not valid UTF-8", c.SysfsPath);
    } else {
        const std::string& message = loaded.error().message();
        check(!message.empty() && message.find('\n') == std::string::npos,
              "loadConfig error is not one line", message);
        const std::string prefix = "parse config \"" + file.path + "\": ";
        check(message.compare(0, prefix.size(), prefix) == 0, "loadConfig error lacks its prefix",
              message);
        if (!first.ok)
            check(message.substr(prefix.size()) == first.text,
                  "loadConfig reports another syntax error than the reader", message);
    }

    // Agreement with an independent JSON parser on what is well-formed and
    // on what a well-formed document decodes to.
    if (first.ok && fuzz_expect::isValidUTF8(first.text)) {
        if (nlohmann::json::accept(first.text))
            checkDecoding(first.text, loaded, "parse config \"" + file.path + "\": ");
        else
            check(knownDifference(first.text), "reader accepted a value nlohmann::json rejects",
                  first.text);
    }
    // Deeper than 10000 levels needs more than 20000 bytes; nlohmann skips
    // a byte-order mark, the reader does not.
    if (size <= 20000 && !startsWithBOM(data) && nlohmann::json::accept(data))
        check(first.ok, "reader rejected a document nlohmann::json accepts", first.text);
    return 0;
}
