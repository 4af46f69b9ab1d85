#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/. Run it after changing a seed."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def text(s, n):
    b = s if isinstance(s, bytes) else s.encode()
    return b[:n] + bytes(n - min(len(b), n))


def with_crc(body):
    """body: the record from Version on; returns CRC32 + body."""
    return struct.pack("<I", zlib.crc32(body)) + body


def common(manufacturer="KYX DU-KO", serial="SN-000123", date="240517", offset=256,
           version=1, size=104, major=2, minor=1, mac=b"\x02\x1a\x2b\x3c\x4d\x5e", pad=None):
    def field(s, n):
        b = s if isinstance(s, bytes) else s.encode()
        if pad is None:
            return text(b, n)
        return b[:n] + bytes([pad]) * (n - min(len(b), n))
    body = struct.pack("<HH", version, size) + field(manufacturer, 48) + field(serial, 32)
    body += bytes([major, minor]) + text(date, 6) + mac + struct.pack("<H", offset)
    return with_crc(body)


def duko(version=1, size=16, mac=b"\x02\x1a\x2b\x3c\x4d\x5f", ram=4, reserved=0):
    return with_crc(struct.pack("<HH", version, size) + mac + bytes([ram, reserved]))


def wizu(version=1, size=32, ram=8):
    macs = b"\x02\x1a\x2b\x3c\x4d\x60\x02\x1a\x2b\x3c\x4d\x61\x02\x1a\x2b\x3c\x4d\x62"
    return with_crc(struct.pack("<HH", version, size) + macs + bytes([ram]) + bytes(5))


# Configuration files.
configs = {
    "bus_address": '{"i2c-bus": 1, "i2c-address": "0x53"}\n',
    "sysfs_path": '{"sysfs-path": "/sys/bus/i2c/devices/1-0053/eeprom"}',
    "all_keys": '{"i2c-bus": 12, "i2c-address": "0X7F", "sysfs-path": "/dev/x"} trailing garbage',
    "null": "null",
    "empty_object": "{}",
    "empty": "",
    "blank": " \t\r\n",
    "not_json": "not json",
    "unknown_key": '{"bus": 1}',
    "folded_key": '{"I2C-Bus": 2, "Sysfs-Path": "/p"}',
    "fraction": '{"i2c-bus": 1.0}',
    "exponent": '{"i2c-bus": 1e2}',
    "too_big": '{"i2c-bus": 9223372036854775808}',
    "negative": '{"i2c-bus": -9223372036854775808, "i2c-address": "  0x53\u00a0"}',
    "address_number": '{"i2c-address": 83}',
    "duplicate": '{"i2c-bus": 1, "i2c-bus": null, "i2c-bus": 3}',
    "trailing_comma": '{"i2c-bus": 1,}',
    "bom": "\ufeff{}",
    "escapes": '{"sysfs-path": "\\u00e9\\ud83d\\ude00\\ud800\\n\\t\\"\\\\\\/\\b\\f\\r"}',
    "raw_control": '{"sysfs-path": "a\x01b"}',
    "bad_escape": '{"sysfs-path": "\\x"}',
    "bad_hex": '{"sysfs-path": "\\u12G4"}',
    "literals": "[true, false, null, -0, 0.5e-3, 1E+2]",
    "bad_literal": "[tru, fals, nul]",
    "bad_number": "[-, 1., 1e]",
    "cut_off": '{"i2c-bus": 1, "i2c-address": "0x',
    "top_array": "[1]",
    "top_string": '"x"',
    # Beyond the range of a double: nlohmann::json refuses it, the reader
    # only checks syntax (found by the fuzzer in the checker itself).
    "number_overflow": " 888888888888888888888e" + "8" * 81 + "\t \t4\x05\t2\x05\t",
    "long_s_key": '{"\u017fysfs-path": "/x", "I2C-ADDRE\u017f\u017f": "0x53"}',
    "kelvin_key": '{"i2c-bu\u212a": 1}',
    "escaped_key": '{"i2c-\\u0062us": 1, "sysfs-path": null}',
    "empty_key": '{"": 1, "x": 2}',
    "mismatch_then_unknown": '{"i2c-bus": "1", "bus": 2}',
    "unknown_then_mismatch": '{"bus": 2, "i2c-bus": [1]}',
    "unsigned_edge": '{"i2c-bus": 9223372036854775807, "i2c-bus": 18446744073709551615}',
    "nested_value": '{"i2c-bus": {"a": [1, {"b": null}]}}',
}
for name, data in configs.items():
    put("config", name, data)
