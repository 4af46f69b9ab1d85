#include "config.h"

#include "fileio.h"
#include "json_reader.h"
#include "text.h"

#include <array>
#include <cstdio>

namespace {

std::string_view trimWhiteSpace(std::string_view s)
{
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        if (!isWhiteSpace(d.rune))
            break;
        s.remove_prefix(d.width);
    }
    // White space characters are at most three bytes long.
    while (!s.empty()) {
        std::size_t width = 0;
        for (std::size_t w = 1; w <= 3 && w <= s.size(); ++w) {
            const DecodedRune d = decodeRune(s.substr(s.size() - w));
            if (d.width == w && !(d.rune == kReplacementChar && w == 1)) {
                if (isWhiteSpace(d.rune))
                    width = w;
                break;
            }
        }
        if (width == 0)
            break;
        s.remove_suffix(width);
    }
    return s;
}

} // namespace

Result<Config> loadConfig(const std::string& path)
{
    auto file = File::openRead(path);
    if (!file)
        return file.error();

    auto parseError = [&](const Error& inner) { return inner.wrap("parse config " + quote(path)); };

    json::ValueReader reader;
    std::array<std::byte, 4096> chunk;
    while (reader.status() == json::ValueReader::Status::NeedMore) {
        auto n = file.value().read(chunk.data(), chunk.size());
        if (!n)
            return parseError(n.error());
        if (n.value() == 0)
            reader.finish();
        else
            reader.feed({reinterpret_cast<const char*>(chunk.data()), n.value()});
    }
    if (reader.status() == json::ValueReader::Status::Failed)
        return parseError(reader.error());

    Config config;
    const json::Field fields[] = {
        {"i2c-bus", &config.I2CBus},
        {"i2c-address", &config.I2CAddress},
        {"sysfs-path", &config.SysfsPath},
    };
    if (auto err = json::decodeObject(reader.value(), fields, "Config"))
        return parseError(*err);
    return config;
}

std::optional<Error> validateConfig(const Config& config)
{
    if (!config.SysfsPath.empty())
        return std::nullopt;
    if (config.I2CBus < 0)
        return Error("i2c-bus must be >= 0 (set in config file)");
    if (config.I2CAddress.empty())
        return Error("i2c-address is required (set in config file)");
    auto address = parseI2CAddress(config.I2CAddress);
    if (!address)
        return address.error();
    if (address.value() > 0x7F)
        return Error("i2c-address must be a 7-bit address (0x00\u20130x7F), got " +
                     config.I2CAddress);
    return std::nullopt;
}

Result<std::uint16_t> parseI2CAddress(const std::string& address)
{
    std::string_view s = trimWhiteSpace(address);
    if (s.size() >= 2 && s.substr(0, 2) == "0x")
        s.remove_prefix(2);
    if (s.size() >= 2 && s.substr(0, 2) == "0X")
        s.remove_prefix(2);

    unsigned value = 0;
    bool valid = !s.empty();
    for (char c : s) {
        const int digit = hexDigit(c);
        if (digit < 0) {
            valid = false;
            break;
        }
        value = value * 16 + static_cast<unsigned>(digit);
        if (value > 0xFFFF) {
            valid = false;
            break;
        }
    }
    if (!valid)
        return Error("i2c-address " + quote(address) + " is not a valid hex value");
    return static_cast<std::uint16_t>(value);
}

Result<std::string> sysfsEEPROMPath(const Config& config)
{
    if (!config.SysfsPath.empty())
        return config.SysfsPath;
    auto address = parseI2CAddress(config.I2CAddress);
    if (!address)
        return address.error();
    char path[64];
    std::snprintf(path, sizeof path, "/sys/bus/i2c/devices/%lld-%04x/eeprom",
                  static_cast<long long>(config.I2CBus), unsigned{address.value()});
    return std::string(path);
}
