// A board's two records read from its chip, open as a file, with the
// record decoders and the CRC-32 rule of eeprom.h: the common record at
// byte 0, then the device record of the variant the common record names,
// at the offset it gives. Every program that checks a chip it has open
// reads it here, and gets either the records with their bytes or what the
// chip did instead, as a value to word for its own reader.
#pragma once

#include "eeprom.h"

#include <cstddef>
#include <cstdint>
#include <variant>

// Which of a board's records.
enum class BoardRecord { Common, Device };

enum class RecordFault {
    Missing,        // the chip gave no byte where the record starts
    EndedEarly,     // the chip ended inside the record, after got bytes of it
    BadHeader,      // its version or size is not this format's
    CRCMismatch,    // its stored CRC-32 is not the one of its bytes
    NoDeviceRecord, // the common record's offset of the device record is 0
    UnknownVariant, // the common record's manufacturer text names no variant
    ReadError,      // a read of the chip failed (code)
};

// What went wrong, with what the chip showed of it.
struct RecordError {
    RecordFault fault = RecordFault::ReadError;
    BoardRecord record = BoardRecord::Common;
    std::size_t offset = 0;                 // where the record starts on the chip
    std::size_t length = 0;                 // the record's bytes
    std::size_t got = 0;                    // EndedEarly: the bytes of the record the chip gave
    std::uint16_t version = 0, size = 0;    // BadHeader: as the chip holds them
    std::uint32_t stored = 0, computed = 0; // CRCMismatch
    int code = 0;                           // ReadError: the errno
    bool operator==(const RecordError&) const = default;
};

// The common record, decoded and checked, and its bytes as read.
struct CommonRecord {
    Bytes raw;
    ProductAgnosticEeprom record;
};

// The device record of the board's variant, decoded and checked, and its
// bytes as read (at the common record's offset).
struct DeviceRecord {
    Bytes raw;
    std::variant<KyxDuKoSpecificEeprom, KyxWiZuSpecificEeprom> record;
};

// The common record from the first bytes of fd, with positioned reads
// (the file position is not used): its version and size checked before
// its CRC-32, so that a blank or foreign chip is a bad header rather than a
// checksum error.
std::variant<CommonRecord, RecordError> readCommonRecord(int fd);

// The device record that common names, checked the same way; the offset 0
// and a manufacturer text that names no variant are faults too.
std::variant<DeviceRecord, RecordError> readDeviceRecord(int fd,
                                                         const ProductAgnosticEeprom& common);

// Both records, the common one first.
struct BoardRecords {
    CommonRecord common;
    DeviceRecord device;
};
std::variant<BoardRecords, RecordError> readBoardRecords(int fd);
