#!/usr/bin/env python3
"""Builds the sample EEPROM images samples/duko.bin and samples/wizu.bin.

Each image is what idplate-mkimage writes for samples/duko.json and
samples/wizu.json, built here independently of it: the 104-byte
product-agnostic record at byte 0, erased (0xFF) bytes up to byte 128, the
device-specific record at byte 128, and nothing after it. Every record is
packed, little-endian, and starts with the CRC-32 (zlib's) of the rest of the
record, then version 1 and the record's size.

Run it from anywhere; it rewrites both files next to itself, or writes them
into the directory given as its one argument.
"""
import os
import sys
import struct
import zlib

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


def image(first, device):
    return first + b"\xff" * (DEVICE_OFFSET - len(first)) + device


def main():
    here = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    images = {
        "duko.bin": image(common("KYX DU-KO rev B", "SN-000123", "021a2b3c4d5e"), duko()),
        "wizu.bin": image(common("KYX WI-ZU", "SN-004711", "021a2b3c4d70"), wizu()),
    }
    for name, data in images.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
