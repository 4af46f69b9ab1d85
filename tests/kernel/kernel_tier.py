#!/usr/bin/env python3
"""Runs a static idplate against genuine at24 EEPROM nodes inside a VM.

Boots Debian's kernel under qemu-system-x86_64 (TCG, no KVM needed) with an
initramfs built here from Debian's busybox-static and the kernel's own
i2c-stub, i2c-dev and at24 modules. The VM's /init (init.sh beside this file)
programs the stub chip through the at24 node, runs idplate against the node
and against a plain file holding the same bytes, programs the chip with
idplate-mkimage (the factory cases) and reads it back with idplate, and
returns every exit status, stdout and stderr byte for byte over a second
serial port.

It also runs the boot path on the node: idplate-publish and idplate-macs
(static, beside idplate in its build directory) with the kernel's dummy
network interfaces, and the BusyBox init script from board/init.d.

It runs the factory station too, when given: idplate-factory programs the
chip with an SQLite ledger and idplate reads it back, and a chip that refuses
the write leaves the board recorded failed. The station is built dynamically
(it runs on a factory PC with Debian's SQLite, never on a board); its shared
libraries and the dynamic loader, as ldd finds them, go into the initramfs
beside it.

The VM test (tests/vm) and the power-cut test (tests/powercut) take Debian's
kernel, busybox and modules, the initramfs writer, the qemu command line and
the transfer of results from here.

Usage: kernel_tier.py PATH-TO-STATIC-IDPLATE [PATH-TO-IDPLATE-FACTORY]
(the static idplate-mkimage and idplate-macs, and idplate-publish, are taken
from the same directory as idplate)

Environment:
  IDPLATE_KERNEL_CACHE     where .debs, the extracted kernel and the
                           initramfs are kept (default: build-kernel/ at the
                           top of the checkout); delete its chosen-debs file
                           to look for a newer kernel
  IDPLATE_KERNEL_REQUIRED  if 1, a missing or broken qemu is a failure
                           instead of a skip (for CI)
"""

import base64
import hashlib
import io
import json
import lzma
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CACHE = os.environ.get("IDPLATE_KERNEL_CACHE", os.path.join(REPO, "build-kernel"))
QEMU = "qemu-system-x86_64"
QEMU_TIMEOUT = 150  # seconds for the whole boot; a hung VM is a failure

NODE = b"/sys/bus/i2c/devices/0-0053/eeprom"
NODE4 = b"/sys/bus/i2c/devices/0-0056/eeprom"
MODULES = ("i2c-stub.ko", "i2c-dev.ko", "at24.ko", "dummy.ko")
INIT_SCRIPT = os.path.join(REPO, "board", "init.d", "S15idplate")

BEGIN = b"=====IDPLATE-RESULTS-BEGIN====="
END = b"=====IDPLATE-RESULTS-END====="


def note(msg):
    print(f"kernel tier: {msg}", flush=True)


# ---------------------------------------------------------------------------
# EEPROM images

def record(version, size, body):
    """A record: CRC-32 of everything after the CRC field, then the rest."""
    rest = version.to_bytes(2, "little") + size.to_bytes(2, "little") + body
    return zlib.crc32(rest).to_bytes(4, "little") + rest


def text(s, width):
    b = s.encode()
    assert len(b) <= width
    return b + bytes(width - len(b))


def common(manufacturer, serial, hw_major, hw_minor, date, mac0, offset):
    body = (text(manufacturer, 48) + text(serial, 32) + bytes([hw_major, hw_minor])
            + date.encode() + bytes(mac0) + offset.to_bytes(2, "little"))
    assert len(body) == 96
    return record(1, 104, body)


def duko(mac1, ram_gb, reserved=0):
    return record(1, 16, bytes(mac1) + bytes([ram_gb, reserved]))


def wizu(mac1, mac2, mac3, ram_gb, reserved=bytes(5)):
    return record(1, 32, bytes(mac1) + bytes(mac2) + bytes(mac3) + bytes([ram_gb]) + reserved)


def chip(size, *placed):
    """A chip of size bytes, erased (0xFF) except for (offset, bytes) pairs."""
    img = bytearray(b"\xff" * size)
    for offset, data in placed:
        img[offset:offset + len(data)] = data
    return bytes(img[:size])


MAC0 = [0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E]
MAC1 = [0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F]
MAC2 = [0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF]
MAC3 = [0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54]


def duko_common(offset):
    return common("KYX DU-KO", "DK-000123", 1, 2, "240315", MAC0, offset)


def wizu_common(offset):
    return common("KYX WI-ZU", "WZ-004567", 3, 0, "251231", MAC0, offset)


DUKO_REC = duko(MAC1, 4)
WIZU_REC = wizu(MAC1, MAC2, MAC3, 8)
# Reserved changed after the CRC was computed: decodes, but the CRC differs.
DUKO_BAD_CRC = DUKO_REC[:15] + b"\x01"


