#!/usr/bin/env python3
"""Cuts the factory station's power at random moments and checks that no
chip ever carries an identity the ledger has lost.

Boots Debian's kernel under qemu-system-x86_64 (TCG, no KVM needed) straight
into an initramfs built here: Debian's busybox-static, the kernel's virtio
disk and ext4 modules with what they need, the static idplate, and
idplate-factory and SQLite's sqlite3 with their shared libraries. Its /init
(init.sh beside this file) mounts an ext4 disk image made here with mke2fs,
which holds the station's SQLite ledger and the image files that stand for
the chips. Every boot first checks what the last one left: the ledger
passes PRAGMA integrity_check, its boards (idplate-factory list), and
idplate's reading of every file the last boot wrote. Then the station runs
in station mode, fed the paths of new image files, and its lines (one per
board) come to the host over the second serial port as they are written.
Beside it the sender runs as on a floor (idplate-factory deliver -follow),
its destination exec:deliver.sh (beside this file), which hands each
event's id and board to the host over the third serial port, one line per
event. Every boot's checks also list the ledger's outbox (with sqlite3).
The host kills qemu (SIGKILL) after a random time, boots again, and again;
the last boot only checks.

The checks, over all boots (a line the cut broke off is not counted):
  - the ledger passes integrity_check after every boot;
  - every board the station reported (programmed, or failed with a serial
    number) is in the ledger after the cut, with its MAC addresses;
  - every image file holding a valid identity has it in the ledger;
  - no serial number and no MAC address is on two boards (the image files
    and the station's lines of all boots);
  - the ledger never loses a board it has listed;
  - every event the host was handed, in any boot so far, is in the ledger's
    outbox after each cut, for the same board, with its event; and every
    event the ledger marks delivered holds its event and reached the host;
  - every boot reached the station and was cut while it and the sender ran.

Usage: powercut_test.py PATH-TO-STATIC-IDPLATE PATH-TO-IDPLATE-FACTORY

Environment:
  IDPLATE_POWERCUT_SEED      the seed of the cut times (printed at the
                             start); the same seed gives the same times, but
                             the guest's speed varies, so not the same cuts
  IDPLATE_POWERCUT_CUTS      how many times the power is cut (default 24)
  IDPLATE_POWERCUT_REQUIRED  if 1, a missing qemu, sqlite3 or mke2fs is a
                             failure instead of a skip (for CI)
  IDPLATE_KERNEL_CACHE       Debian's kernel and busybox-static, and the
                             modules taken from the kernel, shared with the
                             kernel tier (tests/kernel/kernel_tier.py)
The disk image, each boot's consoles and the guest's results are kept in
build-powercut/ at the top of the checkout.
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "kernel"))
import kernel_tier  # noqa: E402  (the kernel, busybox, the cpio writer, the results)

WORK = os.path.join(REPO, "build-powercut")
# The virtio disk and its ext4 file system (ext4 and jbd2 ask for the
# crypto-crc32c algorithm, which crc32c_generic provides).
DISK_MODULES = ("virtio_pci", "virtio_blk", "crc32c_generic", "ext4")
DISK_SIZE = 128 << 20
CUTS = 24
# The station runs for a time drawn evenly from 0 to this many seconds before
# the power goes: up to a few hundred boards on a busy 2-core machine.
RUN_SECONDS = 4.0
BOOT_TIMEOUT = 120  # seconds from power-on to the station's start, checks included

STATION = b"=====POWERCUT-STATION====="
STATION_END = b"=====POWERCUT-STATION-END====="
DELIVER_END = b"=====POWERCUT-DELIVER-END====="
DELIVERED = re.compile(rb"DELIVERED (evt_[0-9a-f]+) (\S+)")  # deliver.sh's line
STATES = ("allocated", "programmed", "failed", "void")
TEMPORARY = re.compile(r"\.tmp[0-9]+-[0-9]+$")  # a replaced file's temporary name


def note(msg):
    print(f"power-cut test: {msg}", flush=True)


# ---------------------------------------------------------------------------
# The VM

def build_initramfs(vm, idplate, factory, sqlite3, busybox, modules):
    mdir, files, load = modules
    c = kernel_tier.Cpio()
    for d in ("bin", "dev", "proc", "sys", "tmp", "mnt", "modules", "factory"):
        c.dir(d)
    c.file("init", kernel_tier.read(os.path.join(HERE, "init.sh")), 0o755)
    c.file("bin/busybox", kernel_tier.read(busybox), 0o755)
    c.symlink("bin/sh", "busybox")
    c.modules(mdir, files, load)
    c.file("bin/idplate", kernel_tier.read(idplate), 0o755)
    c.dynamic_program("bin/idplate-factory", factory)
    c.dynamic_program("bin/sqlite3", sqlite3)
    c.file("factory/duko.json", kernel_tier.DUKO_JSON)
    c.file("factory/deliver.sh", kernel_tier.read(os.path.join(HERE, "deliver.sh")), 0o755)
    with open(vm["initramfs"], "wb") as f:
        f.write(c.bytes())


def make_disk(path):
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as f:  # sparse: only what mke2fs writes takes space
        f.truncate(DISK_SIZE)
    kernel_tier.run(["mke2fs", "-q", "-t", "ext4", "-L", "station", path])


class SerialPort:
    """The lines of the guest's second serial port as qemu writes them to a
    file: read as they come, a line only once it is complete."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        return lines


