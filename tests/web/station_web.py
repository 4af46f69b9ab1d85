"""What the tests of the station's page share: a network namespace of the
test's own (its loopback ports clash with nothing, and nothing outside can
reach them), ledgers (SQLite files, and PostgreSQL databases on the test
server), the built idplate-factory run as a station in the background,
plain HTTP requests with any Host and Origin, from this machine or from
addresses that stand for others, and event streams read as a test asks.

The tests run under CTest with the paths of the built programs:

  TEST.py --factory BUILD/idplate-factory --idplate BUILD/idplate
          --out DIR [--postgres-state FILE] [unittest arguments]

What a test needs and does not find (Chromium, a namespace) skips it with
the reason (exit status 77), or fails it where the tests are required: in
CI (CI set) or with IDPLATE_WEB_REQUIRED=1.
"""

import argparse
import atexit
import errno
import http.client
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
POSTGRES_SCRIPT = os.path.join(REPO, "scripts", "postgres-server.sh")

# Set by setup().
ARGS = None


def required():
    ci = os.environ.get("CI", "")
    return (ci not in ("", "0")) or os.environ.get("IDPLATE_WEB_REQUIRED") == "1"


def skip_or_fail(reason):
    """Ends the run: skipped with the reason, or failed where required."""
    if required():
        print("required here (CI or IDPLATE_WEB_REQUIRED=1): " + reason, file=sys.stderr)
        sys.exit(1)
    print("skipped: " + reason, file=sys.stderr)
    sys.exit(SKIP)


def setup(description):
    """Reads the command line, enters the test's network namespace, and
    returns the arguments left for unittest."""
    global ARGS
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--factory", required=True)
    parser.add_argument("--idplate", required=True)
    parser.add_argument("--out", required=True, help="where screenshots and logs go")
    parser.add_argument("--postgres-state", help="the CTest fixture's PostgreSQL server")
    parser.add_argument("--fault-shim", help="tests/faults/shim.c built, for a failing chip")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.out, exist_ok=True)
    enter_private_network()
    return [sys.argv[0]] + rest


def enter_private_network():
    """Runs this script again in a network namespace of its own, with its
    loopback up; root gets one of its own, a user one in a user namespace
    as well. HOME is a directory of the run's, so that nothing the browser
    keeps lands in the user's."""
    if os.environ.get("IDPLATE_WEB_NETNS") == "1":
        up = subprocess.run(["ip", "link", "set", "dev", "lo", "up"], capture_output=True,
                            text=True)
        if up.returncode != 0:
            skip_or_fail("ip link set dev lo up: " + up.stderr.strip())
        return
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        skip_or_fail("unshare (util-linux) and ip (iproute2) are needed for a private network")
    unshare = ["unshare", "--net"]
    if os.geteuid() != 0:
        unshare = ["unshare", "--user", "--map-root-user", "--net"]
    probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip_or_fail("no private network namespace: " + probe.stderr.strip())
    home = tempfile.mkdtemp(prefix="idplate-web-home-")
    env = dict(os.environ, IDPLATE_WEB_NETNS="1", HOME=home)
    child = subprocess.run(unshare + [sys.executable] + sys.argv, env=env)
    shutil.rmtree(home, ignore_errors=True)
    sys.exit(child.returncode)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def factory(*args):
    """idplate-factory run to its end; its status, stdout and stderr."""
    return run([ARGS.factory, *args])


def new_ledger(location, serial="SN-####", pool="02:1a:2b:00:00:00-02:1a:2b:00:00:0f"):
    r = factory("init", "-ledger", location, "-serial", serial, "-mac-pool", pool)
    if r.returncode != 0:
        raise AssertionError("init: " + r.stderr)
    return location


def ledger_boards(location):
    """Every board of the ledger, as list -format json gives them."""
    r = factory("list", "-ledger", location, "-format", "json")
    if r.returncode != 0:
        raise AssertionError("list: " + r.stderr)
    return [json.loads(line) for line in r.stdout.splitlines()]


def ledger_pools(location):
    r = factory("pools", "-ledger", location)
    if r.returncode != 0:
        raise AssertionError("pools: " + r.stderr)
    return r.stdout


def chip_report(target):
    """What idplate reads back from the target."""
    r = run([ARGS.idplate, "-sysfs-path", target])
    if r.returncode != 0:
        raise AssertionError("idplate: " + r.stderr)
    return json.loads(r.stdout)