def images():
    return {
        "duko": chip(256, (0, duko_common(128)), (128, DUKO_REC)),
        "wizu": chip(256, (0, wizu_common(200)), (200, WIZU_REC)),
        "duko-config": chip(256, (0, duko_common(128)), (128, DUKO_REC)),
        "wizu-config": chip(256, (0, wizu_common(200)), (200, WIZU_REC)),
        # The record ends on the chip's last byte.
        "duko-offset-240": chip(256, (0, duko_common(240)), (240, DUKO_REC)),
        "duko-offset-256": chip(256, (0, duko_common(256))),
        # 32 bytes from 240: the first 16 exist, the rest lie past the end.
        "wizu-offset-240": chip(256, (0, wizu_common(240)), (240, WIZU_REC[:16])),
        "erased": chip(256),
        "crc-mismatch": chip(256, (0, duko_common(128)), (128, DUKO_BAD_CRC)),
        "unknown-variant": chip(256, (0, common("KYX XY-ZW", "XX-1", 1, 0, "240101", MAC0, 128)),
                                (128, DUKO_REC)),
        "permission": chip(256, (0, duko_common(128)), (128, DUKO_REC)),
        "deleted": chip(256, (0, duko_common(128)), (128, DUKO_REC)),
        # Lower half of a 24c04; the record at 256 is in the half that does
        # not answer.
        "no-answer": chip(256, (0, duko_common(256))),
    }


# ---------------------------------------------------------------------------
# Expected results, written out in full

DUKO_JSON = b"""{
  "common": {
    "crc32": "0x3fd06543",
    "crcValid": true,
    "version": 1,
    "size": 104,
    "manufacturerInfo": "KYX DU-KO",
    "serialNumber": "DK-000123",
    "hwRevisionMajor": 1,
    "hwRevisionMinor": 2,
    "date": "15.03.2024",
    "mac0": "00:1a:2b:3c:4d:5e",
    "productSpecificEepromOffset": 128
  },
  "deviceSpecific": {
    "crc32": "0x67384473",
    "crcValid": true,
    "version": 1,
    "size": 16,
    "mac1": "00:1a:2b:3c:4d:5f",
    "ramSizeGB": 4
  }
}
"""

DUKO_240_JSON = DUKO_JSON.replace(b'"0x3fd06543"', b'"0x10ef1cb5"').replace(
    b'"productSpecificEepromOffset": 128', b'"productSpecificEepromOffset": 240')

WIZU_JSON = b"""{
  "common": {
    "crc32": "0xb600b2cb",
    "crcValid": true,
    "version": 1,
    "size": 104,
    "manufacturerInfo": "KYX WI-ZU",
    "serialNumber": "WZ-004567",
    "hwRevisionMajor": 3,
    "hwRevisionMinor": 0,
    "date": "31.12.2025",
    "mac0": "00:1a:2b:3c:4d:5e",
    "productSpecificEepromOffset": 200
  },
  "deviceSpecific": {
    "crc32": "0x6f9fc2f9",
    "crcValid": true,
    "version": 1,
    "size": 32,
    "mac1": "00:1a:2b:3c:4d:5f",
    "mac2": "02:00:00:ab:cd:ef",
    "mac3": "fe:dc:ba:98:76:54",
    "ramSizeGB": 8
  }
}
"""

# case: (status, stdout, stderr) expected from the run against the node.
EXPECTED = {
    "duko": (0, DUKO_JSON, b""),
    "wizu": (0, WIZU_JSON, b""),
    "duko-config": (0, DUKO_JSON, b""),
    "wizu-config": (0, WIZU_JSON, b""),
    "duko-offset-240": (0, DUKO_240_JSON, b""),
    "duko-offset-256": (1, b"", b"Error: read device-specific EEPROM at offset 256: EOF\n"),
    "wizu-offset-240": (1, b"", b"Error: read device-specific EEPROM at offset 240: EOF\n"),
    "erased": (1, b"", b"Error: unsupported ProductAgnosticEeprom version 65535 (expected 1)\n"),
    "crc-mismatch": (1, b"", b"Error: CRC mismatch in KyxDuKoSpecificEeprom: "
                             b"stored=0x67384473, computed=0x103f74e5\n"),
    "unknown-variant": (0, b"", b""),
    "permission": (1, b"", b"Error: open " + NODE + b": permission denied\n"),
    "deleted": (1, b"", b"Error: open " + NODE + b": no such file or directory\n"),
    "no-answer": (1, b"", b"Error: read device-specific EEPROM at offset 256: read "
                          + NODE4 + b": connection timed out\n"),
}

# Cases without a plain-file twin: a file cannot stop answering.
NO_FILE_TWIN = {"no-answer"}


# ---------------------------------------------------------------------------
# Board: the boot path on the node (the "board" section of init.sh)

BOARD_IMAGE = chip(256, (0, duko_common(128)), (128, DUKO_REC))

