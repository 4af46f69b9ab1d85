#!/usr/bin/env python3
"""Builds the sample EEPROM images samples/duko.bin and samples/wizu.bin.

Each image is a 256-byte chip: the 104-byte product-agnostic record at byte 0,
the device-specific record at byte 128, erased (0xFF) bytes everywhere else.
Every record is packed, little-endian, and starts with the CRC-32 (zlib's) of
the rest of the record, then version 1 and the record's size.

Run it from anywhere; it rewrites both files next to itself, or writes them
into the directory given as its one argument.
"""
import os
import sys
import struct
import zlib

CHIP_SIZE = 256
DEVICE_OFFSET = 128


def text(value, width):
    data = value.encode("ascii")
    assert len(data) <= width
    return data.ljust(width, b"\0")


def record(body):
    # body starts at Version; the CRC covers everything after the CRC field.
    return struct.pack("<I", zlib.crc32(body)) + body


def common(manufacturer, serial, mac0):
    body = struct.pack(
        "<HH48s32sBB6s6sH",
        1, 104,
        text(manufacturer, 48),
        text(serial, 32),
        2, 1,
        b"240517",
        bytes.fromhex(mac0),
        DEVICE_OFFSET,
    )
    return record(body)


def duko():
    body = struct.pack("<HH6sBB", 1, 16, bytes.fromhex("021a2b3c4d5f"), 4, 0)
    return record(body)


def wizu():
    body = struct.pack(
        "<HH6s6s6sB5s", 1, 32,
        bytes.fromhex("021a2b3c4d60"),
        bytes.fromhex("021a2b3c4d61"),
        bytes.fromhex("021a2b3c4d62"),
        8, bytes(5),
    )
    return record(body)


def chip(first, device):
    image = bytearray(b"\xff" * CHIP_SIZE)
    image[0:len(first)] = first
    image[DEVICE_OFFSET:DEVICE_OFFSET + len(device)] = device
    return bytes(image)


def main():
    here = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    images = {
        "duko.bin": chip(common("KYX DU-KO rev B", "SN-000123", "021a2b3c4d5e"), duko()),
        "wizu.bin": chip(common("KYX WI-ZU", "SN-004711", "021a2b3c4d70"), wizu()),
    }
    for name, data in images.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