def duko_template(directory, manufacturer="KYX DU-KO rev B"):
    with open(os.path.join(REPO, "samples", "duko.json"), encoding="utf-8") as f:
        board = json.load(f)
    board["common"]["manufacturerInfo"] = manufacturer
    path = os.path.join(directory, "template.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(board, f)
    return path


_postgres_state = None


def postgres_database(name):
    """The URI of a fresh database on the test server, owned by a role
    that is no superuser; the test is skipped (failed in CI) without one.
    Under CTest the fixture's server; run by hand, one of the run's own."""
    global _postgres_state
    if _postgres_state is None:
        state = ARGS.postgres_state
        if not state or not os.path.exists(state):
            state = os.path.join(tempfile.mkdtemp(prefix="idplate-web-pg-"), "state")
            start = run(["sh", POSTGRES_SCRIPT, "start", state, "--fast"])
            if start.returncode != 0:
                raise AssertionError("postgres-server.sh start: " + start.stderr)
            atexit.register(lambda: run(["sh", POSTGRES_SCRIPT, "stop", state]))
        with open(state, encoding="utf-8") as f:
            skip = [line[5:] for line in f.read().splitlines() if line.startswith("skip=")]
        if skip:
            return None, "no PostgreSQL server: " + skip[0]
        _postgres_state = state
    made = run(["sh", POSTGRES_SCRIPT, "createdb", _postgres_state, name])
    if made.returncode != 0:
        raise AssertionError("postgres-server.sh createdb: " + made.stderr)
    return made.stdout.strip(), None


_staged_shim = None


def staged_shim():
    """The fault shim copied to a directory whose name has no blanks:
    LD_PRELOAD splits at blanks, and a checkout's path may hold some."""
    global _staged_shim
    if _staged_shim is None:
        directory = tempfile.mkdtemp(prefix="idplate-shim-", dir="/tmp")
        atexit.register(shutil.rmtree, directory, True)
        _staged_shim = os.path.join(directory, "shim.so")
        shutil.copyfile(ARGS.fault_shim, _staged_shim)
    return _staged_shim


def failing_chip(test, directory):
    """A chip whose every write fails (no space left on device): an erased
    file of the test's that the fault shim makes the station take for an
    EEPROM node. Its path and the environment of a station with it; the
    test is skipped, or failed where required, without the shim."""
    if not ARGS.fault_shim:
        if required():
            test.fail("no fault shim given (--fault-shim)")
        test.skipTest("no fault shim in this build")
    # Named as the kernel names an EEPROM's contents, the only sysfs files
    # the station writes.
    os.makedirs(os.path.join(directory, "full"), exist_ok=True)
    path = os.path.join(directory, "full", "eeprom")
    with open(path, "wb") as chip:
        chip.write(b"\xff" * 512)
    env = dict(os.environ, LD_PRELOAD=staged_shim(), IDPLATE_FAULT_PATH=path,
               IDPLATE_FAULT_SYSFS="1", IDPLATE_FAULT_WRITE="ENOSPC")
    return path, env


def shifted_clock(test, directory):
    """A file of seconds that the fault shim adds to the time of day of a
    program run with it, at 0 until the test writes another number
    (shift_clock), and the environment of such a program; the test is
    skipped, or failed where required, without the shim."""
    if not ARGS.fault_shim:
        if required():
            test.fail("no fault shim given (--fault-shim)")
        test.skipTest("no fault shim in this build")
    clock = os.path.join(directory, "clock-offset")
    shift_clock(clock, 0)
    return clock, dict(os.environ, LD_PRELOAD=staged_shim(), IDPLATE_FAULT_CLOCK_FILE=clock)


def shift_clock(clock, seconds):
    """The clock file at seconds, replaced in one rename: the shim reads it
    at every call, never half written."""
    with open(clock + ".tmp", "w", encoding="ascii") as f:
        f.write("%d\n" % seconds)
    os.replace(clock + ".tmp", clock)


def closed_port():
    """A loopback port that nothing listens on: a connection to it is
    refused at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Station:
    """idplate-factory station in the background: its standard input a
    pipe of the test's, its output lines read as they come."""

    def __init__(self, args, port=None, address="127.0.0.1", stdin=subprocess.PIPE, env=None):
        self.port = port
        self.address = address
        self.proc = subprocess.Popen([ARGS.factory, "station", *args], stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.err = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.err.append),
                             daemon=True),
        ]
        for reader in self.readers:
            reader.start()
        if port is not None:
            self.wait_listening()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.decode("utf-8", "replace"))

    def wait_listening(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("the station ended: " + "".join(self.err))
            try:
                request(self.port, "GET", "/state", address=self.address)
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the station's page never answered")

    def send(self, target):
        """A target line on the station's standard input."""
        self.proc.stdin.write(target.encode() + b"\n")
        self.proc.stdin.flush()

    def outcome(self, timeout=30):
        """The station's next line, as JSON."""
        return json.loads(self.lines.get(timeout=timeout))

    def program(self, target):
        self.send(target)
        return self.outcome()

    def stop(self):
        """SIGTERM; the exit status and standard error."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        for reader in self.readers:
            reader.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, "".join(self.err)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def text(self):
        return self.body.decode("utf-8")


def request(port, method, path, headers=None, body=None, host=None, address="127.0.0.1",
            source=None):
    """One request to address:port, or from and to source (one of
    ELSEWHERE) when given; Host is the address and port unless given,
    every other header as given."""
    if source:
        address = source
    conn = http.client.HTTPConnection(address, port, timeout=20,
                                      source_address=(source, 0) if source else None)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        shown = "[%s]" % address if ":" in address else address
        conn.putheader("Host", host if host is not None else "%s:%d" % (shown, port))
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        reply = conn.getresponse()
        return Response(reply.status, dict(reply.getheaders()), reply.read())
    finally:
        conn.close()


def page_token(port):
    """The token the station writes into its page."""
    html = request(port, "GET", "/").text()
    marker = '<meta name="idplate-token" content="'
    start = html.index(marker) + len(marker)
    return html[start:html.index('"', start)]


def state(port):
    return json.loads(request(port, "GET", "/state").text())


def wait_for(condition, what, timeout=20):
    """Waits until condition() is true; fails with what."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("never happened: " + what)


# Addresses that stand for other machines of the floor (a documentation
# range), given to the namespace's loopback: a client bound to one reaches
# a station listening on every address (0.0.0.0) from an address that is
# not this machine's own.
ELSEWHERE = ["192.0.2.%d" % n for n in range(2, 20)]


def add_addresses_elsewhere():
    for address in ELSEWHERE:
        r = run(["ip", "address", "add", address + "/32", "dev", "lo"])
        if r.returncode != 0 and "File exists" not in r.stderr:
            raise AssertionError("ip address add %s: %s" % (address, r.stderr))


def connect(port, source=None, receive_buffer=None):
    """A TCP connection to the station's port, from source (one of
    ELSEWHERE, or this machine's 127.0.0.1)."""
    s = socket.socket()
    s.settimeout(20)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((source or "127.0.0.1", 0))
    s.connect((source or "127.0.0.1", port))
    return s


def closed(s):
    """Whether the station has closed s (it may still hold bytes to read),
    without waiting."""
    timeout = s.gettimeout()
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.settimeout(timeout)


def reset(s):
    """Whether the station reset s, which has not been read."""
    return s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == errno.ECONNRESET


def refused(port, source=None):
    """Whether a request from source is refused: its connection closed
    before an answer."""
    try:
        request(port, "GET", "/state", source=source)
    except (OSError, http.client.HTTPException):
        return True
    return False


class EventStream:
    """A page's event stream (GET /events), read as the test asks."""

    def __init__(self, port, source=None):
        self.socket = connect(port, source)
        self.socket.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise AssertionError("/events answered " + repr(self.data[:100]))
            self.data += chunk
        if not self.data.startswith(b"HTTP/1.1 200 "):
            raise AssertionError("/events answered " + repr(self.data[:100]))

    def wait_for(self, marker):
        """Reads until marker has come; fails if the stream ends first."""
        while marker not in self.data:
            chunk = self.socket.recv(1 << 20)
            if not chunk:
                raise AssertionError("the stream ended before %r" % marker)
            self.data += chunk
        # What came before the marker is read.
        self.data = self.data[self.data.index(marker) + len(marker):]

    def wait_ended(self, timeout=20):
        """Reads until the station has closed the stream (its keep-alive
        comments go on while it is open); fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        try:
            while (left := deadline - time.monotonic()) > 0:
                self.socket.settimeout(left)
                if not self.socket.recv(1 << 20):
                    return
        except ConnectionResetError:
            return
        except TimeoutError:
            pass
        raise AssertionError("the stream was not ended")

    def close(self):
        self.socket.close()


def resident_memory(pid):
    """The process's resident memory (VmRSS), in bytes."""
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for process %d" % pid)


class PrintListener:
    """A label printer's raw port on 127.0.0.1: each connection read to its
    end is one job, kept in the order the connections ended."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.spec = "tcp://127.0.0.1:%d" % self.port
        self._jobs = []
        self._lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(20)
                data = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            with self._lock:
                self._jobs.append(data)

    def labels(self):
        """The jobs that sent a label (a station asking whether the printer
        answers sends nothing)."""
        with self._lock:
            return [job for job in self._jobs if job]

    def close(self):
        self.socket.close()