class Boot:
    def __init__(self, number, cut_after):
        self.number = number
        self.cut_after = cut_after  # None: the last boot, which only checks
        self.files = None           # what the guest's checks found
        self.boards = []            # the station's lines, parsed
        self.deliveries = []        # (event id, serial) as deliver.sh handed them over
        self.problems = []          # the boot itself went wrong
        self.broken_line = False    # the cut broke a line off
        self.ran = None             # seconds the station ran before the cut
        self.secs = 0.0


def run_boot(vm, boot):
    """Boots the VM and cuts its power boot.cut_after seconds after the
    station started (the last boot powers itself off once it has checked)."""
    console = os.path.join(WORK, f"boot{boot.number}.console")
    port_path = os.path.join(WORK, f"boot{boot.number}.serial")
    deliveries_path = os.path.join(WORK, f"boot{boot.number}.deliveries")
    for p in (console, port_path, deliveries_path):
        if os.path.exists(p):
            os.remove(p)
    # A third serial port, ttyS2, for deliver.sh (the later setting of
    # nr_uarts is the one the kernel keeps).
    append = (f"8250.nr_uarts=3 powercut.boot={boot.number}"
              + (" powercut.last" if boot.cut_after is None else ""))
    # The disk image keeps what the guest wrote to it from one boot to the
    # next; the cut loses the guest's memory, page cache included, which is
    # where a commit that was never synced lives.
    #
    # cache=unsafe: killing qemu is not a power cut of the host, whose page
    # cache keeps every write qemu has passed on to the image file, whatever
    # the cache mode; the modes differ only in what the host does with the
    # guest's flushes (syncing the image file), which matters when the host
    # loses power, never here. The guest sees the same disk as with the
    # default writeback: one with a volatile write cache, to be flushed, so
    # its kernel and file system behave as on a PC's disk; only the host's
    # syncs, which this test does not need, are skipped, and the many syncs of
    # a fixed ledger cost the shared machine nothing. Nothing the guest has
    # not written out survives the cut, so a missing sync shows. What this
    # disk cannot show is a write lost from a disk's own cache after the guest
    # issued it without a flush: here such a write survives.
    cmd = kernel_tier.qemu_command(vm["vmlinux"], vm["initramfs"], console, port_path, append) + [
        "-drive", f"file={kernel_tier.qemu_arg(vm['disk'])},format=raw,if=virtio,cache=unsafe",
        "-serial", f"file:{deliveries_path}"]
    port = SerialPort(port_path)
    t0 = time.monotonic()
    started = None
    lines = []
    with open(os.path.join(WORK, f"boot{boot.number}.qemu"), "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    try:
        while proc.poll() is None:
            now = time.monotonic()
            for line in port.lines():
                if started is not None:
                    lines.append(line)
                elif line == STATION:
                    started = now
            if started is not None and boot.cut_after is not None \
                    and now - started >= boot.cut_after:
                break
            if started is None and now - t0 > BOOT_TIMEOUT:
                boot.problems.append(f"no station after {BOOT_TIMEOUT} s"
                                     if boot.cut_after is not None
                                     else f"still running after {BOOT_TIMEOUT} s")
                break
            time.sleep(0.02)
        else:
            if boot.cut_after is not None:
                boot.problems.append(f"the VM stopped by itself (qemu status {proc.returncode})")
    finally:
        if proc.poll() is None:
            proc.kill()  # the power cut
        proc.wait()
    boot.secs = time.monotonic() - t0
    if started is not None:
        boot.ran = time.monotonic() - started
    lines += port.lines()
    boot.broken_line = port.rest != b""
    parse_station_lines(boot, lines)
    # A line the cut broke off was not handed over: deliver.sh had not
    # finished its write, so the sender never took it for delivered.
    parse_delivery_lines(boot, SerialPort(deliveries_path).lines())
    boot.files = kernel_tier.unpack_results(port_path)
    if boot.files is None:
        tail = kernel_tier.read(console).decode(errors="replace").splitlines()[-20:] \
            if os.path.exists(console) else []
        boot.problems.append("no results from the guest; end of its console:\n"
                             + "\n".join(tail))
    elif "setup-failed" in boot.files:
        boot.problems.append(f"VM setup: {boot.files['setup-failed'].decode().strip()}\n"
                             + boot.files.get("dmesg.txt", b"").decode(errors="replace")[-2000:])
    keep = os.path.join(WORK, f"boot{boot.number}")
    shutil.rmtree(keep, ignore_errors=True)
    for name, data in (boot.files or {}).items():
        os.makedirs(os.path.dirname(os.path.join(keep, name)), exist_ok=True)
        with open(os.path.join(keep, name), "wb") as f:
            f.write(data)


def parse_station_lines(boot, lines):
    for line in lines:
        if line.startswith(STATION_END):
            boot.problems.append("the station stopped before the cut: "
                                 + line.decode(errors="replace"))
            continue
        try:
            board = json.loads(line)
            if not isinstance(board, dict) or "target" not in board or "outcome" not in board:
                raise ValueError("not a board")
        except ValueError:
            boot.problems.append(f"the station printed {line!r}")
            continue
        board["boot"] = boot.number
        boot.boards.append(board)


def parse_delivery_lines(boot, lines):
    for line in lines:
        m = DELIVERED.fullmatch(line)
        if m:
            boot.deliveries.append((m.group(1).decode(), m.group(2).decode()))
        elif line.startswith(DELIVER_END):
            boot.problems.append("the sender stopped before the cut: "
                                 + line.decode(errors="replace"))
        else:
            boot.problems.append(f"deliver.sh's port had {line!r}")


# ---------------------------------------------------------------------------
# What the guest found

def ledger_after(boot):
    """The ledger's boards as the boot found them, {serial: (state, MACs)},
    or the problem."""
    files = boot.files or {}
    status = files.get("list.status", b"").strip()
    if status != b"0":
        return None, (f"idplate-factory list: status {status.decode() or '?'}: "
                      f"{files.get('list.stderr', b'').decode(errors='replace').strip()}")
    boards = {}
    for line in files.get("list.stdout", b"").splitlines():
        try:
            board = json.loads(line)
            boards[board["serial"]] = (board["state"], board["macs"])
        except (ValueError, KeyError, TypeError):
            return None, f"idplate-factory list printed {line!r}"
    return boards, None


def outbox_after(boot):
    """The ledger's outbox as the boot found it, {event id: (serial, state,
    whether the ledger holds the event)}, or the problem."""
    files = boot.files or {}
    status = files.get("outbox.status", b"").strip()
    if status != b"0":
        return None, (f"sqlite3 (the outbox): status {status.decode() or '?'}: "
                      f"{files.get('outbox.stderr', b'').decode(errors='replace').strip()}")
    rows = {}
    for line in files.get("outbox.stdout", b"").decode(errors="replace").splitlines():
        fields = line.split("|")
        if len(fields) != 4 or fields[3] not in ("0", "1"):
            return None, f"sqlite3 (the outbox) printed {line!r}"
        rows[fields[0]] = (fields[1], fields[2], fields[3] == "1")
    return rows, None


def identity(report):
    """Serial number and MAC addresses of idplate's report, or None."""
    try:
        board = json.loads(report)
        macs = [board["common"]["mac0"]]
        macs += [board["deviceSpecific"][k] for k in ("mac1", "mac2", "mac3")
                 if k in board["deviceSpecific"]]
        return board["common"]["serialNumber"], macs
    except (ValueError, KeyError, TypeError):
        return None


def target_files(boot):
    """The files of the boot before, as idplate read them in this boot:
    [(path, identity or None, idplate's message)]."""
    found = []
    for name, data in sorted((boot.files or {}).items()):
        m = re.fullmatch(r"targets/(.+)\.status", name)
        if not m:
            continue
        out = boot.files.get(f"targets/{m.group(1)}.stdout", b"")
        err = boot.files.get(f"targets/{m.group(1)}.stderr", b"").decode(errors="replace").strip()
        got = identity(out) if data.strip() == b"0" else None
        found.append((f"/mnt/targets/{m.group(1)}", got, err))
    return found


# ---------------------------------------------------------------------------
# The checks: each returns its problems (none when it passes) and what a
# pass shows

def check_boots(boots):
    problems = [f"boot {b.number}: {p}" for b in boots for p in b.problems]
    cuts = [b for b in boots if b.cut_after is not None]
    if not any(b.boards for b in boots):
        problems.append("the station reported no board in any boot")
    first = boots[0].files or {}
    if first.get("init.status", b"").strip() != b"0":
        problems.append("idplate-factory init: "
                        + first.get("init.stderr", b"no result").decode(errors="replace"))
    ran = [b.ran for b in cuts if b.ran is not None]
    return problems, (f"{len(cuts)} boots, each cut while the station ran "
                      f"({min(ran, default=0):.1f} to {max(ran, default=0):.1f} s after it "
                      f"started), and a last boot that only checked")


def check_integrity(boots):
    problems = []
    for b in boots:
        files = b.files or {}
        got = (files.get("integrity.status", b"?").strip(), files.get("integrity.stdout"),
               files.get("integrity.stderr"))
        if got != (b"0", b"ok\n", b""):
            problems.append(f"after boot {b.number - 1}: status {got[0].decode()}, "
                            f"stdout {got[1]!r}, stderr {got[2]!r}")
    return problems, f"\"ok\" in all {len(boots)} boots"


def check_reported_boards(boots, ledgers):
    """Every board the station reported with a serial number is in the
    ledger the next boot found, with its addresses."""
    problems = []
    count = 0
    for b, after in zip(boots, ledgers[1:]):
        for board in b.boards:
            if "serial" not in board:
                continue
            count += 1
            problems += in_ledger(after, board["serial"], board.get("macs"),
                                  f"{board['target']} ({board['outcome']} in boot {b.number})")
    return problems, f"{count} boards reported, every one in the ledger after the cut"


def check_targets(boots, ledgers):
    """Every image file with a valid identity has it in the ledger of the
    same moment: nothing on a chip unrecorded."""
    problems = []
    valid = unreadable = 0
    for b, ledger in zip(boots, ledgers):
        for path, got, _ in target_files(b):
            if got is None:
                unreadable += 1
                continue
            valid += 1
            problems += in_ledger(ledger, got[0], got[1], f"{path} (read in boot {b.number})")
    return problems, (f"{valid} image files with an identity, every one in the ledger "
                      f"({unreadable} without one: cut before or during their write)")


def in_ledger(ledger, serial, macs, where):
    if ledger is None:
        return [f"{serial} on {where}: no ledger to look in"]
    if serial not in ledger:
        return [f"{serial} on {where} is not in the ledger"]
    state, listed = ledger[serial]
    if state not in STATES:
        return [f"{serial} on {where} is {state} in the ledger"]
    if macs is not None and macs != listed:
        return [f"{serial} on {where} has {', '.join(macs)}, the ledger {', '.join(listed)}"]
    return []


def check_given_once(boots):
    """No serial number or MAC address on two boards: every image file and
    every line of the station, all boots; a board is its target, and a
    temporary file is the target it was to become."""
    boards_of = defaultdict(set)
    for b in boots:
        for board in b.boards:
            for value in [board.get("serial")] + board.get("macs", []):
                if value:
                    boards_of[value].add((board["target"], f"reported in boot {b.number}"))
        for path, got, _ in target_files(b):
            if got:
                for value in [got[0]] + got[1]:
                    boards_of[value].add((TEMPORARY.sub("", path), f"file {path}"))
    problems = []
    # Serial numbers first: each lost one brings its addresses along.
    for value, seen in sorted(boards_of.items(), key=lambda item: (is_mac(item[0]), item[0])):
        targets = sorted({t for t, _ in seen})
        if len(targets) > 1:
            problems.append(f"{value} given to {len(targets)} boards: "
                            + "; ".join(f"{t} ({', '.join(sorted(w for u, w in seen if u == t))})"
                                        for t in targets))
    macs = sum(1 for value in boards_of if is_mac(value))
    return problems, (f"{len(boards_of) - macs} serial numbers and {macs} MAC addresses, "
                      "each on one board")


def is_mac(value):
    return re.fullmatch(r"[0-9a-f]{2}(:[0-9a-f]{2}){5}", value) is not None


def check_ledger_keeps(boots, ledgers):
    problems = []
    for b, before, after in zip(boots[1:], ledgers, ledgers[1:]):
        if before is None or after is None:
            continue
        for serial, (_, macs) in before.items():
            if serial not in after:
                problems.append(f"{serial}, listed in boot {b.number - 1}, is gone in boot "
                                f"{b.number}")
            elif after[serial][1] != macs:
                problems.append(f"{serial} had {', '.join(macs)} in boot {b.number - 1}, "
                                f"{', '.join(after[serial][1])} in boot {b.number}")
    final = ledgers[-1]
    return problems, f"{len(final or {})} boards in the end, none lost on the way"


def check_deliveries(boots, outboxes):
    """Nothing goes out that the ledger could still lose: every event the
    host was handed, in this boot or before, is in the outbox the next boot
    found, for the same board, with its event. And a delivery is marked only
    once it is out: every event marked delivered holds its event, and
    reached the host."""
    problems = []
    received = {}  # event id: (serial, the boot that first handed it over)
    lost = set()   # shown once, after the first boot that lost it
    unseen = set()  # marked delivered, never received: shown once too
    repeats = 0
    for b, after in zip(boots, outboxes[1:]):
        for event, serial in b.deliveries:
            if event in received:
                repeats += 1
                if received[event][0] != serial:
                    problems.append(f"{event} handed over for {received[event][0]} in boot "
                                    f"{received[event][1]}, for {serial} in boot {b.number}")
            else:
                received[event] = (serial, b.number)
        if after is None:
            continue
        for event, (serial, boot) in sorted(received.items()):
            if event in lost:
                continue
            if event not in after:
                lost.add(event)
                problems.append(f"{event} ({serial}), handed to the host in boot {boot}, "
                                f"is not in the ledger after boot {b.number}")
            elif after[event][0] != serial:
                problems.append(f"{event}, handed over for {serial} in boot {boot}, is "
                                f"{after[event][0]}'s in the ledger after boot {b.number}")
        for event, (serial, state, held) in sorted(after.items()):
            if not held:
                problems.append(f"{event} ({serial}, {state}) has no event in the ledger "
                                f"after boot {b.number}")
            if state == "delivered" and event not in received and event not in unseen:
                unseen.add(event)
                problems.append(f"{event} ({serial}) is marked delivered after boot "
                                f"{b.number}, and never reached the host")
    if not received:
        problems.append("the sender handed no event to the host in any boot")
    final = outboxes[-1] or {}
    delivered = sum(1 for _, state, _ in final.values() if state == "delivered")
    return problems, (f"{len(received)} events handed to the host ({repeats} handed over "
                      f"again after a cut), every one in the ledger after each cut; "
                      f"{len(final)} in the outbox in the end, {delivered} of them marked "
                      f"delivered, each one received")


# ---------------------------------------------------------------------------

def unusable():
    why = kernel_tier.qemu_usable()
    if why:
        return why
    for program, package in (("sqlite3", "sqlite3"), ("mke2fs", "e2fsprogs")):
        if shutil.which(program) is None:
            return f"{program} not found (Debian package {package})"
    return None


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    idplate, factory = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    for program in (idplate, factory):
        if not os.access(program, os.X_OK):
            print(f"power-cut test: {program} is not an executable", file=sys.stderr)
            return 2
    if kernel_tier.has_interpreter(kernel_tier.read(idplate)):
        print(f"power-cut test: {idplate} is dynamically linked; the VM has no C library,"
              " build it static", file=sys.stderr)
        return 2
    try:
        cuts = int(os.environ.get("IDPLATE_POWERCUT_CUTS", CUTS))
        seed = int(os.environ.get("IDPLATE_POWERCUT_SEED")
                   or random.SystemRandom().randrange(1 << 32))
    except ValueError as e:
        print(f"power-cut test: {e}", file=sys.stderr)
        return 2
    if cuts < 1:
        print("power-cut test: IDPLATE_POWERCUT_CUTS must be at least 1", file=sys.stderr)
        return 2

    why = unusable()
    if why is not None:
        return kernel_tier.cannot_run("power-cut test", why, "IDPLATE_POWERCUT_REQUIRED")

    t0 = time.monotonic()
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(kernel_tier.CACHE, exist_ok=True)
    vm = {"initramfs": os.path.join(WORK, "initramfs.cpio"), "disk": os.path.join(WORK, "disk.img")}
    try:
        vm["vmlinux"], _, busybox, kdeb = kernel_tier.prepare_kernel()
        _, mdir, files, depends = kernel_tier.debian_modules(kdeb, DISK_MODULES, kernel_tier.CACHE)
        load = kernel_tier.load_order(DISK_MODULES, depends.__getitem__)
        build_initramfs(vm, idplate, factory, shutil.which("sqlite3"), busybox, (mdir, files, load))
        make_disk(vm["disk"])
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        print(f"power-cut test: FAILED to prepare the VM: {e}", file=sys.stderr)
        return 1

    note(f"seed {seed} (IDPLATE_POWERCUT_SEED={seed} draws the same cut times); "
         f"{cuts} cuts, under {kernel_tier.QEMU} (TCG)")
    rng = random.Random(seed)
    boots = [Boot(n, rng.uniform(0, RUN_SECONDS)) for n in range(1, cuts + 1)]
    boots.append(Boot(cuts + 1, None))
    for boot in boots:
        run_boot(vm, boot)
        what = (f"cut {boot.ran:.1f} s after the station started, {len(boot.boards)} boards, "
                f"{len(boot.deliveries)} events delivered"
                + (", a line broken off" if boot.broken_line else "")
                if boot.ran is not None and boot.cut_after is not None else "checked")
        checked = sum(1 for n in (boot.files or {}) if n.endswith(".status") and "targets/" in n)
        note(f"boot {boot.number}: {boot.secs:.1f} s, {checked} files of the boot before read; "
             f"{what}" + (f"; {len(boot.problems)} problems" if boot.problems else ""))

    ledgers = []
    outboxes = []
    results = []
    for b in boots:
        ledger, problem = ledger_after(b)
        ledgers.append(ledger)
        if problem:
            b.problems.append(problem)
        outbox, problem = outbox_after(b)
        outboxes.append(outbox)
        if problem:
            b.problems.append(problem)
    results.append(("power cuts", *check_boots(boots)))
    results.append(("integrity", *check_integrity(boots)))
    results.append(("reported boards in the ledger", *check_reported_boards(boots, ledgers)))
    results.append(("image files in the ledger", *check_targets(boots, ledgers)))
    results.append(("nothing given twice", *check_given_once(boots)))
    results.append(("the ledger keeps its boards", *check_ledger_keeps(boots, ledgers)))
    results.append(("every delivered event in the ledger", *check_deliveries(boots, outboxes)))
    note(f"took {time.monotonic() - t0:.0f} s; seed {seed}; consoles and the guest's results "
         f"in {WORK}")
    return kernel_tier.print_results(results)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