# result: (status, stdout, stderr) of a run, or the bytes of a file.
BOARD_EXPECTED = {
    # idplate-publish as root, the node named by the configuration file.
    "publish": (0, b"", b""),
    "published.mode": b"644 root\n",
    "run-idplate.list": b".\n..\nboard.json\n",
    # User nobody reads the document, but not the node itself.
    "nobody-document": (0, DUKO_JSON, b""),
    "nobody-node": (1, b"", b"Error: open " + NODE + b": permission denied\n"),
    # idplate-macs: dummy0 mac1.
    "macs": (0, b"", b""),
    "dummy0.address": b"00:1a:2b:3c:4d:5f\n",
    # The init script: both again, dummy1 mac0 added.
    "init-script": (0, b"", b""),
    "init-script.document": DUKO_JSON,
    "dummy1.address": b"00:1a:2b:3c:4d:5e\n",
    # restart republishes and leaves the live interfaces' addresses alone.
    "init-restart": (0, b"", b""),
    "init-restart.document": DUKO_JSON,
    "dummy1-after-restart.address": b"02:00:00:00:00:01\n",
}


# Factory: idplate-mkimage programs the 24c02 through the at24 driver

# The descriptions, /factory/<name>.json in the VM: the reports idplate must
# print, which are their own templates; and one whose device record would
# start at the end of the 256-byte chip.
FACTORY_DESCRIPTIONS = {
    "duko": DUKO_JSON,
    "wizu": WIZU_JSON,
    "duko-offset-256": DUKO_JSON.replace(b'"productSpecificEepromOffset": 128',
                                         b'"productSpecificEepromOffset": 256'),
}

# The images, built here independently: records, erased bytes between them,
# nothing after the device record. The chip is zeroed before each write.
DUKO_IMAGE = duko_common(128) + b"\xff" * 24 + DUKO_REC
WIZU_IMAGE = wizu_common(200) + b"\xff" * 96 + WIZU_REC


def zeroed_chip(image):
    return image + bytes(256 - len(image))


# case: idplate-mkimage's (status, stdout or None when it went to the node,
# stderr); idplate's (status, stdout, stderr) on the node afterwards, or None
# when it is not run; the whole chip as read back.
FACTORY_EXPECTED = {
    "factory-duko": ((0, None, b""), (0, DUKO_JSON, b""), zeroed_chip(DUKO_IMAGE)),
    "factory-wizu": ((0, b"", b""), (0, WIZU_JSON, b""), zeroed_chip(WIZU_IMAGE)),
    "factory-chip-size": ((2, b"", b"Error: /factory/duko-offset-256.json: "
                                   b"common.productSpecificEepromOffset: 256: the DU-KO record "
                                   b"would take bytes 256 to 271, past the end of the 256-byte chip\n"),
                          None, zeroed_chip(WIZU_IMAGE)),
}


# The record at offset 256 written without -chip-size, by redirection and
# with -o: where the node reports the chip's size (at24 does), the image is
# refused and the chip keeps the WI-ZU board written before; where it
# reported 0, the driver would take the first 256 bytes and refuse the
# rest, and the message would say the chip holds a partial image.
PAST_END = {"factory-past-end": b"/dev/stdout", "factory-past-end-o": NODE}
DUKO_256_IMAGE = duko_common(256) + b"\xff" * 152 + DUKO_REC


def past_end_expected(case, node_size):
    target = PAST_END[case]
    out = None if case == "factory-past-end" else b""
    if node_size:
        return ((2, out, b"Error: the image is 272 bytes long, " + target + b" holds "
                 + str(node_size).encode() + b"\n"), None, zeroed_chip(WIZU_IMAGE))
    return ((1, out, b"Error: write " + target + b": file too large: the target now holds a "
             b"partial image, 256 of 272 bytes written\n"), None, DUKO_256_IMAGE[:256])


def factory_expected(files, case):
    if case not in PAST_END:
        return FACTORY_EXPECTED[case]
    try:
        size = int(files[f"{case}/node.size"])
    except (KeyError, ValueError):
        size = None
    return past_end_expected(case, size)


# ---------------------------------------------------------------------------
# Station: idplate-factory with an SQLite ledger on the real chip

def station_image():
    """The image of the board the station programs: /factory/duko.json with
    the ledger's first serial number and addresses and the date given."""
    mac0 = [0x02, 0x1A, 0x2B, 0x00, 0x00, 0x00]
    mac1 = [0x02, 0x1A, 0x2B, 0x00, 0x00, 0x01]
    common_rec = common("KYX DU-KO", "SN-0001", 1, 2, "240201", mac0, 128)
    device_rec = duko(mac1, 4)
    report = (DUKO_JSON
              .replace(b'"serialNumber": "DK-000123"', b'"serialNumber": "SN-0001"')
              .replace(b'"date": "15.03.2024"', b'"date": "01.02.2024"')
              .replace(b'"mac0": "00:1a:2b:3c:4d:5e"', b'"mac0": "02:1a:2b:00:00:00"')
              .replace(b'"mac1": "00:1a:2b:3c:4d:5f"', b'"mac1": "02:1a:2b:00:00:01"')
              .replace(b'"0x3fd06543"', b'"0x%08x"' % int.from_bytes(common_rec[:4], "little"))
              .replace(b'"0x67384473"', b'"0x%08x"' % int.from_bytes(device_rec[:4], "little")))
    return common_rec + b"\xff" * 24 + device_rec, report


STATION_NODE4 = b"/sys/bus/i2c/devices/0-0056/eeprom"
TIME = rb"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"


