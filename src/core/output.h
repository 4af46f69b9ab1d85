// The report: both decoded records as one indented JSON document on
// standard output.
#pragma once

#include "eeprom.h"

#include <cstdint>
#include <string>
#include <string_view>

struct commonJSON {
    std::string CRC32;
    bool CRCValid;
    std::uint16_t Version;
    std::uint16_t Size;
    std::string ManufacturerInfo;
    std::string SerialNumber;
    std::uint8_t HWRevisionMajor;
    std::uint8_t HWRevisionMinor;
    std::string Date;
    std::string MAC0;
    std::uint16_t ProductSpecificEepromOffset;
};

struct kyxDuKoSpecificJSON {
    std::string CRC32;
    bool CRCValid;
    std::uint16_t Version;
    std::uint16_t Size;
    std::string MAC1;
    std::uint8_t RAMSizeGB;
};

struct kyxWiZuSpecificJSON {
    std::string CRC32;
    bool CRCValid;
    std::uint16_t Version;
    std::uint16_t Size;
    std::string MAC1;
    std::string MAC2;
    std::string MAC3;
    std::uint8_t RAMSizeGB;
};

struct eepromKyxDuKoJSON {
    commonJSON Common;
    kyxDuKoSpecificJSON DeviceSpecific;
};

struct eepromKyxWiZuJSON {
    commonJSON Common;
    kyxWiZuSpecificJSON DeviceSpecific;
};

commonJSON genCommonJSON(ProductAgnosticEeprom common);
// The report of a board whose records passed every check.
eepromKyxDuKoJSON genReportJSON(const ProductAgnosticEeprom& common,
                                const KyxDuKoSpecificEeprom& device);
eepromKyxWiZuJSON genReportJSON(const ProductAgnosticEeprom& common,
                                const KyxWiZuSpecificEeprom& device);

// A CRC-32 as the report writes it: "0x" and eight lower-case hex digits.
std::string fmtCRC(std::uint32_t crc);

// The documents as printed, without the final line feed.
std::string marshalIndent(const eepromKyxDuKoJSON& report);
std::string marshalIndent(const eepromKyxWiZuJSON& report);

// Appends text as a JSON string: quoted, escaped, and with every byte that
// does not start a well-formed UTF-8 sequence written as \ufffd.
void appendJSONString(std::string& out, std::string_view text);

// Write the document and a line feed to standard output in one write. If
// the document cannot be built or written, the process ends with status 1.
void printJSONDuKo(ProductAgnosticEeprom common, KyxDuKoSpecificEeprom device);
void printJSONWiZu(ProductAgnosticEeprom common, KyxWiZuSpecificEeprom device);