put("config", "invalid_utf8", b'{"sysfs-path": "\xff\xc3\x28\xed\xa0\x80"}')
# Nesting at the limit, one past it, and far past it (unterminated).
put("config", "depth_10000", "[" * 10000 + "]" * 10000)
put("config", "depth_10001", "[" * 10001 + "]" * 10001)
put("config", "depth_objects", '{"a":' * 10000 + "1" + "}" * 10000)
put("config", "depth_30000_open", "[" * 30000)
put("config", "depth_member", '{"i2c-bus": ' + "[" * 10001 + "]" * 10001 + "}")

# Raw bytes for the record decoders.
eeproms = {
    "common": common(),
    "common_wizu": common("KYX WI-ZU"),
    "duko": duko(),
    "wizu": wizu(),
    "erased_104": b"\xff" * 104,
    "zeros_104": bytes(104),
    "empty": b"",
    "three": b"\x01\x02\x03",
    "common_103": common()[:103],
    "common_200": common() + b"\xff" * 96,
    "size_big_endian": common(size=0x6800),
    "version_2": common(version=2),
    "wizu_reserved": wizu()[:27] + b"\x01\x02\x03\x04\x05",
    "date_digits": common(date="991399"),
    "date_short": common(date=b"24031\x00"),
}
for name, data in eeproms.items():
    put("eeprom", name, data)

# Records for the report writer: one selector byte (bit 0: WI-ZU), then the
# common record and the device record.
reports = {
    "duko": b"\x00" + common() + duko(),
    "wizu": b"\x01" + common("KYX WI-ZU") + wizu(),
    "escapes": b"\x00" + common(b"A<B&\"C\"\\\x01\xff\xc3\xa9\xe2\x80\xa8", b"\x08\x0c\x0b\x1b\x7f>\t\n\r") + duko(),
    "erased": b"\x01" + b"\xff" * 136,
    "zeros": b"\x00" + bytes(120),
    "broken_utf8": b"\x00" + common(b"\xe2\x82A\xed\xa0\x80\xef\xbf\xbd\xf4\x90\x80\x80\xf0\x9f\x98\x80",
                                    b"\xc0\xaf\xe0\x80\xaf\xe2\x80\xa9") + duko(),
    "full_fields": b"\x00" + common("K" * 48, "S" * 32, major=255, minor=0, offset=65535) + duko(ram=0),
    "ff_padded": b"\x00" + common(pad=0xFF) + duko(),
}
for name, data in reports.items():
    put("report", name, data)

# Argument vectors, split at zero bytes.
argvs = {
    "help": ["-h"], "help_value": ["--help=yes"], "undefined": ["--verbose=1"],
    "bad_syntax": ["---x"], "needs_argument": ["--sysfs-path"], "positional": ["extra"],
    "empty_arg": [""], "stop_at_positional": ["x", "-sysfs-path", "/p"],
    "value_h": ["-sysfs-path", "-h"], "terminator": ["--", "x"], "terminator_alone": ["--"],
    "twice": ["-sysfs-path=/a", "-sysfs-path", "/b"], "equals_only": ["-="],
    "empty_value": ["--sysfs-path="], "equals_name": ["-h=1=2", "x"], "dash": ["-", "-sysfs-path"],
}
for name, args in argvs.items():
    put("flags", name, "\0".join(args))

# Board documents as idplate prints them, and mapping files: the board
# target reads every input as both.
DUKO_DOCUMENT = """{
  "common": {
    "crc32": "0x4455d27e",
    "crcValid": true,
    "version": 1,
    "size": 104,
    "manufacturerInfo": "KYX DU-KO rev B",
    "serialNumber": "SN-000123",
    "hwRevisionMajor": 2,
    "hwRevisionMinor": 1,
    "date": "17.05.2024",
    "mac0": "02:1a:2b:3c:4d:5e",
    "productSpecificEepromOffset": 128
  },
  "deviceSpecific": {
    "crc32": "0x251d430e",
    "crcValid": true,
    "version": 1,
    "size": 16,
    "mac1": "02:1a:2b:3c:4d:5f",
    "ramSizeGB": 4
  }
}
"""
WIZU_DEVICE = """"deviceSpecific": {
    "crc32": "0x6cd1cfbb",
    "crcValid": true,
    "version": 1,
    "size": 32,
    "mac1": "02:1a:2b:3c:4d:60",
    "mac2": "02:1a:2b:3c:4d:61",
    "mac3": "02:1a:2b:3c:4d:62",
    "ramSizeGB": 8
  }"""
boards = {
    "duko": DUKO_DOCUMENT,
    "wizu": DUKO_DOCUMENT[:DUKO_DOCUMENT.index('"deviceSpecific"')] + WIZU_DEVICE + "\n}\n",
    "escapes": DUKO_DOCUMENT.replace('"SN-000123"', r'"\u003cA\u0026\"\\\u2028\ufffd\ud800"'),
    "mac_escaped": DUKO_DOCUMENT.replace('"02:1a:2b:3c:4d:5f"', r'"02:1a:2b:3c:4d:5\u0066"'),
    "mapping": "# ports\n\neth0 mac0\n\teth1  mac1 # second\nwlan0 mac2\n",
    "mapping_refused": "eth0 mac0\neth0 mac1\nabcdefghijklmnop mac9 x\n",
}
for name, data in boards.items():
    put("board", name, data)

