#!/usr/bin/env python3
"""Boots a Debian 12 system with the idplate package under qemu and checks
the boot path as a board runs it.

The root file system is made with mmdebstrap (systemd as PID 1, udev,
systemd-networkd) and cached; each run copies it, adds the modules the VM
uses from Debian's kernel package, the test's own units (tests/vm/guest) and
the board's /etc/idplate files, installs dist/idplate_*_amd64.deb with dpkg
in a chroot and writes the tree into an ext4 image with mke2fs -d (nothing
is mounted on the host). qemu-system-x86_64 (TCG, no KVM) boots Debian's
kernel with a small initramfs made here, twice, from the same image:

  boot 1: the EEPROM (a 24c02 on an i2c-stub bus, holding a WI-ZU board)
          is there from the start; two virtio NICs are present at boot and a
          third is hot-plugged through the qemu monitor once the boot is over;
          then a VLAN interface is added on the first, an interface whose
          iflink (its parent's index) is not its own ifindex.
  boot 2: at24 is loaded only once the network is up; the third NIC is
          hot-plugged once that late EEPROM is published.

The checks: the document published (mode 0644) equals idplate's report of
the image; the NICs present at boot and the hot-plugged one carry their
factory addresses before systemd-networkd brings them up or gives them an
address; the late EEPROM is still published, the NICs systemd-networkd had
configured by then are left as they were (their own addresses, up, still
configured: no address changes under a live network) and the NIC plugged
afterwards gets its factory address; the VLAN interface gets its own factory
address, as udev's rule gives it the interface the kernel added (its
ifindex, not its iflink) on the event that added it; no unit failed, idplate's programs
logged only the notes the boot calls for and the journal has no line about
udev settle; systemd-analyze security rates idplate.service at most 1.0 and
idplate-macs.service at most 2.0.

Usage: vm_test.py

Environment:
  IDPLATE_VM_CACHE       where the root file system and the kernel's modules
                         are kept (default build-vm/cache at the top of the
                         checkout; the rest of the run's files go to
                         build-vm/); the root file system is kept under a
                         name derived from everything that goes into it, so a
                         change of recipe builds a new one; delete it to
                         pick up Debian's updates
  IDPLATE_VM_REQUIRED    if 1, a missing tool (qemu, mmdebstrap) or a run as
                         a user other than root is a failure instead of a
                         skip (for CI)
  IDPLATE_KERNEL_CACHE   Debian's kernel and busybox-static packages, shared
                         with the kernel tier (tests/kernel/kernel_tier.py)
"""

import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "kernel"))
import kernel_tier  # noqa: E402  (the kernel, busybox, the images and the cpio writer)

WORK = os.path.join(REPO, "build-vm")
CACHE = os.environ.get("IDPLATE_VM_CACHE", os.path.join(WORK, "cache"))
GUEST = os.path.join(HERE, "guest")
QEMU = kernel_tier.QEMU
BOOT_TIMEOUT = 300  # seconds for one boot, its checks and the hot-plug

# The root file system: Debian 12 with systemd, udev and systemd-networkd.
# Documentation, manual pages and translations are left out, and dpkg does
# not sync every file: the image is built once and only booted.
SUITE = "bookworm"
MMDEBSTRAP_OPTIONS = [
    "--mode=unshare", "--variant=apt",
    "--include=systemd-sysv,udev,dbus,kmod,iproute2,i2c-tools",
    "--dpkgopt=force-unsafe-io",
    "--dpkgopt=path-exclude=/usr/share/man/*",
    "--dpkgopt=path-exclude=/usr/share/locale/*",
    "--dpkgopt=path-exclude=/usr/share/doc/*",
    "--customize-hook=chroot \"$1\" systemctl enable systemd-networkd.service",
]

# Modules of Debian's kernel the VM loads, with whatever they depend on.
# The initramfs loads the disk's and the root file system's (ext4 and jbd2
# ask for the crypto-crc32c algorithm, which crc32c_generic provides);
# systemd (autofs4), udev and the test's units load the others from the root
# file system.
INITRAMFS_MODULES = ("virtio_pci", "virtio_blk", "crc32c_generic", "ext4")
ROOTFS_MODULES = INITRAMFS_MODULES + ("autofs4", "virtio_net", "i2c_stub", "i2c_dev", "at24",
                                      "8021q")
