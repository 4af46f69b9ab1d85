// The configuration reader on arbitrary file contents.
//
// loadConfig reads the file in chunks and must give either a Config or an
// error of one line, without crashing, recursing or taking more than linear
// time (libFuzzer's -timeout and ASan's stack checks catch those). The same
// bytes fed one at a time must give the same outcome as fed whole, and the
// reader must agree with nlohmann::json about what is well-formed JSON.
#include "config.h"
#include "expect.h"
#include "json_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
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
            const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                                       static_cast<off_t>(done));
            check(n > 0, "pwrite");
            done += static_cast<std::size_t>(n);
        }
    }
};

struct Outcome {
    bool ok;
    std::string text; // the value, or the error message
};

Outcome whole(std::string_view data)
{
    auto r = json::firstValue(data);
    return r ? Outcome{true, r.value()} : Outcome{false, r.error().message()};
}

Outcome byteByByte(std::string_view data)
{
    json::ValueReader reader;
    for (std::size_t i = 0; i < data.size() && reader.status() == json::ValueReader::Status::NeedMore; ++i)
        reader.feed(data.substr(i, 1));
    if (reader.status() == json::ValueReader::Status::NeedMore)
        reader.finish();
    check(reader.status() != json::ValueReader::Status::NeedMore, "reader still wants input after finish");
    if (reader.status() == json::ValueReader::Status::Done)
        return {true, reader.value()};
    return {false, reader.error().message()};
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    static const ConfigFile file;
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);

    const Outcome first = whole(data);
    const Outcome split = byteByByte(data);
    check(first.ok == split.ok && first.text == split.text,
          "feeding byte by byte changes the outcome", first.text + " | " + split.text);
    if (!first.ok)
        check(first.text.find('\n') == std::string::npos && !first.text.empty(),
              "reader error is not one line", first.text);

    file.set(data);
    const auto loaded = loadConfig(file.path);
    if (loaded) {
        check(first.ok, "loadConfig accepted what the reader rejects", first.text);
        const Config& c = loaded.value();
        check(fuzz_expect::isValidUTF8(c.I2CAddress), "i2c-address is not valid UTF-8", c.I2CAddress);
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

    // Agreement with an independent JSON parser on what is well-formed.
    if (first.ok && fuzz_expect::isValidUTF8(first.text) && !nlohmann::json::accept(first.text))
        check(knownDifference(first.text), "reader accepted a value nlohmann::json rejects", first.text);
    // Deeper than 10000 levels needs more than 20000 bytes; nlohmann skips
    // a byte-order mark, the reader does not.
    if (size <= 20000 && !startsWithBOM(data) && nlohmann::json::accept(data))
        check(first.ok, "reader rejected a document nlohmann::json accepts", first.text);
    return 0;
}