# Board descriptions for the image builder: the sample boards, a report
# taken as a template, and one description for each kind of refusal.
HERE_SAMPLES = os.path.join(os.path.dirname(HERE), "samples")
for name in ("duko", "wizu"):
    with open(os.path.join(HERE_SAMPLES, name + ".json"), "rb") as f:
        put("mkimage", name, f.read())


def board(common_extra="", device_extra="", manufacturer="KYX DU-KO", mac0="02:1a:2b:3c:4d:5e",
          date="17.05.2024", offset=128, device='"mac1": "02:1a:2b:3c:4d:5f", "ramSizeGB": 4'):
    return ('{"common": {"manufacturerInfo": "%s", "serialNumber": "SN-1", "hwRevisionMajor": 1, '
            '"hwRevisionMinor": 0, "date": "%s", "mac0": "%s", "productSpecificEepromOffset": %d%s}, '
            '"deviceSpecific": {%s%s}}' % (manufacturer, date, mac0, offset, common_extra, device,
                                           device_extra))


WIZU_MEMBERS = ('"mac1": "02:1a:2b:3c:4d:60", "mac2": "02:1A:2B:3C:4D:61", '
               '"mac3": "02:1a:2b:3c:4d:62", "ramSizeGB": 8')
descriptions = {
    "minimal": board(),
    "wizu_upper_case": board(manufacturer="KYX WI-ZU", device=WIZU_MEMBERS),
    "computed_members": board(', "crc32": "0x0", "crcValid": false, "version": 1, "size": 104',
                              ', "crc32": "", "crcValid": true, "version": 1, "size": 16'),
    "escapes": board(manufacturer="KYX\\u0001DU-KO \\u00e9\\ud83d\\ude00\\u2028\\\"\\\\"),
    "last_offset": board(offset=65520),
    "past_chip": board(offset=250),
    "inside_first": board(offset=100),
    "past_64k": board(manufacturer="KYX WI-ZU", device=WIZU_MEMBERS, offset=65505),
    "leap_day": board(date="29.02.2096"),
    "not_calendar": board(date="31.02.2024"),
    "year_1999": board(date="17.05.1999"),
    "multicast": board(mac0="01:00:5e:00:00:01"),
    "repeated_mac": board(device='"mac1": "02:1A:2B:3C:4D:5E", "ramSizeGB": 4'),
    "other_variant_key": board(device_extra=', "mac2": "02:1a:2b:3c:4d:61"'),
    "given_twice": board(', "mac0": "02:1a:2b:3c:4d:5e"'),
    "unknown_key": board(', "colour": "red"'),
    "wrong_kind": board(', "version": "1"'),
    "no_variant": board(manufacturer="KYX XY-ZW"),
    "two_boards": board() + board(),
    "top_array": "[" + board() + "]",
    "cut_off": board()[:90],
}
for name, data in descriptions.items():
    put("mkimage", name, data)
put("mkimage", "invalid_utf8", board(manufacturer="KYX DU-KO @").encode().replace(b"@", b"\xff\xc3("))

# The factory station: the first byte chooses the reader (0 serial pattern,
# 1 MAC range, 2 template), the rest is its input.
factory = {
    "pattern": b"\x00SN-######",
    "pattern_suffix": b"\x00KYX-####-B",
    "pattern_widest": b"\x00" + b"#" * 18,
    "pattern_two_runs": b"\x00SN-##-##",
    "range_first_last": b"\x0102:1a:2b:00:00:00-02:1a:2b:00:00:ff",
    "range_mal": b"\x0102:1a:2b:00:00:00/24",
    "range_mas": b"\x0102:1a:2b:3c:d0:00/36",
    "range_multicast": b"\x0101:00:5e:00:00:00/24",
    "range_reversed": b"\x0102:00:00:00:00:02-02:00:00:00:00:01",
    "template_duko": b"\x02" + board().encode(),
    "template_wizu": b"\x02" + board(manufacturer="KYX WI-ZU", device=WIZU_MEMBERS).encode(),
    "template_bare": b"\x02" + ('{"common": {"manufacturerInfo": "KYX DU-KO", "hwRevisionMajor": 1, '
                                '"hwRevisionMinor": 0, "productSpecificEepromOffset": 128}, '
                                '"deviceSpecific": {"ramSizeGB": 4}}').encode(),
    "template_unknown_key": b"\x02" + board(', "colour": "red"').encode(),
}
for name, data in factory.items():
    put("factory", name, data)