# What depmod and modprobe want besides the modules themselves.
MODULE_INDEXES = ("modules.builtin", "modules.builtin.modinfo", "modules.order")

# The board: the WI-ZU image of the kernel tier, on a 24c02 at 0-0050.
BOARD_IMAGE = kernel_tier.chip(256, (0, kernel_tier.wizu_common(200)), (200, kernel_tier.WIZU_REC))
BOARD_DOCUMENT = kernel_tier.WIZU_JSON
CONFIG_JSON = b'{"i2c-bus": 0, "i2c-address": "0x50"}\n'
NODE = "/sys/bus/i2c/devices/0-0050/eeprom"


def mac(octets):
    return ":".join(f"{o:02x}" for o in octets)


class Nic:
    def __init__(self, name, slot, qemu_mac, key, factory, address):
        self.name, self.slot, self.qemu_mac = name, slot, qemu_mac
        self.key, self.factory, self.address = key, factory, address


# Interfaces are named by udev from their PCI slot (ens<slot>), as Debian
# names them by default.
BOOT_NICS = [
    Nic("ens3", 3, "52:54:00:00:00:03", "mac0", mac(kernel_tier.MAC0), "192.0.2.3/32"),
    Nic("ens4", 4, "52:54:00:00:00:04", "mac1", mac(kernel_tier.MAC1), "192.0.2.4/32"),
]
HOTPLUG_NIC = Nic("ens5", 5, "52:54:00:00:00:05", "mac2", mac(kernel_tier.MAC2), "192.0.2.5/32")
NICS = BOOT_NICS + [HOTPLUG_NIC]
# A VLAN on the first NIC, added by the guest once the NIC is plugged: a
# network interface whose iflink is its parent's index, not its own. No
# network configuration names it.
VLAN = Nic("ens3.7", None, None, "mac3", mac(kernel_tier.MAC3), None)

SECURITY_LIMITS = {"idplate.service": 1.0, "idplate-macs.service": 2.0}

HOTPLUG_MARK = b"=====VMTEST-HOTPLUG====="


