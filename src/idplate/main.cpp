// idplate: reads a board's identification EEPROM through its sysfs node,
// verifies both records and prints them as one JSON document.
#include "main.h"

#include "cli.h"
#include "config.h"
#include "eeprom.h"
#include "fileio.h"
#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

[[noreturn]] void dieCRCMismatch(const char* record, const CRCCheck& crc)
{
    char message[128];
    std::snprintf(message, sizeof message,
                  "Error: CRC mismatch in %s: stored=0x%08x, computed=0x%08x\n", record,
                  static_cast<unsigned>(crc.stored), static_cast<unsigned>(crc.computed));
    die(1, message);
}

// The option from the command line replaces a missing configuration file,
// never a broken one.
Config loadMergedConfig(const std::string& sysfsPath)
{
    auto loaded = loadConfig(kConfigPath);
    if (loaded) {
        Config config = std::move(loaded).value();
        if (!sysfsPath.empty())
            config.SysfsPath = sysfsPath;
        return config;
    }
    if (!loaded.error().notExist())
        dieError(2, loaded.error());
    if (sysfsPath.empty())
        die(2, std::string("Error: config file ") + kConfigPath +
                   " not found; use -sysfs-path to specify the EEPROM path directly\n");
    return Config{.I2CBus = 0, .I2CAddress = {}, .SysfsPath = sysfsPath};
}

// Reads, decodes and checks the device-specific record at the offset the
// common record names, then prints the report.
template <typename Record>
void reportDevice(const std::string& path, const ProductAgnosticEeprom& common,
                  Result<Record> (*parse)(const Bytes&),
                  void (*print)(ProductAgnosticEeprom, Record))
{
    auto raw = ReadDeviceSpecific(path, common.ProductSpecificEepromOffset,
                                  static_cast<int>(recordSize<Record>()));
    if (!raw)
        dieError(1, raw.error());
    auto device = parse(raw.value());
    if (!device)
        dieError(1, device.error());
    if (const CRCCheck crc = validateCRC32(raw.value()); !crc.valid)
        dieCRCMismatch(Record::name, crc);
    print(common, device.value());
}

} // namespace

void printUsage()
{
    static constexpr char usage[] =
        "Usage: idplate [flags]\n\n"
        "Reads and validates I2C EEPROM content via a Linux sysfs node.\n"
        "The sysfs path is derived from the I2C bus and address or explicitly set via the "
        "-sysfs-path flag.\n\n"
        "Config file: /etc/idplate/config.json\n"
        "  Set i2c-bus and i2c-address, or sysfs-path directly.\n\n"
        "Expected data sizes:\n"
        "  ProductAgnosticEeprom : 104 bytes\n"
        "  KyxDuKoSpecificEeprom  : 16 bytes\n"
        "  KyxWiZuSpecificEeprom  : 32 bytes\n\n"
        "CRC validation is performed on both sections before any output.\n"
        "On mismatch the tool exits with code 1 and no data is printed.\n\n"
        "Examples:\n"
        "  idplate\n"
        "  idplate -sysfs-path /sys/bus/i2c/devices/1-0053/eeprom\n"
        "  idplate | jq .common.mac0\n"
        "  idplate | jq .common.serialNumber\n\n"
        "Flags:\n"
        "  -sysfs-path string\n"
        "    \tFull sysfs EEPROM path (overrides config file)\n";
    writeAll(STDERR_FILENO, {usage, sizeof usage - 1});
}

std::string parseOptions(int argc, const char* const* argv)
{
    std::string sysfsPath;
    const FlagSpec flags[] = {{"sysfs-path", &sysfsPath}};
    const std::vector<std::string> positional = parseCommandLine(argc, argv, flags, printUsage);
    if (!positional.empty())
        refusePositional(positional, printUsage);
    return sysfsPath;
}

int main(int argc, char** argv)
{
    const std::string sysfsPath = parseOptions(argc, argv);

    const Config config = loadMergedConfig(sysfsPath);
    if (auto err = validateConfig(config))
        dieError(2, *err);
    auto path = sysfsEEPROMPath(config);
    if (!path)
        dieError(2, path.error());

    auto raw = ReadProductAgnostic(path.value());
    if (!raw)
        dieError(1, raw.error());
    // Version and size are checked before the CRC, so a blank or foreign
    // chip is reported as such rather than as a checksum error.
    auto common = ParseProductAgnostic(raw.value());
    if (!common)
        dieError(1, common.error());
    if (const CRCCheck crc = validateCRC32(raw.value()); !crc.valid)
        dieCRCMismatch(ProductAgnosticEeprom::name, crc);
    if (common.value().ProductSpecificEepromOffset == 0)
        die(1,
            "Error: productSpecificEepromOffset is 0 \u2014 no device-specific section present\n");

    switch (identifyVariant(common.value())) {
    case Variant::DuKo:
        reportDevice<KyxDuKoSpecificEeprom>(path.value(), common.value(), ParseKyxDuKoSpecific,
                                            printJSONDuKo);
        break;
    case Variant::WiZu:
        reportDevice<KyxWiZuSpecificEeprom>(path.value(), common.value(), ParseKyxWiZuSpecific,
                                            printJSONWiZu);
        break;
    case Variant::Unknown:
        // Not one of our boards: nothing to report, and not an error.
        break;
    }
    return 0;
}