def check_station(files):
    """Problems of the station section, one line each."""
    image, report = station_image()
    want = {
        "init": (0, b"", b""),
        "program": (0, report, b""),
        "node": (0, report, b""),
        "refused": (1, b"", b"Error: board SN-0002 failed: write " + STATION_NODE4 +
                    b": connection timed out\n"),
        "unreadable": (2, b"", b"Error: target " + STATION_NODE4 + b" cannot be read back: "
                       b"reading the device record at byte 256 failed: connection timed out\n"),
    }
    problems = []
    for label, expected in want.items():
        got = outcome(files, "station", label)
        if got != expected:
            problems.append(f"{label}:\n      got    {show(got)}\n      wanted {show(expected)}")
    if files.get("station/readback.bin") != zeroed_chip(image):
        problems.append(f"chip read back differs: {files.get('station/readback.bin')!r}")
    got = outcome(files, "station", "list")
    listed = got[1] if got[0] == 0 else b""
    lines = re.sub(TIME, b"{time}", listed).splitlines()
    # The last three columns, the work order, the software and the fields,
    # are looked at apart: no work order or field here, the software's
    # version whatever it is.
    traced = [line.rsplit(b",", 3) for line in lines[1:]]
    lines = lines[:1] + [parts[0] for parts in traced]
    if any(len(parts) != 4 or parts[1] or not parts[2] or parts[3] for parts in traced):
        problems.append(f"list: work order, software or fields not as expected: {show(got)}")
    wanted = [
        b"SN-0001,DU-KO,programmed,vm,{time},{time},01.02.2024,02:1a:2b:00:00:00,"
        b"02:1a:2b:00:00:01,,," + report[report.find(b"0x"):][:10] + b",",
        b"SN-0002,DU-KO,failed,vm,{time},{time},01.02.2024,02:1a:2b:00:00:02,"
        b"02:1a:2b:00:00:03,,,,,,/factory/duko-offset-256.json,{time} vm allocated; {time} vm "
        b"failed: write " + STATION_NODE4 + b": connection timed out",
    ]
    if (len(lines) != 3 or not lines[1].startswith(wanted[0])
            or not lines[1].endswith(b",/factory/duko.json,{time} vm allocated; {time} vm programmed")
            or lines[2] != wanted[1]):
        problems.append(f"list:\n      got    {show(got)}\n      wanted lines starting "
                        f"{wanted[0]!r} and {wanted[1]!r}")
    return problems


def shared_libraries(program):
    """The shared libraries and the loader program needs, as ldd finds them."""
    out = run(["ldd", program], stdout=subprocess.PIPE, text=True).stdout
    paths = []
    for line in out.splitlines():
        m = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if m:
            paths.append(m.group(1))
    return paths


def check_factory_case(files, case):
    problems = []
    (mk_status, mk_out, mk_err), idplate, chip_after = factory_expected(files, case)
    try:
        got = (int(files[f"{case}/mkimage.status"]),
               None if mk_out is None else files[f"{case}/mkimage.stdout"],
               files[f"{case}/mkimage.stderr"])
    except KeyError as e:
        return [f"no result from idplate-mkimage (missing {e})"]
    if got != (mk_status, mk_out, mk_err):
        problems.append(f"idplate-mkimage differs:\n      got    {show(got)}\n"
                        f"      wanted {show((mk_status, mk_out, mk_err))}")
    back = files.get(f"{case}/readback.bin")
    if back != chip_after:
        problems.append(f"chip read back differs from the expected contents "
                        f"({files.get(f'{case}/readback.err', b'')!r}):\n"
                        f"      got    {back!r}\n      wanted {chip_after!r}")
    if idplate is not None:
        node = outcome(files, case, "node")
        if node != idplate:
            problems.append(f"idplate on the programmed chip differs:\n      got    {show(node)}\n"
                            f"      wanted {show(idplate)}")
    return problems


# ---------------------------------------------------------------------------
# Kernel, modules and busybox from Debian packages

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def kernel_package():
    # The metapackage names the kernel flavour that has the I2C drivers (the
    # cloud flavour has none).
    out = run(["apt-cache", "depends", "linux-image-amd64"],
              stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"Depends:\s*(linux-image-\S+-amd64)\b", out)
    if not m:
        raise RuntimeError(f"cannot tell which kernel linux-image-amd64 depends on:\n{out}")
    return m.group(1)


def fetch_deb(name, debs):
    """The cached .deb of the candidate version of name, downloaded once."""
    version = run(["apt-cache", "policy", name], stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"Candidate:\s*(\S+)", version)
    if not m or m.group(1) == "(none)":
        cached = sorted(f for f in os.listdir(debs) if f.startswith(name + "_"))
        if cached:
            return os.path.join(debs, cached[-1])
        raise RuntimeError(f"no candidate version of {name}; run apt-get update")
    # apt names the file with the epoch's colon escaped as %3a.
    fname = f"{name}_{m.group(1).replace(':', '%3a')}_amd64.deb"
    path = os.path.join(debs, fname)
    if not os.path.exists(path):
        note(f"downloading {name} {m.group(1)}")
        r = subprocess.run(["apt-get", "download", "-q", f"{name}={m.group(1)}"], cwd=debs,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"apt-get download {name} failed:\n{r.stdout}")
    if not os.path.exists(path):
        raise RuntimeError(f"apt-get download did not leave {path}")
    return path