def note(msg):
    print(f"vm test: {msg}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# ---------------------------------------------------------------------------
# The cached root file system

def rootfs_key():
    """Names the root file system after everything mmdebstrap is given."""
    recipe = json.dumps([SUITE, MMDEBSTRAP_OPTIONS]).encode()
    return hashlib.sha256(recipe).hexdigest()[:16]


def base_rootfs():
    """The mmdebstrap tree for the current recipe, built once. Trees of other
    recipes are removed when a new one is made."""
    key = rootfs_key()
    tree = os.path.join(CACHE, f"rootfs-{key}")
    if os.path.exists(tree + ".complete"):
        return tree
    note(f"building the root file system with mmdebstrap ({SUITE}) into {tree}")
    for name in os.listdir(CACHE):
        if name.startswith("rootfs-"):
            path = os.path.join(CACHE, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
    t0 = time.monotonic()
    log = os.path.join(CACHE, f"rootfs-{key}.log")
    with open(log, "wb") as f:
        r = subprocess.run(["mmdebstrap", *MMDEBSTRAP_OPTIONS, SUITE, tree],
                           stdout=f, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        tail = kernel_tier.read(log).decode(errors="replace").splitlines()[-20:]
        raise RuntimeError(f"mmdebstrap failed (status {r.returncode}):\n" + "\n".join(tail))
    packages = run(["chroot", tree, "dpkg-query", "-W"], stdout=subprocess.PIPE).stdout
    with open(os.path.join(CACHE, f"rootfs-{key}.packages"), "wb") as f:
        f.write(packages)
    open(tree + ".complete", "w").close()
    note(f"root file system built in {time.monotonic() - t0:.0f} s "
         f"({len(packages.splitlines())} packages)")
    return tree


# ---------------------------------------------------------------------------
# Modules from Debian's kernel package

def kernel_modules(kdeb):
    """The modules of ROOTFS_MODULES and what they need, from the kernel
    package. Returns the kernel version, the directory holding
    lib/modules/VERSION, the initramfs's modules in load order and the path
    of each module under that directory."""
    version, mdir, files, depends = kernel_tier.debian_modules(kdeb, ROOTFS_MODULES, CACHE,
                                                               MODULE_INDEXES)
    return version, mdir, kernel_tier.load_order(INITRAMFS_MODULES, depends.__getitem__), files


def build_initramfs(busybox, mdir, load, files, path):
    c = kernel_tier.Cpio()
    for d in ("bin", "dev", "proc", "sys", "modules", "newroot"):
        c.dir(d)
    c.file("init", kernel_tier.read(os.path.join(HERE, "initramfs-init")), 0o755)
    c.file("bin/busybox", kernel_tier.read(busybox), 0o755)
    c.symlink("bin/sh", "busybox")
    c.modules(mdir, files, load)
    with open(path, "wb") as f:
        f.write(c.bytes())


# ---------------------------------------------------------------------------
# The disk image of one run

def find_package():
    """dist/idplate_*_amd64.deb, made with scripts/package.sh when missing;
    the newest when there are several."""
    dist = os.path.join(REPO, "dist")

    def candidates():
        if not os.path.isdir(dist):
            return []
        return [os.path.join(dist, n) for n in os.listdir(dist)
                if re.fullmatch(r"idplate_[^_]+_amd64\.deb", n)]

    if not candidates():
        note("no dist/idplate_*_amd64.deb: building it with scripts/package.sh amd64")
        run([os.path.join(REPO, "scripts", "package.sh"), "amd64"], cwd=REPO)
    found = sorted(candidates(), key=os.path.getmtime)
    if not found:
        raise RuntimeError("scripts/package.sh left no dist/idplate_*_amd64.deb")
    return found[-1]


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def network_file(nic):
    return (f"[Match]\nName={nic.name}\n\n[Network]\nAddress={nic.address}\n"
            "LinkLocalAddressing=no\nIPv6AcceptRA=no\n")


def make_disk(base, version, mdir, files, package, disk):
    root = os.path.join(WORK, "rootfs")
    if os.path.exists(root):
        shutil.rmtree(root)
    run(["cp", "-a", "--reflink=auto", base, root])

    # The kernel's modules, and their indexes made by depmod.
    for rel in list(files.values()) + [f"lib/modules/{version}/{n}" for n in MODULE_INDEXES]:
        dest = os.path.join(root, rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(os.path.join(mdir, rel), dest)
    run(["chroot", root, "depmod", version])

    # The machine: a fixed identity, so the boot is not a first boot.
    write(os.path.join(root, "etc/hostname"), "idplate-vm\n")
    write(os.path.join(root, "etc/machine-id"), hashlib.md5(b"idplate-vm").hexdigest() + "\n", 0o444)

    # The test's own units and scripts, and the board's EEPROM contents.
    units = []
    for name in sorted(os.listdir(GUEST)):
        src = os.path.join(GUEST, name)
        if name.endswith(".service"):
            write(os.path.join(root, "etc/systemd/system", name), kernel_tier.read(src))
            units.append(name)
        else:
            write(os.path.join(root, "usr/local/libexec/vmtest", name), kernel_tier.read(src), 0o755)
    write(os.path.join(root, "usr/local/share/vmtest/eeprom.bin"), BOARD_IMAGE)
    run(["systemctl", "--root", root, "enable", "--quiet", *units])
    for nic in NICS:
        write(os.path.join(root, f"etc/systemd/network/50-{nic.name}.network"), network_file(nic))

    # The package, installed as an image builder installs it: dpkg in a
    # chroot, nothing started (policy-rc.d), in namespaces of its own so that
    # no maintainer script can reach the machine's mounts, processes or
    # network.
    write(os.path.join(root, "tmp/idplate.deb"), kernel_tier.read(package))
    policy = os.path.join(root, "usr/sbin/policy-rc.d")
    write(policy, "#!/bin/sh\nexit 101\n", 0o755)
    r = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--net", "--ipc", "--uts",
                        "chroot", root, "dpkg", "-i", "/tmp/idplate.deb"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise RuntimeError(f"dpkg -i {os.path.basename(package)} in the image failed:\n"
                           + r.stdout.decode(errors="replace"))
    os.remove(policy)
    os.remove(os.path.join(root, "tmp/idplate.deb"))

    # The board's configuration, which belongs to the image.
    write(os.path.join(root, "etc/idplate/config.json"), CONFIG_JSON)
    write(os.path.join(root, "etc/idplate/interfaces"),
          "".join(f"{nic.name} {nic.key}\n" for nic in NICS + [VLAN]))

    used = int(run(["du", "-s", "--block-size=1M", root], stdout=subprocess.PIPE,
                   text=True).stdout.split()[0])
    with open(disk, "wb") as f:  # sparse: only what mke2fs writes takes space
        f.truncate((used + 256) << 20)
    run(["mke2fs", "-q", "-t", "ext4", "-L", "root", "-d", root, disk])
    shutil.rmtree(root)


# ---------------------------------------------------------------------------
# The VM

class Monitor:
    """A QMP client: the qemu monitor over a Unix socket."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.buf = b""
        self._message()  # the greeting
        self.command("qmp_capabilities")

    def _message(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise OSError("the qemu monitor closed its socket")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._message()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"qemu monitor: {name}: {reply['error']}")

    def close(self):
        self.sock.close()


def boot(label, vmlinux, initramfs, disk, append, hotplug):
    """Boots the image once (its writes are discarded) and returns the files
    the guest sent back, or None, with the time taken."""
    console = os.path.join(WORK, f"{label}.console")
    results = os.path.join(WORK, f"{label}.serial")
    qemu_log = os.path.join(WORK, f"{label}.qemu")
    for p in (console, results):
        if os.path.exists(p):
            os.remove(p)
    sockdir = tempfile.mkdtemp(prefix="vmtest-")  # a short path for the socket
    qmp = os.path.join(sockdir, "qmp")
    cmd = [QEMU, "-accel", "tcg", "-machine", "pc", "-m", "512", "-smp", "2",
           "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
           "-kernel", vmlinux, "-initrd", initramfs,
           "-append", "console=ttyS0 panic=-1 loglevel=4 8250.nr_uarts=2 " + append,
           "-drive", f"file={kernel_tier.qemu_arg(disk)},format=raw,if=virtio,snapshot=on",
           "-serial", f"file:{kernel_tier.qemu_arg(console)}",
           "-serial", f"file:{kernel_tier.qemu_arg(results)}",
           "-qmp", f"unix:{qmp},server=on,wait=off"]
    # Each NIC on a hub of its own with nothing else on it: the guest has
    # links with carrier but no network.
    for i, nic in enumerate(BOOT_NICS):
        cmd += ["-netdev", f"hubport,id=n{i},hubid={i}",
                "-device", f"virtio-net-pci,netdev=n{i},mac={nic.qemu_mac},addr={nic.slot:#x}"]
    if hotplug:
        cmd += ["-netdev", f"hubport,id=hot,hubid={len(BOOT_NICS)}"]
    t0 = time.monotonic()
    deadline = t0 + BOOT_TIMEOUT
    env = dict(os.environ, TMPDIR=WORK)  # snapshot=on keeps its overlay there
    monitor = None
    plugged = False
    with open(qemu_log, "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
        try:
            monitor = Monitor(qmp, deadline)
            while proc.poll() is None and time.monotonic() < deadline:
                data = kernel_tier.read(results) if os.path.exists(results) else b""
                if kernel_tier.END in data:
                    break
                if hotplug and not plugged and HOTPLUG_MARK in data:
                    # The guest waits for the interface and sends its results
                    # either way; a refused device_add shows in the checks.
                    plugged = True
                    note(f"{label}: hot-plugging {HOTPLUG_NIC.name} after "
                         f"{time.monotonic() - t0:.0f} s")
                    try:
                        monitor.command("device_add", driver="virtio-net-pci", id="hotnic",
                                        netdev="hot", mac=HOTPLUG_NIC.qemu_mac,
                                        addr=f"{HOTPLUG_NIC.slot:#x}")
                    except RuntimeError as e:
                        note(f"{label}: {e}")
                time.sleep(0.5)
        except (OSError, RuntimeError) as e:
            note(f"{label}: {e}")
        finally:
            if monitor is not None and proc.poll() is None:
                try:
                    monitor.command("quit")
                except (OSError, RuntimeError):
                    pass
            if monitor is not None:
                monitor.close()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            shutil.rmtree(sockdir, ignore_errors=True)
    secs = time.monotonic() - t0
    files = kernel_tier.unpack_results(results)
    if files is not None:
        keep = os.path.join(WORK, label)
        shutil.rmtree(keep, ignore_errors=True)
        for name, data in files.items():
            write(os.path.join(keep, name), data)
        note(f"{label}: {secs:.0f} s; the guest's results are in {keep}")
    else:
        tail = kernel_tier.read(console).decode(errors="replace").splitlines()[-40:] \
            if os.path.exists(console) else []
        note(f"{label}: no results from the VM after {secs:.0f} s; end of its console:\n"
             + "\n".join(tail))
    return files, secs


# ---------------------------------------------------------------------------
# Checks: each returns its problems (none when it passes) and what it saw

def check_document(files, want):
    problems = []
    got = files.get("board.json")
    if got is None:
        problems.append(f"no document: {files.get('board.json.err', b'').decode().strip()}")
    elif got != want:
        problems.append(f"document differs:\n      got    {got!r}\n      wanted {want!r}")
    mode = files.get("board.json.mode", b"").decode(errors="replace").strip()
    if mode != "644 root":
        problems.append(f"document mode and owner {mode!r}, wanted '644 root'")
    return problems, f"{len(got or b'')} bytes, mode and owner {mode}"


NETLOG_LINE = re.compile(r"^\[[^\]]*T([^\]]*)\]\s*(Deleted\s+)?(\d+):\s+(\S+?):?\s+(.*)$")


def link_events(netlog, ifindex):
    """The netlog's events of one interface, in order: (time, "link", flags,
    MAC), (time, "address") or (time, "deleted"), each with its line."""
    events = []
    for line in netlog.decode(errors="replace").splitlines():
        m = NETLOG_LINE.match(line)
        if not m or m.group(3) != ifindex:
            continue
        at, rest = m.group(1), m.group(5)
        if m.group(2):
            events.append(((at, "deleted"), line))
        elif re.match(r"inet6? ", rest):
            events.append(((at, "address"), line))
        else:
            ether = re.search(r"link/ether (\S+)", rest)
            flags = re.match(r"<([^>]*)>", rest)
            if ether and flags:
                events.append(((at, "link", flags.group(1).split(","), ether.group(1)), line))
    return events


def check_nic(files, nic):
    """The interface was never up and never had an IP address while it carried
    another address than its factory one; systemd-networkd did configure it;
    the log shows it from before its address was changed; it ends with its
    factory address."""
    links = files.get("links", b"").decode(errors="replace")
    m = re.search(rf"^(\d+): {re.escape(nic.name)}: .*link/ether (\S+)", links, re.M)
    if not m:
        return [f"no interface {nic.name}:\n{links}"], ""
    ifindex, final = m.group(1), m.group(2)
    problems = []
    current = first = None
    seen = {}  # what happened first, and when
    for event, line in link_events(files.get("netlog", b""), ifindex):
        at, kind = event[0], event[1]
        if kind == "link":
            current = event[3]
            first = first or current
            if current == nic.factory:
                seen.setdefault("factory address", at)
            if "UP" in event[2]:
                seen.setdefault("up", at)
                if current != nic.factory:
                    problems.append(f"up with {current}: {line}")
        elif kind == "address":
            seen.setdefault("IP address", at)
            if current != nic.factory:
                problems.append(f"given an IP address while it carried {current}: {line}")
    if first != nic.qemu_mac:
        problems.append(f"the log does not start with the interface's own address "
                        f"{nic.qemu_mac} (first seen: {first})")
    if "IP address" not in seen:
        problems.append("systemd-networkd never gave it its IP address")
    if final != nic.factory:
        problems.append(f"carries {final}, not its factory address {nic.factory}")
    return problems, ", ".join(f"{what} at {at}" for what, at in seen.items())


def check_late(files, want):
    problems = []
    before = files.get("late-at24/node-before")
    if before != b"absent\n":
        problems.append(f"the EEPROM node was {before!r} before at24 was loaded, not absent")
    links = files.get("late-at24/networkctl", b"").decode(errors="replace")
    for nic in BOOT_NICS:
        if not re.search(rf"\b{nic.name}\b.*\bconfigured\b", links):
            problems.append(f"{nic.name} was not configured when at24 was loaded:\n{links}")
    document, detail = check_document(files, want)
    return problems + document, detail


def check_hotplug(files, nic):
    """The hot-plugged interface met a published document, and got its
    factory address before it was up or addressed."""
    before = files.get("before-hotplug")
    problems = [] if before == b"published\n" else [
        f"the document was {before!r} when the interface was plugged, not published"]
    nic_problems, detail = check_nic(files, nic)
    return problems + nic_problems, detail


def check_vlan(files, vlan):
    """The VLAN interface is one whose iflink is not its ifindex, and it
    ends with its factory address."""
    problems = []
    indexes = files.get("vlan", b"").decode(errors="replace").split()
    if len(indexes) != 2:
        return [f"no ifindex and iflink of {vlan.name}: "
                f"{files.get('vlan.err', b'').decode(errors='replace').strip()}"], ""
    ifindex, iflink = indexes
    if ifindex == iflink:
        problems.append(f"{vlan.name} has iflink {iflink}, its own ifindex: it shows nothing")
    links = files.get("links", b"").decode(errors="replace")
    m = re.search(rf"^{ifindex}: {re.escape(vlan.name)}@\S+: .*link/ether (\S+)", links, re.M)
    if not m:
        return problems + [f"no interface {vlan.name} with index {ifindex}:\n{links}"], ""
    if m.group(1) != vlan.factory:
        problems.append(f"{vlan.name} carries {m.group(1)}, not its factory address {vlan.factory}")
    return problems, f"ifindex {ifindex}, iflink {iflink}, {m.group(1)}"


def check_live_nics(files):
    """The interfaces systemd-networkd had configured before the late
    publication are left as they were: their own addresses throughout, never
    taken down once up, no address or link removed, still configured at the
    end."""
    links = files.get("links", b"").decode(errors="replace")
    networkctl = files.get("networkctl", b"").decode(errors="replace")
    problems, shown = [], []
    for nic in BOOT_NICS:
        m = re.search(rf"^(\d+): {re.escape(nic.name)}: .*link/ether (\S+)", links, re.M)
        if not m:
            problems.append(f"no interface {nic.name}:\n{links}")
            continue
        ifindex, final = m.group(1), m.group(2)
        shown.append(f"{nic.name} {final}")
        up = False
        for event, line in link_events(files.get("netlog", b""), ifindex):
            if event[1] == "deleted":
                problems.append(f"{nic.name}: removed: {line}")
            elif event[1] == "link":
                if event[3] != nic.qemu_mac:
                    problems.append(f"{nic.name}: its address changed to {event[3]}: {line}")
                if "UP" in event[2]:
                    up = True
                elif up:
                    problems.append(f"{nic.name}: taken down: {line}")
        if final != nic.qemu_mac:
            problems.append(f"{nic.name} ends with {final}, not its own address {nic.qemu_mac}")
        if not re.search(rf"^\s*{ifindex}\s+{re.escape(nic.name)}\s.*\bconfigured\b",
                         networkctl, re.M):
            problems.append(f"{nic.name} is no longer configured:\n{networkctl}")
    return problems, ", ".join(shown)


def check_failed(files):
    failed = files.get("failed")
    if failed is None:
        return ["no result from systemctl --failed"], ""
    return ([] if failed == b"" else [f"failed units:\n{failed.decode(errors='replace')}"]), ""


JOURNAL_LINE = re.compile(r"^\[\s*[0-9.]+\] \S+ ([^\s\[:]+)(?:\[\d+\])?: (.*)$")
IDPLATE_PROGRAMS = ("idplate", "idplate-publish", "idplate-node", "idplate-macs", "idplate-metrics")
IDPLATE_FILES = re.compile(r"/(?:usr/)?lib(?:exec)?/\S*idplate")


def idplate_messages(journal):
    """The journal's lines from idplate's programs, and any other line that
    names one of the package's files (a unit or rule systemd or udev warns
    about, a helper udev ran that failed), as "identifier: message"."""
    found = []
    for line in journal.splitlines():
        m = JOURNAL_LINE.match(line)
        if m and (m.group(1) in IDPLATE_PROGRAMS or IDPLATE_FILES.search(m.group(2))):
            found.append(f"{m.group(1)}: {m.group(2)}")
    return found


def check_messages(files, expected):
    """idplate's programs said exactly the notes the boot calls for, and
    nothing about the package's units, rules or helpers went wrong."""
    journal = files.get("journal", b"").decode(errors="replace")
    if not journal:
        return ["no journal"], ""
    got = idplate_messages(journal)
    if got == expected:
        return [], "; ".join(got) or "none"
    return [("idplate's messages in the journal:\n        " + "\n        ".join(got or ["(none)"])
             + "\n      wanted:\n        " + "\n        ".join(expected or ["(none)"]))], ""


def check_settle(files):
    journal = files.get("journal", b"").decode(errors="replace").splitlines()
    if not journal:
        return ["no journal"], ""
    lines = [line for line in journal if re.search(r"udev[-_ ]settle", line, re.I)]
    problems = ["the journal mentions udev settle:\n" + "\n".join(lines[:10])] if lines else []
    return problems, f"{len(journal)} lines"


def exposure(files, unit):
    text = files.get(f"security.{unit}", b"").decode(errors="replace")
    m = re.search(rf"Overall exposure level for {re.escape(unit)}: ([0-9.]+) (\S+)", text)
    return (float(m.group(1)), m.group(2)) if m else (None, text.strip()[-300:])


def check_security(files):
    problems, shown = [], []
    for unit, limit in SECURITY_LIMITS.items():
        level, word = exposure(files, unit)
        if level is None:
            problems.append(f"{unit}: no exposure level: {word}")
            continue
        shown.append(f"{unit} {level} {word}")
        if level > limit:
            problems.append(f"{unit}: {level} {word}, above {limit}")
    return problems, ", ".join(shown)


# ---------------------------------------------------------------------------

def packaged_report(package, image):
    """idplate's report of the image, by the idplate the package holds."""
    with tempfile.TemporaryDirectory(prefix="vmtest-", dir=WORK) as tmp:
        run(["dpkg-deb", "-x", package, tmp])
        path = os.path.join(tmp, "board.bin")
        with open(path, "wb") as f:
            f.write(image)
        r = subprocess.run([os.path.join(tmp, "usr/bin/idplate"), "-sysfs-path", path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout, r.stderr


def unusable():
    """None when the test can run here, else why not."""
    why = kernel_tier.qemu_usable()
    if why:
        return why
    if shutil.which("mmdebstrap") is None:
        return "mmdebstrap not found (Debian package mmdebstrap)"
    if os.geteuid() != 0:
        return ("needs root: the image's files keep their owners and the package is "
                "installed with dpkg in a chroot")
    return None


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    why = unusable()
    if why is not None:
        return kernel_tier.cannot_run("vm test", why, "IDPLATE_VM_REQUIRED")

    t0 = time.monotonic()
    os.makedirs(WORK, exist_ok=True)  # not made with the cache when that lies elsewhere
    os.makedirs(CACHE, exist_ok=True)
    os.makedirs(kernel_tier.CACHE, exist_ok=True)
    try:
        package = find_package()
        note(f"package {os.path.relpath(package, REPO)}")
        vmlinux, _, busybox, kdeb = kernel_tier.prepare_kernel()
        base = base_rootfs()
        version, mdir, load, files = kernel_modules(kdeb)
        initramfs = os.path.join(WORK, "initramfs.cpio")
        build_initramfs(busybox, mdir, load, files, initramfs)
        disk = os.path.join(WORK, "disk.img")
        make_disk(base, version, mdir, files, package, disk)
        report = packaged_report(package, BOARD_IMAGE)
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        print(f"vm test: FAILED to prepare the VM: {e}", file=sys.stderr)
        return 1
    note(f"image ready after {time.monotonic() - t0:.0f} s; booting {version} under {QEMU} (TCG)")

    boot1, _ = boot("boot1", vmlinux, initramfs, disk,
                    f"vmtest.hotplug={HOTPLUG_NIC.name} vmtest.vlan={VLAN.name}", True)
    boot2, _ = boot("boot2", vmlinux, initramfs, disk, "vmtest.late-eeprom modprobe.blacklist=at24 "
                    f"vmtest.hotplug={HOTPLUG_NIC.name}", True)

    results = []

    def check(name, what, boot_files, fn, *args):
        if boot_files is None:
            results.append((name, ["the VM sent no results"], what))
            return
        problems, detail = fn(boot_files, *args)
        results.append((name, problems, f"{what} ({detail})" if detail else what))

    if report != (0, BOARD_DOCUMENT, b""):
        results.append(("packaged idplate", [f"its report of the image: {kernel_tier.show(report)}"],
                        ""))
    check("document", "boot 1: /run/idplate/board.json is idplate's report of the image",
          boot1, check_document, report[1])
    for nic in BOOT_NICS:
        check(f"boot NIC {nic.name}", f"{nic.factory} ({nic.key}) before it was up or addressed",
              boot1, check_nic, nic)
    check(f"hot-plugged NIC {HOTPLUG_NIC.name}", f"plugged once the document was published: "
          f"{HOTPLUG_NIC.factory} ({HOTPLUG_NIC.key}) before it was up or addressed",
          boot1, check_hotplug, HOTPLUG_NIC)
    check(f"VLAN {VLAN.name}", f"added once the boot was over: {VLAN.factory} ({VLAN.key})",
          boot1, check_vlan, VLAN)
    check("late EEPROM", "boot 2: at24 loaded once the network was up; the document is "
          "published", boot2, check_late, report[1])
    check("late EEPROM, live NICs", "boot 2: the NICs configured before the publication keep "
          "their own addresses, up and configured", boot2, check_live_nics)
    check(f"late EEPROM, hot-plugged NIC {HOTPLUG_NIC.name}", "boot 2: plugged once the late "
          f"document was published: {HOTPLUG_NIC.factory} ({HOTPLUG_NIC.key}) before it was up "
          "or addressed", boot2, check_hotplug, HOTPLUG_NIC)
    # The notes each boot calls for: in boot 1 the NIC to be plugged later
    # and the VLAN are not there when the addresses are set; in boot 2 the
    # node is not there within the publication's wait.
    notes = {
        "boot 1": [f"idplate-macs: {nic.name} ({nic.key} {nic.factory}): "
                   "not present yet; set when it appears" for nic in (HOTPLUG_NIC, VLAN)],
        "boot 2": [f"idplate-node: {NODE}: not present after 30 s"],
    }
    for label, files in (("boot 1", boot1), ("boot 2", boot2)):
        check(f"{label}: failed units", "systemctl --failed is empty", files, check_failed)
        check(f"{label}: idplate's messages", "only the notes the boot calls for", files,
              check_messages, notes[label])
        check(f"{label}: udev settle", "no journal line about udev settle", files, check_settle)
    check("security", "systemd-analyze security within limits", boot1, check_security)

    note(f"took {time.monotonic() - t0:.0f} s")
    return kernel_tier.print_results(results)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
