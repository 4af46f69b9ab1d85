// Where the EEPROM node is: the configuration file and the node path.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <string>

// Where idplate, and the boot-time helpers that need to know its node, find
// the configuration.
inline constexpr const char* kConfigPath = "/etc/idplate/config.json";

struct Config {
    std::int64_t I2CBus = 0; // "i2c-bus": Linux I2C adapter number
    std::string I2CAddress;  // "i2c-address": hex text, kept as written
    std::string SysfsPath;   // "sysfs-path": the node itself; wins over bus and address
};

// Reads the first JSON value of the file at path into a Config. An open
// failure comes back as it is, so notExist() can be asked of it.
Result<Config> loadConfig(const std::string& path);

// Whether a node path can be derived from config.
std::optional<Error> validateConfig(const Config& config);

// The address text as a number of at most 16 bits.
Result<std::uint16_t> parseI2CAddress(const std::string& address);

// The EEPROM node: SysfsPath, or the kernel's node of the I2C device.
Result<std::string> sysfsEEPROMPath(const Config& config);