def module_name(path):
    """i2c-stub.ko for .../i2c-stub.ko and .../i2c-stub.ko.xz, else None."""
    m = re.search(r"/([^/]+\.ko)(\.xz)?$", path)
    return m.group(1) if m else None


def extract_members(deb, wanted):
    """Members of the deb's data archive whose path satisfies wanted(path)."""
    found = {}
    p = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
        for m in tar:
            if m.isfile() and wanted(m.name):
                found[m.name] = tar.extractfile(m).read()
    p.stdout.close()
    if p.wait() != 0:
        raise RuntimeError(f"dpkg-deb --fsys-tarfile {deb} failed")
    return found


def vmlinux_from_bzimage(bz):
    """The ELF vmlinux inside an xz-compressed bzImage. Booting it directly
    (PVH entry) skips the real-mode setup and decompression in the guest."""
    start = bz.find(b"\xfd7zXZ\x00")
    if start < 0:
        raise RuntimeError("no xz payload in the kernel image")
    dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    elf = dec.decompress(bz[start:])
    if not dec.eof or elf[:4] != b"\x7fELF":
        raise RuntimeError("the kernel's xz payload is not an ELF image")
    return elf


def prepare_kernel():
    """Returns (vmlinux path, {module name: path}, busybox path, kernel .deb
    path), cached."""
    debs = os.path.join(CACHE, "debs")
    os.makedirs(debs, exist_ok=True)
    # apt-cache takes seconds on a loaded machine: once a kernel and busybox
    # are prepared, their names are remembered and apt is not asked again.
    chosen = os.path.join(CACHE, "chosen-debs")
    try:
        with open(chosen) as f:
            kdeb, bdeb = f.read().split()
        if not (os.path.exists(kdeb) and os.path.exists(bdeb)):
            raise FileNotFoundError(chosen)
    except (OSError, ValueError):
        kdeb = fetch_deb(kernel_package(), debs)
        bdeb = fetch_deb("busybox-static", debs)

    kdir = os.path.join(CACHE, os.path.basename(kdeb)[:-4])
    stamp = os.path.join(kdir, "complete")
    # A cache made before a module joined the list lacks it.
    if not os.path.exists(stamp) or not all(os.path.exists(os.path.join(kdir, m))
                                            for m in MODULES):
        note(f"extracting kernel and modules from {os.path.basename(kdeb)}")
        os.makedirs(kdir, exist_ok=True)
        got = extract_members(kdeb, lambda n: "boot/vmlinuz-" in n or (
            "/kernel/drivers/" in n and module_name(n) in MODULES))
        bz = [v for k, v in got.items() if "boot/vmlinuz-" in k]
        if len(bz) != 1:
            raise RuntimeError(f"expected one boot/vmlinuz-* in {kdeb}")
        with open(os.path.join(kdir, "vmlinux"), "wb") as f:
            f.write(vmlinux_from_bzimage(bz[0]))
        for mod in MODULES:
            hits = [(k, v) for k, v in got.items() if module_name(k) == mod]
            if len(hits) != 1:
                raise RuntimeError(f"expected one {mod} in {kdeb}, found {len(hits)}")
            data = hits[0][1]
            # Newer kernel packages compress their modules; busybox insmod
            # takes them plain.
            if hits[0][0].endswith(".xz"):
                data = lzma.decompress(data)
            with open(os.path.join(kdir, mod), "wb") as f:
                f.write(data)
        open(stamp, "w").close()

    bdir = os.path.join(CACHE, os.path.basename(bdeb)[:-4])
    busybox = os.path.join(bdir, "busybox")
    if not os.path.exists(busybox):
        os.makedirs(bdir, exist_ok=True)
        got = extract_members(bdeb, lambda n: n.endswith("bin/busybox"))
        if len(got) != 1:
            raise RuntimeError(f"expected one bin/busybox in {bdeb}")
        with open(busybox + ".tmp", "wb") as f:
            f.write(next(iter(got.values())))
        os.rename(busybox + ".tmp", busybox)
    with open(chosen, "w") as f:
        f.write(f"{kdeb}\n{bdeb}\n")
    return (os.path.join(kdir, "vmlinux"),
            {m: os.path.join(kdir, m) for m in MODULES}, busybox, kdeb)


def modinfo_field(ko, field):
    m = re.search(rb"(?:^|\0)" + field + rb"=([^\0]*)\0", ko)
    return m.group(1).decode() if m else ""


def canonical(name):
    """A module's name as the kernel knows it: i2c-stub is i2c_stub."""
    return name.replace("-", "_")


def load_order(names, depends):
    """names and every module they need (depends(name) lists a module's own
    needs), each after the modules it needs."""
    order = []

    def visit(name):
        if name not in order:
            for dep in depends(name):
                visit(dep)
            order.append(name)

    for name in names:
        visit(name)
    return order


def debian_modules(kdeb, names, cache, indexes=()):
    """The modules names of the kernel package kdeb and every module they
    need, extracted once into a directory of cache named after the package
    and the names, with the files named in indexes (depmod's inputs) from
    the package's module directory. Returns the kernel version, that
    directory, each module's path under it in load order, and each module's
    needs. Module sets of other kernel packages in cache are removed."""
    stem = f"modules-{os.path.basename(kdeb)[:-4]}-"
    mdir = os.path.join(cache, stem + hashlib.sha256(json.dumps(names).encode()).hexdigest()[:8])
    manifest = os.path.join(mdir, "manifest.json")
    if not os.path.exists(manifest):
        note(f"extracting modules from {os.path.basename(kdeb)}")
        for name in os.listdir(cache):
            if name.startswith("modules-") and not name.startswith(stem):
                shutil.rmtree(os.path.join(cache, name))
        got = extract_members(kdeb, lambda n: "/lib/modules/" in n and (
            module_name(n) is not None or os.path.basename(n) in indexes))
        kos = {canonical(module_name(n)[:-3]): n for n in got if module_name(n)}
        versions = {re.search(r"/lib/modules/([^/]+)/", n).group(1) for n in got}
        if len(versions) != 1:
            raise RuntimeError(f"expected one kernel version in {kdeb}, found {versions}")
        version = versions.pop()

        def data(path):
            # Newer kernel packages compress their modules; busybox insmod
            # takes them plain.
            return lzma.decompress(got[path]) if path.endswith(".xz") else got[path]

        def depends(name):
            if name not in kos:
                raise RuntimeError(f"module {name} is not in {kdeb}")
            field = modinfo_field(data(kos[name]), rb"depends")
            return [canonical(d) for d in field.split(",") if d]

        order = load_order(names, depends)
        shutil.rmtree(mdir, ignore_errors=True)
        files = {}
        for name in order:
            files[name] = kos[name].lstrip("./").removesuffix(".xz")
        wanted = {kos[name]: files[name] for name in order}
        wanted.update({p: p.lstrip("./") for p in got if os.path.basename(p) in indexes})
        for path, rel in wanted.items():
            dest = os.path.join(mdir, rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            with open(dest, "wb") as f:
                f.write(data(path))
        with open(manifest, "w") as f:
            json.dump({"version": version, "files": files,
                       "depends": {name: depends(name) for name in order}}, f)
    with open(manifest) as f:
        m = json.load(f)
    return m["version"], mdir, m["files"], m["depends"]


# ---------------------------------------------------------------------------
# initramfs (cpio "newc", uncompressed: nothing to unpack in the slow guest)

class Cpio:
    def __init__(self):
        self.buf = io.BytesIO()
        self.ino = 1
        self.names = set()

    def _entry(self, name, mode, data=b""):
        self.names.add(name)
        name_b = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
        self.ino += 1
        hdr = b"070701" + b"".join(b"%08x" % v for v in fields)
        self.buf.write(hdr + name_b)
        self.buf.write(b"\0" * (-(len(hdr) + len(name_b)) % 4))
        self.buf.write(data)
        self.buf.write(b"\0" * (-len(data) % 4))

    def dir(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def dynamic_program(self, name, path):
        """The program at path as name, and the shared libraries and the
        loader it needs, as ldd finds them, at their own paths; a library
        another program brought already is not added again."""
        self.file(name, read(path), 0o755)
        for lib in shared_libraries(path):
            parts = lib.strip("/").split("/")
            for i in range(1, len(parts)):
                d = "/".join(parts[:i])
                if d not in self.names:
                    self.dir(d)
            if lib.strip("/") not in self.names:
                self.file(lib.strip("/"), read(os.path.realpath(lib)), 0o755)

    def modules(self, mdir, files, load):
        """The modules load, in that order, from the directory mdir (files
        gives each one's path there), as /modules/NAME.ko, and their names
        in load order in /modules/load."""
        for name in load:
            self.file(f"modules/{name}.ko", read(os.path.join(mdir, files[name])))
        self.file("modules/load", "".join(f"{name}\n" for name in load).encode())

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return self.buf.getvalue()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def build_initramfs(idplate, mkimage, helpers, modules, busybox, path, factory=None):
    c = Cpio()
    for d in ("bin", "dev", "etc", "etc/init.d", "proc", "sys", "tmp", "modules", "cases",
              "factory", "usr", "usr/libexec", "usr/libexec/idplate"):
        c.dir(d)
    c.file("init", read(os.path.join(HERE, "init.sh")), 0o755)
    c.file("bin/busybox", read(busybox), 0o755)
    c.symlink("bin/sh", "busybox")  # for /init's #! line
    c.file("bin/idplate", read(idplate), 0o755)
    c.file("bin/idplate-mkimage", read(mkimage), 0o755)
    for name, description in FACTORY_DESCRIPTIONS.items():
        c.file(f"factory/{name}.json", description)
    c.file("factory/zeros.bin", bytes(256))
    for name, p in helpers.items():
        c.file(f"usr/libexec/idplate/{name}", read(p), 0o755)
    c.file("etc/init.d/S15idplate", read(INIT_SCRIPT), 0o755)
    for mod, p in modules.items():
        c.file(f"modules/{mod}", read(p))
    for name, img in images().items():
        c.file(f"cases/{name}.bin", img)
    c.file("cases/board.bin", BOARD_IMAGE)
    if factory:
        c.dynamic_program("bin/idplate-factory", factory)
    with open(path, "wb") as f:
        f.write(c.bytes())


# ---------------------------------------------------------------------------
# The VM

def qemu_usable():
    """None if qemu can run, else why not."""
    if shutil.which(QEMU) is None:
        return f"{QEMU} not found (Debian package qemu-system-x86)"
    try:
        r = subprocess.run([QEMU, "-accel", "help"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"{QEMU} cannot run: {e}"
    if r.returncode != 0 or "tcg" not in r.stdout:
        return f"{QEMU} cannot run with TCG: {r.stdout.strip()}"
    return None


def qemu_arg(path):
    """A path as a value inside one of qemu's option lists."""
    return path.replace(",", ",,")


def qemu_command(vmlinux, initramfs, console, results, append=""):
    """Boots the kernel straight into the initramfs on one emulated CPU, with
    the kernel's log on the first serial port and the second free for the
    results; each port writes to its file. Nothing else is attached."""
    return [QEMU, "-accel", "tcg", "-machine", "pc", "-m", "256", "-smp", "1",
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", vmlinux, "-initrd", initramfs,
            "-append", f"console=ttyS0 panic=-1 loglevel=4 8250.nr_uarts=2 {append}".strip(),
            "-serial", f"file:{console}", "-serial", f"file:{results}"]


def boot(vmlinux, initramfs, console, results):
    for p in (console, results):
        if os.path.exists(p):
            os.remove(p)
    cmd = qemu_command(vmlinux, initramfs, console, results)
    t0 = time.monotonic()
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=QEMU_TIMEOUT)
        out = r.stdout.decode(errors="replace")
        rc = r.returncode
    except subprocess.TimeoutExpired:
        out, rc = f"killed after {QEMU_TIMEOUT} s", None
    return rc, out, time.monotonic() - t0


def unpack_results(path):
    raw = read(path) if os.path.exists(path) else b""
    b = raw.find(BEGIN)
    e = raw.find(END, b + 1)
    if b < 0 or e < 0:
        return None
    files = {}
    try:
        blob = base64.b64decode(b"".join(raw[b + len(BEGIN):e].split()), validate=True)
        with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as tar:
            for m in tar:
                if m.isfile():
                    files[os.path.normpath(m.name)] = tar.extractfile(m).read()
    except (ValueError, EOFError, OSError, tarfile.TarError):
        return None  # a garbled transfer counts as no results
    return files


# ---------------------------------------------------------------------------
# Comparison

def outcome(files, case, label):
    try:
        status = int(files[f"{case}/{label}.status"])
        return status, files[f"{case}/{label}.stdout"], files[f"{case}/{label}.stderr"]
    except KeyError as e:
        return None, f"missing {e}", None


def show(o):
    return f"status {o[0]}, stdout {o[1]!r}, stderr {o[2]!r}"


def check_case(files, case, image):
    problems = []
    if f"{case}/readback.bin" in files:
        back = files[f"{case}/readback.bin"]
        if back != image:
            problems.append(f"node read back {len(back)} bytes that differ from the image "
                            f"({files.get(f'{case}/readback.err', b'')!r})")
    else:
        problems.append("chip was not programmed")

    node = outcome(files, case, "node")
    if node[0] is None:
        return problems + [f"no result from the node run ({node[1]})"]

    want = EXPECTED[case]
    if node != want:
        problems.append(f"node run differs from the expected text:\n"
                        f"      got    {show(node)}\n      wanted {show(want)}")

    if case not in NO_FILE_TWIN:
        plain = outcome(files, case, "file")
        if plain[0] is None:
            problems.append(f"no result from the plain-file run ({plain[1]})")
        else:
            fpath = files[f"{case}/file.path"].strip()
            npath = files[f"{case}/node.path"].strip()
            plain = (plain[0], plain[1].replace(fpath, npath), plain[2].replace(fpath, npath))
            if node != plain:
                problems.append(f"node and plain file differ:\n      node   {show(node)}\n"
                                f"      file   {show(plain)}")
    return problems


def check_board(files):
    """Problems of the board section, one line each, and the number of results
    that matched."""
    problems = []
    if files.get("board/readback.bin") != BOARD_IMAGE:
        problems.append("the node did not read back the board image")
    matched = 0
    for label, want in BOARD_EXPECTED.items():
        if isinstance(want, tuple):
            got = outcome(files, "board", label)
            if got[0] is None:
                problems.append(f"{label}: no result ({got[1]})")
                continue
            if got != want:
                problems.append(f"{label}:\n      got    {show(got)}\n      wanted {show(want)}")
                continue
        else:
            got = files.get(f"board/{label}")
            if got != want:
                problems.append(f"{label}: got {got!r}, wanted {want!r}")
                continue
        matched += 1
    return problems, matched


def cannot_run(label, why, required):
    """A tier that cannot run here is skipped with its reason, or fails when
    the environment variable named required is 1 (CI). Returns the exit
    status."""
    if os.environ.get(required) == "1":
        print(f"{label}: FAILED: {why}", file=sys.stderr)
        return 1
    print(f"{label}: SKIPPED: {why}", flush=True)
    return 0


def print_results(results):
    """Prints one line per (name, problems, what a pass shows), the problems
    of each failure below it, and the count; returns the exit status."""
    failed = 0
    for name, problems, shown in results:
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"   - {p}")
        else:
            print(f"PASS {name}: {shown}")
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


def has_interpreter(elf):
    """True for a dynamically linked ELF64 executable (one with PT_INTERP)."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return False
    phoff = int.from_bytes(elf[0x20:0x28], "little")
    phentsize = int.from_bytes(elf[0x36:0x38], "little")
    phnum = int.from_bytes(elf[0x38:0x3A], "little")
    return any(int.from_bytes(elf[phoff + i * phentsize:phoff + i * phentsize + 4], "little") == 3
               for i in range(phnum))


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    idplate = os.path.abspath(argv[1])
    factory = os.path.abspath(argv[2]) if len(argv) == 3 else None
    if factory and not os.access(factory, os.X_OK):
        print(f"kernel tier: {factory} is not an executable", file=sys.stderr)
        return 2
    # The other programs of the same build: the static idplate-mkimage and
    # idplate-macs, and the configured idplate-publish.
    here = os.path.dirname(idplate)
    mkimage = os.path.join(here, "idplate-mkimage")
    helpers = {name: os.path.join(here, name) for name in ("idplate-publish", "idplate-macs")}
    for program in (idplate, mkimage, *helpers.values()):
        if not os.access(program, os.X_OK):
            print(f"kernel tier: {program} is not an executable; build the whole static tree",
                  file=sys.stderr)
            return 2
    for program in (idplate, mkimage, helpers["idplate-macs"]):
        if has_interpreter(read(program)):
            print(f"kernel tier: {program} is dynamically linked; the VM has no C library,"
                  " build it static", file=sys.stderr)
            return 2

    why = qemu_usable()
    if why is not None:
        return cannot_run("kernel tier", why, "IDPLATE_KERNEL_REQUIRED")

    os.makedirs(CACHE, exist_ok=True)
    try:
        vmlinux, modules, busybox, _ = prepare_kernel()
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        print(f"kernel tier: FAILED to prepare the kernel: {e}", file=sys.stderr)
        return 1

    initramfs = os.path.join(CACHE, "initramfs.cpio")
    build_initramfs(idplate, mkimage, helpers, modules, busybox, initramfs, factory)
    console = os.path.join(CACHE, "console.log")
    results = os.path.join(CACHE, "results.txt")
    note(f"booting {os.path.relpath(vmlinux, CACHE)} under {QEMU} (TCG)")
    rc, qemu_out, secs = boot(vmlinux, initramfs, console, results)
    files = unpack_results(results)
    if files is None:
        print(f"kernel tier: FAILED: no results from the VM (qemu status {rc}, "
              f"{secs:.1f} s): {qemu_out.strip()}", file=sys.stderr)
        if os.path.exists(console):
            tail = read(console).decode(errors="replace").splitlines()[-30:]
            print("--- end of the VM console ---\n" + "\n".join(tail), file=sys.stderr)
        return 1
    keep = os.path.join(CACHE, "results")  # the VM's files, for a closer look
    shutil.rmtree(keep, ignore_errors=True)
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(keep, name)), exist_ok=True)
        with open(os.path.join(keep, name), "wb") as f:
            f.write(data)
    note(f"VM ran {secs:.1f} s; its results are in {keep}")
    for line in files.get("vm.log", b"").decode(errors="replace").splitlines():
        note(f"VM: {line}")
    if "setup-failed" in files:
        print(f"kernel tier: FAILED: VM setup: {files['setup-failed'].decode().strip()}",
              file=sys.stderr)
        print(files.get("dmesg.txt", b"").decode(errors="replace")[-3000:], file=sys.stderr)
        return 1

    # (case, problems, what a pass shows), for every case of every section.
    results = []
    for case, image in images().items():
        status, out, err = EXPECTED[case]
        what = "node = expected" if case in NO_FILE_TWIN else "node = plain file = expected"
        results.append((case, check_case(files, case, image),
                        f"{what}: status {status}, stdout {len(out)} bytes, stderr {err!r}"))
    for case in [*FACTORY_EXPECTED, *PAST_END]:
        (status, _, err), idplate_run, _ = factory_expected(files, case)
        what = ("idplate reads the board back" if idplate_run
                else "chip unchanged" if status == 2 else "partial image on the chip")
        size = files.get(f"{case}/node.size", b"?").strip().decode(errors="replace")
        results.append((case, check_factory_case(files, case),
                        f"idplate-mkimage status {status}, stderr {err!r}; chip as expected; {what}"
                        f" (node size {size})"))
    if factory:
        results.append(("station", check_station(files),
                        "idplate-factory programs the 24c02, idplate reads the board back, the "
                        "24c04 that refuses the write leaves the board recorded failed"))
    else:
        note("station section left out: no idplate-factory given")
    problems, matched = check_board(files)
    results.append(("board", problems, "publish as root, read as nobody, MAC of dummy0 and "
                    f"dummy1, init script start and restart: {matched} results as expected"))

    return print_results(results)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
