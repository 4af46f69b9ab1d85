#!/usr/bin/env python3
"""The station's page over plain HTTP, for what a browser would never send:
the Program and Reprint buttons' requests from another origin, without the
token, or under another Host (DNS rebinding); the read-only page; requests that are
slow, huge or malformed, while the station goes on programming; clients on
other addresses that hold every connection they may have, or more event
streams than the station keeps, while its operator's screen is served; /metrics
read by a real Prometheus parser (python3-prometheus-client, and promtool
where Debian's prometheus is installed), its counters against the ledger's;
a delivery to the MES that failed, on the page, /floor and /metrics without
its destination's secrets; and /floor on a PostgreSQL ledger shared by two
stations.

Each station listens on a loopback port in a network namespace of the
test's own. Required in CI (CI set) or with IDPLATE_WEB_REQUIRED=1, where a
missing parser or PostgreSQL fails the test; skipped elsewhere (status 77).
"""

import base64
import html
import html.parser
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import station_web as web  # noqa: E402

argv = web.setup(__doc__)
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    web.skip_or_fail("python3-prometheus-client is not installed")

PORT = 8080


class StationTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="idplate-web-")
        self.ledger = web.new_ledger(os.path.join(self.dir, "ledger.db"))
        self.template = web.duko_template(self.dir)
        self.stations = []

    def tearDown(self):
        # Every station is stopped before any is judged, so that a failed
        # check leaves none running.
        ended = [station.stop() for station in self.stations]
        shutil.rmtree(self.dir, ignore_errors=True)
        for status, err in ended:
            self.assertEqual(err, "")
            self.assertIn(status, (0, 1))

    def start(self, *extra, ledger=None, name="line-1", listen="127.0.0.1", port=PORT,
              stdin=subprocess.PIPE, env=None):
        station = web.Station(
            ["-ledger", ledger or self.ledger, "-template", self.template, "-station", name,
             "-date", "01.02.2024", "-http", "%s:%d" % (listen, port), *extra], port=port,
            address="::1" if listen == "[::1]" else "127.0.0.1", stdin=stdin, env=env)
        self.stations.append(station)
        return station

    def target(self, name):
        path = os.path.join(self.dir, name)
        open(path, "wb").close()
        return path


class ProgramButtonTest(StationTest):
    def test_only_the_page_itself_can_press_program(self):
        station = self.start("-target", self.target("fixture.bin"))
        token = web.page_token(PORT)
        page = "http://127.0.0.1:%d" % PORT
        wrong = "0" * len(token) if token != "0" * len(token) else "1" * len(token)
        # (what, method, headers, Host (None: the station's), body, status)
        refused = [
            ("no token", "POST", {"Origin": page}, None, None, 403),
            ("another token", "POST", {"Origin": page, "X-Idplate-Token": wrong}, None, None,
             403),
            ("another site", "POST", {"Origin": "http://evil.example", "X-Idplate-Token": token},
             None, None, 403),
            ("a sandboxed frame", "POST", {"Origin": "null", "X-Idplate-Token": token}, None,
             None, 403),
            ("another port", "POST", {"Origin": "http://127.0.0.1:8081",
                                      "X-Idplate-Token": token}, None, None, 403),
            ("another scheme", "POST", {"Origin": "https://127.0.0.1:%d" % PORT,
                                        "X-Idplate-Token": token}, None, None, 403),
            ("a rebound name", "POST", {"Origin": "http://evil.example:%d" % PORT,
                                        "X-Idplate-Token": token},
             "evil.example:%d" % PORT, None, 421),
            ("a body", "POST", {"X-Idplate-Token": token}, None, b"x" * 2048, 413),
            ("GET", "GET", {"X-Idplate-Token": token}, None, None, 405),
        ]
        for what, method, headers, host, body, status in refused:
            with self.subTest(what):
                r = web.request(PORT, method, "/program", headers, body, host)
                self.assertEqual(r.status, status, r.body)
        self.assertEqual(web.ledger_boards(self.ledger), [])
        self.assertTrue(station.lines.empty())

        # The page's own request, under either of its names.
        r = web.request(PORT, "POST", "/program",
                        {"Origin": "http://localhost:%d" % PORT, "X-Idplate-Token": token},
                        host="localhost:%d" % PORT)
        self.assertEqual((r.status, r.text()), (202, '{"accepted":true}'))
        self.assertEqual(station.outcome()["serial"], "SN-0001")
        board, = web.ledger_boards(self.ledger)
        self.assertEqual(board["state"], "programmed")

    def test_without_target_there_is_no_button(self):
        self.start()
        token = web.page_token(PORT)
        r = web.request(PORT, "POST", "/program", {"X-Idplate-Token": token})
        self.assertEqual(r.status, 404)
        self.assertEqual(web.state(PORT)["button"], "")

    def test_read_only_serves_everything_but_the_button(self):
        self.start("-http-read-only", listen="0.0.0.0")
        token = web.page_token(PORT)
        r = web.request(PORT, "POST", "/program", {"X-Idplate-Token": token})
        self.assertEqual((r.status, r.text()), (403, "this station's page is read-only\n"))
        self.assertEqual(web.state(PORT)["button"], "")
        for path in ("/", "/floor", "/metrics", "/station.js", "/station.css"):
            with self.subTest(path):
                self.assertEqual(web.request(PORT, "GET", path).status, 200)
        self.assertEqual(web.ledger_boards(self.ledger), [])


class ReprintButtonTest(StationTest):
    def setUp(self):
        super().setUp()
        self.printer = web.PrintListener()

    def tearDown(self):
        super().tearDown()
        self.printer.close()

    def label_prints(self):
        board, = web.ledger_boards(self.ledger)
        return [(event["station"], event["detail"]) for event in board["history"]
                if event["event"] == "label-printed"]

    def test_only_the_page_itself_can_reprint_the_board_in_hands_label(self):
        station = self.start("-label-printer", self.printer.spec)
        token = web.page_token(PORT)
        self.assertEqual(web.state(PORT)["reprint"], True)
        # No board in hand yet: nothing to print.
        r = web.request(PORT, "POST", "/reprint", {"X-Idplate-Token": token})
        self.assertEqual(r.status, 409, r.body)
        line = station.program(self.target("a.bin"))
        self.assertEqual(line["print"], "printed")
        self.assertEqual(web.state(PORT)["board"]["print"], "printed")
        web.wait_for(lambda: len(self.printer.labels()) == 1, "the board's label printed")
        page = "http://127.0.0.1:%d" % PORT
        wrong = "0" * len(token) if token != "0" * len(token) else "1" * len(token)
        refused = [
            ("no token", "POST", {"Origin": page}, None, 403),
            ("another token", "POST", {"Origin": page, "X-Idplate-Token": wrong}, None, 403),
            ("another site", "POST", {"Origin": "http://evil.example", "X-Idplate-Token": token},
             None, 403),
            ("a rebound name", "POST", {"Origin": "http://evil.example:%d" % PORT,
                                        "X-Idplate-Token": token},
             "evil.example:%d" % PORT, 421),
            ("GET", "GET", {"X-Idplate-Token": token}, None, 405),
        ]
        for what, method, headers, host, status in refused:
            with self.subTest(what):
                r = web.request(PORT, method, "/reprint", headers, None, host)
                self.assertEqual(r.status, status, r.body)
        self.assertEqual(len(self.printer.labels()), 1)
        self.assertEqual(self.label_prints(), [("line-1", self.printer.spec)])

        # The page's own request: the label once more, as it was printed,
        # and the print recorded.
        r = web.request(PORT, "POST", "/reprint",
                        {"Origin": "http://localhost:%d" % PORT, "X-Idplate-Token": token},
                        host="localhost:%d" % PORT)
        self.assertEqual((r.status, r.text()), (202, '{"accepted":true}'))
        web.wait_for(lambda: web.state(PORT)["board"].get("reprint") == "printed",
                     "the reprint's result on the page")
        first, again = self.printer.labels()
        self.assertEqual(first, again)
        self.assertIn(b"SN-0001", again)
        self.assertEqual(self.label_prints(),
                         [("line-1", self.printer.spec), ("line-1", self.printer.spec)])

    def test_read_only_and_printerless_pages_have_no_reprint(self):
        self.start("-http-read-only", "-label-printer", self.printer.spec, listen="0.0.0.0")
        token = web.page_token(PORT)
        r = web.request(PORT, "POST", "/reprint", {"X-Idplate-Token": token})
        self.assertEqual((r.status, r.text()), (403, "this station's page is read-only\n"))
        self.assertNotIn("reprint", web.state(PORT))
        status, err = self.stations.pop().stop()
        self.assertEqual((status, err), (0, ""))

        self.start()
        token = web.page_token(PORT)
        r = web.request(PORT, "POST", "/reprint", {"X-Idplate-Token": token})
        self.assertEqual(r.status, 404, r.body)
        self.assertNotIn("reprint", web.state(PORT))
        self.assertEqual(self.printer.labels(), [])


class PageTextTest(StationTest):
    def test_the_stations_name_is_text_in_the_page(self):
        # The page's script writes the name again with textContent, and
        # its content policy blocks inline script: only the HTML as served
        # shows whether the name was escaped into it.
        name = '<script>alert("x")</script> & co'
        self.start(name=name)
        html = web.request(PORT, "GET", "/").text()
        shown = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"
        self.assertIn("<title>%s: idplate station</title>" % shown, html)
        self.assertIn('<h1 id="station-name">%s</h1>' % shown, html)
        self.assertNotIn('alert("x")', html)
        self.assertRegex(html, r'<meta name="idplate-token" content="[0-9a-f]{32}">')

    def test_the_boards_work_order_and_fields_are_json_text(self):
        # The fixture's fields in the order its line gave them, not sorted,
        # and a value with markup that must reach the script as text.
        markup = '<b>&"'
        self.start("-work-order", "WO-" + markup)
        line = json.dumps({"target": self.target("a.bin"),
                           "fields": {"slot": "3", "pcb": markup}})
        self.assertEqual(self.stations[0].program(line)["outcome"], "programmed")
        body = web.request(PORT, "GET", "/state").text()
        self.assertNotIn("<b>", body)
        self.assertNotIn("&lt;", body)
        board = json.loads(body)["board"]
        self.assertEqual(board["workOrder"], "WO-" + markup)
        self.assertEqual(list(board["fields"].items()), [("slot", "3"), ("pcb", markup)])
        # A plain line: the work order still, and no fields at all.
        self.assertEqual(self.stations[0].program(self.target("b.bin"))["outcome"], "programmed")
        board = web.state(PORT)["board"]
        self.assertEqual(board["workOrder"], "WO-" + markup)
        self.assertNotIn("fields", board)


class WithoutInputTest(StationTest):
    def test_the_page_alone_serves_until_it_is_stopped(self):
        # No -target and an empty input: a screen, or a page for a
        # scraper, which has nothing to program. The input has ended before
        # the page answers, and the page goes on serving.
        station = self.start(stdin=subprocess.DEVNULL)
        for path in ("/", "/metrics"):
            with self.subTest(path):
                self.assertEqual(web.request(PORT, "GET", path).status, 200)
        self.assertIsNone(station.proc.poll())
        self.stations.remove(station)
        # Stopped, with every board (none) programmed.
        self.assertEqual(station.stop(), (0, ""))


class HostTest(StationTest):
    def test_the_hosts_the_page_is_served_under(self):
        # (listen, extra flags, connect to, [(Host, status)])
        cases = [
            ("127.0.0.1", [], "127.0.0.1", [
                ("127.0.0.1:%d", 200), ("localhost:%d", 200), ("LocalHost:%d", 200),
                ("localhost", 421), ("localhost.:%d", 421), ("127.0.0.1:1%d", 421),
                ("127.0.0.2:%d", 421), ("evil.example:%d", 421), ("", 421),
                ("[::1]:%d", 421)]),
            ("0.0.0.0", ["-http-host", "Station-1.factory"], "127.0.0.1", [
                ("station-1.factory:%d", 200), ("10.1.2.3:%d", 200), ("127.0.0.1:%d", 200),
                ("localhost:%d", 200), ("station-1.factory", 421),
                ("station-2.factory:%d", 421), ("10.1.2.3.evil.example:%d", 421),
                ("evil.example:%d", 421)]),
            ("[::1]", [], "::1", [
                ("[::1]:%d", 200), ("localhost:%d", 200), ("::1:%d", 421),
                ("127.0.0.1:%d", 421)]),
        ]
        for listen, extra, address, hosts in cases:
            station = self.start(*extra, listen=listen)
            for host, status in hosts:
                host = host % PORT if "%d" in host else host
                with self.subTest(listen=listen, host=host):
                    r = web.request(PORT, "GET", "/state", host=host, address=address)
                    self.assertEqual(r.status, status, r.body)
            self.stations.remove(station)
            self.assertEqual(station.stop(), (0, ""))


class BadRequestTest(StationTest):
    def raw(self, data, timeout=30):
        """What the station answers to bytes sent as they are, up to its
        closing the connection."""
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.sendall(data)
            received = b""
            try:
                while chunk := s.recv(65536):
                    received += chunk
            except ConnectionResetError:
                pass
            return received

    def test_slow_huge_and_malformed_requests(self):
        ledger = web.new_ledger(os.path.join(self.dir, "large.db"), pool="02:1a:2b:00:00:00/24")
        station = self.start(ledger=ledger)
        host = b"Host: 127.0.0.1:%d\r\n" % PORT
        # (what, bytes, how the answer starts: b"" for a closed connection)
        cases = [
            ("not HTTP", b"GARBAGE\r\n\r\n", b""),
            ("no Host", b"GET /state HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
            ("headers past the limit", b"GET / HTTP/1.1\r\n" + host + b"X-Big: " +
             b"a" * 40000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
            ("a body announced too large", b"POST /program HTTP/1.1\r\n" + host +
             b"Content-Length: 100000000\r\n\r\n", b"HTTP/1.1 413 "),
            ("a chunked body too large", b"POST /program HTTP/1.1\r\n" + host +
             b"Transfer-Encoding: chunked\r\n\r\n800\r\n" + b"x" * 2048 + b"\r\n0\r\n\r\n",
             b""),
            ("an unknown method", b"BREW / HTTP/1.1\r\n" + host + b"\r\n", b"HTTP/1.1 405 "),
            # Two of a header the checks read: which one they would see is
            # a guess, and a proxy's may be the other.
            ("two Hosts", b"GET /state HTTP/1.1\r\n" + host + b"host: evil.example:%d\r\n\r\n"
             % PORT, b"HTTP/1.1 400 "),
            ("two Origins", b"POST /program HTTP/1.1\r\n" + host + b"Origin: http://127.0.0.1:%d"
             b"\r\nOrigin: http://evil.example\r\n\r\n" % PORT, b"HTTP/1.1 400 "),
            ("an unknown page", b"GET /../../etc/passwd HTTP/1.1\r\n" + host + b"\r\n",
             b"HTTP/1.1 404 "),
        ]
        for what, data, starts in cases:
            with self.subTest(what):
                answer = self.raw(data)
                if starts:
                    self.assertTrue(answer.startswith(starts), answer[:100])
                else:
                    self.assertEqual(answer, b"")

        # Clients that stall: requests that never end, and a page that
        # never reads its events. The station goes on programming, and the
        # page answers others.
        stalled = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(6)]
        for s in stalled:
            s.sendall(b"GET /state HTTP/1.1\r\n" + host)
        reader = socket.create_connection(("127.0.0.1", PORT))
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader.sendall(b"GET /events HTTP/1.1\r\n" + host + b"\r\n")
        for n in range(1, 41):
            self.assertEqual(station.program(self.target("b%d.bin" % n))["serial"],
                             "SN-%04d" % n)
        self.assertEqual(web.state(PORT)["counts"]["programmed"], 40)
        # A stalled request is dropped once its time (3 s) is up.
        stalled[0].settimeout(30)
        self.assertEqual(stalled[0].recv(100), b"")
        for s in stalled + [reader]:
            s.close()

    def test_one_address_cannot_take_every_connection(self):
        self.start()
        held = []
        try:
            for _ in range(8):
                held.append(socket.create_connection(("127.0.0.1", PORT)))
            # Each is accepted; the next one from the same address is
            # closed at once.
            web.wait_for(self.refused, "a 9th connection refused")
        finally:
            for s in held:
                s.close()
        web.wait_for(lambda: not self.refused(), "the page answering again")

    @staticmethod
    def refused():
        try:
            web.request(PORT, "GET", "/state")
        except (OSError, http.client.HTTPException):
            return True
        return False


class CrowdTest(StationTest):
    """Clients elsewhere that take what they can of the page: its
    connections, by sending their requests a byte a second, and its event
    streams. The operator's screen, on this machine, is served all along."""

    @classmethod
    def setUpClass(cls):
        web.add_addresses_elsewhere()

    def test_slow_clients_elsewhere_leave_the_operator_served(self):
        station = self.start("-target", self.target("fixture.bin"), listen="0.0.0.0")
        token = web.page_token(PORT)
        # 8 connections (the most one address may have) from each of 16
        # addresses: every connection the others may have together.
        start = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % PORT
        slow = [web.connect(PORT, address) for address in web.ELSEWHERE[:16] for _ in range(8)]
        for s in slow:
            self.addCleanup(s.close)
            s.sendall(start)
        seventeenth = web.ELSEWHERE[16]
        web.wait_for(lambda: web.refused(PORT, seventeenth),
                     "a connection from a 17th address refused")
        self.assertEqual(sum(web.closed(s) for s in slow), 0, "one of the 128 closed")

        # The operator's page, the Program button and /metrics.
        self.assertEqual(web.request(PORT, "GET", "/").status, 200)
        r = web.request(PORT, "POST", "/program", {"X-Idplate-Token": token})
        self.assertEqual(r.status, 202, r.body)
        self.assertEqual(station.outcome()["outcome"], "programmed")
        self.assertEqual(web.request(PORT, "GET", "/metrics").status, 200)

        # A byte a second keeps a connection from its idle timeout, not
        # from the time limit of its request: each is dropped.
        for _ in range(30):
            if all(web.closed(s) for s in slow):
                break
            time.sleep(1)
            for s in slow:
                try:
                    s.send(b"a")
                except OSError:
                    pass
        self.assertEqual(sum(not web.closed(s) for s in slow), 0, "connections still held")
        self.assertEqual(web.request(PORT, "GET", "/state", source=seventeenth).status, 200)

    def test_streams_past_the_cap_end_the_oldest(self):
        station = self.start(listen="0.0.0.0")

        def page(source=None):
            stream = web.EventStream(PORT, source)
            self.addCleanup(stream.close)
            stream.wait_for(b"event: state\n")
            return stream

        # The operator's screen first, then pages elsewhere up to the cap
        # of 32 streams: 8, 8, 8 and 7 from 4 addresses.
        operator = page()
        addresses = [address for address in web.ELSEWHERE[:4] for _ in range(8)][:31]
        streams = [page(address) for address in addresses]
        # One more page: it gets its stream, and the oldest elsewhere ends,
        # not the operator's.
        newest = page(web.ELSEWHERE[4])
        streams[0].wait_ended()
        # A page closed frees its stream at once: the next new one ends
        # none of those still open.
        streams[5].close()
        another = page(web.ELSEWHERE[4])
        # Another screen on this machine gets its stream too.
        screen = page()
        streams[1].wait_ended()
        # Every page still open gets the next board; every page answers.
        self.assertEqual(station.program(self.target("b1.bin"))["serial"], "SN-0001")
        for stream in [operator] + streams[2:5] + streams[6:] + [newest, another, screen]:
            stream.wait_for(b'"serial":"SN-0001"')
        for source in (web.ELSEWHERE[5], None):
            with self.subTest(source=source):
                self.assertEqual(web.request(PORT, "GET", "/", source=source).status, 200)

    def test_a_stream_that_stops_reading_is_dropped(self):
        # The sanitizers' build keeps what is freed in a quarantine, which
        # this test would count as held: none for this station.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        station = self.start(env=dict(os.environ, ASAN_OPTIONS=asan))
        # A page whose client has stopped reading, with a receive buffer
        # of a few kilobytes, and one that reads every event.
        stalled = web.connect(PORT, receive_buffer=4096)
        self.addCleanup(stalled.close)
        stalled.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT)
        reader = web.EventStream(PORT)
        self.addCleanup(reader.close)
        reader.wait_for(b"event: state\n")
        before = web.resident_memory(station.proc.pid)
        # Boards with a large state: refused targets whose paths of 4000
        # '<' the page's JSON writes as 24 KB each, in the target and the
        # message, for the board and each of the last 20: about 1 MB an
        # event once there are 20. Each board's event goes out before the
        # next board: 60 events, some 50 MB.
        path = "/" + "<" * 4000
        dropped = None
        for n in range(1, 61):
            self.assertEqual(station.program(path)["outcome"], "refused")
            reader.wait_for(b'"refused":%d,' % n)
            if dropped is None and web.reset(stalled):
                dropped = n
        grown = web.resident_memory(station.proc.pid) - before
        self.assertIsNotNone(dropped, "a page that stopped reading is still served")
        # Past the 16 events a stream may have waiting, and not before.
        self.assertGreater(dropped, 16)
        # The station keeps none of what it could not send.
        self.assertLess(grown, 32 << 20)


class MetricsTest(StationTest):
    def scrape(self):
        r = web.request(PORT, "GET", "/metrics")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return r.text()

    def test_metrics_parse_and_match_the_ledger(self):
        started = time.time()
        full, env = web.failing_chip(self, self.dir)
        station = self.start(env=env)
        for n in (1, 2, 3):
            self.assertEqual(station.program(self.target("b%d.bin" % n))["outcome"],
                             "programmed")
        self.assertEqual(station.program(full)["outcome"], "failed")
        self.assertEqual(station.program("")["outcome"], "refused")

        pools = web.ledger_pools(self.ledger)
        # The page reads the ledger on a connection of its own, just after
        # each board.
        free = 'idplate_ledger_free_mac_addresses{pool="02:1a:2b:00:00:00-02:1a:2b:00:00:0f"} 8\n'
        text = web.wait_for(lambda: (lambda t: t if free in t else None)(self.scrape()),
                            "the free addresses after the last board in /metrics")
        families = {family.name: family for family in text_string_to_metric_families(text)}
        samples = {}
        for family in families.values():
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value

        # The station's counters against the ledger's events of this station.
        events = [event["event"] for board in web.ledger_boards(self.ledger)
                  for event in board["history"] if event["station"] == "line-1"]
        for outcome, count in (("programmed", events.count("programmed")),
                               ("failed", events.count("failed")), ("refused", 1)):
            with self.subTest(outcome):
                self.assertEqual(
                    samples[("idplate_station_boards_total", (("outcome", outcome),))], count)
        self.assertEqual(families["idplate_station_boards"].type, "counter")

        # Free addresses and serial numbers as the pools command has them.
        self.assertIn("pool 02:1a:2b:00:00:00-02:1a:2b:00:00:0f size 16 used 8 free 8\n", pools)
        self.assertIn("serial SN-#### next SN-0005 free 9995\n", pools)
        self.assertEqual(samples[("idplate_ledger_free_mac_addresses",
                                  (("pool", "02:1a:2b:00:00:00-02:1a:2b:00:00:0f"),))], 8)
        self.assertEqual(samples[("idplate_ledger_free_serial_numbers", ())], 9995)

        # The ledger's part of the four boards that reached it.
        histogram = families["idplate_station_ledger_seconds"]
        self.assertEqual(histogram.type, "histogram")
        self.assertEqual(samples[("idplate_station_ledger_seconds_count", ())], 4)
        buckets = [(float(s.labels["le"]), s.value) for s in histogram.samples
                   if s.name.endswith("_bucket")]
        self.assertEqual(buckets, sorted(buckets))
        self.assertEqual(buckets[-1], (float("inf"), 4))
        self.assertGreater(samples[("idplate_station_ledger_seconds_sum", ())], 0)

        last = samples[("idplate_station_last_board_timestamp_seconds", ())]
        self.assertGreaterEqual(last, started)
        self.assertLessEqual(last, time.time())

        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=text,
                                   capture_output=True, text=True)
            self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))


class OutboxTest(StationTest):
    def test_a_failed_delivery_shows_without_the_destinations_secrets(self):
        # The page's clock runs two minutes ahead once the delivery has
        # failed: the event has waited longer than a minute by then.
        clock, env = web.shifted_clock(self, self.dir)
        station = self.start(env=env)
        self.assertEqual(station.program(self.target("b1.bin"))["outcome"], "programmed")

        # What the destination holds that must be shown nowhere: the URL's
        # password and query, the token and the signing secret.
        password, query, token = "PASSW0RD-4711", "QUERY-0815", "TOKEN-1234"
        secret = base64.b64encode(b"SIGNING-SECRET-5678").decode()
        token_file = os.path.join(self.dir, "token")
        with open(token_file, "w", encoding="ascii") as f:
            f.write(token + "\n")
        secret_file = os.path.join(self.dir, "secret")
        with open(secret_file, "w", encoding="ascii") as f:
            f.write("whsec_" + secret + "\n")
        port = web.closed_port()
        url = "http://mes-user:%s@127.0.0.1:%d/events?api_key=%s" % (password, port, query)
        r = web.factory("deliver", "-ledger", self.ledger, "-notify", url, "-notify-token-file",
                        token_file, "-notify-secret-file", secret_file)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", "idplate-factory: left in the outbox: 1 pending, 0 rejected\n"))

        web.shift_clock(clock, 120)
        # The page reads the ledger just after the next board.
        self.assertEqual(station.program(self.target("b2.bin"))["outcome"], "programmed")

        def shown():
            mes = web.state(PORT)["ledgerState"].get("mes")
            return mes if mes and mes["lastError"] else None

        mes = web.wait_for(shown, "the last error on the page")
        self.assertEqual(mes["waiting"], "MES: 2 waiting, oldest 2 min")
        self.assertRegex(mes["lastError"], r"^Last error at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: "
                         r"failed to connect to 127\.0\.0\.1 port %d " % port)
        floor = web.request(PORT, "GET", "/floor").text()
        self.assertIn('<p id="mes">MES: 2 waiting, oldest 2 min</p>', floor)
        self.assertIn('<p id="mes-error" class="mes-error">%s</p>'
                      % html.escape(mes["lastError"]).replace("&#x27;", "&#39;"), floor)
        for path in ("/", "/state", "/floor", "/metrics", "/station.js"):
            body = web.request(PORT, "GET", path).text()
            for hidden in (password, query, token, secret):
                with self.subTest(path=path, hidden=hidden):
                    self.assertNotIn(hidden, body)

        # The ledger's figures, as Prometheus reads them.
        families = {family.name: family
                    for family in text_string_to_metric_families(
                        web.request(PORT, "GET", "/metrics").text())}
        figures = {}
        for name, kind in (("idplate_ledger_outbox_pending_events", "gauge"),
                           ("idplate_ledger_outbox_oldest_pending_age_seconds", "gauge"),
                           ("idplate_ledger_outbox_delivered_events", "counter"),
                           ("idplate_ledger_outbox_rejected_events", "gauge"),
                           ("idplate_ledger_outbox_failed_tries", "counter")):
            self.assertEqual(families[name].type, kind, name)
            sample, = families[name].samples
            figures[sample.name] = sample.value
        age = figures.pop("idplate_ledger_outbox_oldest_pending_age_seconds")
        self.assertGreaterEqual(age, 120)
        self.assertLess(age, 180)
        self.assertEqual(figures, {"idplate_ledger_outbox_pending_events": 2,
                                   "idplate_ledger_outbox_delivered_events_total": 0,
                                   "idplate_ledger_outbox_rejected_events": 0,
                                   "idplate_ledger_outbox_failed_tries_total": 1})


class FloorTable(html.parser.HTMLParser):
    """The rows of the floor's tables, by the table's id."""

    def __init__(self, page):
        super().__init__()
        self.tables = {}
        self.table = None
        self.row = None
        self.cell = None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.table = self.tables.setdefault(dict(attrs).get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.row = []
        elif tag == "td" and self.row is not None:
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.row.append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            if self.row:
                self.table.append(self.row)
            self.row = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


class FloorTest(StationTest):
    def test_floor_on_postgresql_shows_every_station(self):
        uri, reason = web.postgres_database("web_floor")
        if uri is None:
            if web.required():
                self.fail(reason)
            self.skipTest(reason)
        web.new_ledger(uri, serial="SN-####")
        full, env = web.failing_chip(self, self.dir)
        first = self.start(ledger=uri, name="line<1>", env=env)
        second = self.start(ledger=uri, name="line 2 & co", port=PORT + 1)
        for n in (1, 2):
            self.assertEqual(first.program(self.target("a%d.bin" % n))["outcome"], "programmed")
        self.assertEqual(first.program(full)["outcome"], "failed")
        self.assertEqual(second.program(self.target("b1.bin"))["outcome"], "programmed")

        # The first station's floor shows what the second did within its
        # next reading of the ledger; the stations by name.
        expected = [["line 2 & co", "1", "0", "1", "0"], ["line<1>", "2", "1", "2", "1"]]

        def floor():
            r = web.request(PORT, "GET", "/floor")
            self.assertEqual(r.status, 200)
            tables = FloorTable(r.text()).tables
            rows = [row[:5] for row in tables.get("stations", [])]
            return tables if rows == expected else None

        tables = web.wait_for(floor, "both stations on the floor", timeout=30)
        today = time.strftime("%Y-%m-%d ")
        for row in tables["stations"]:
            self.assertTrue(row[5].startswith(today), row)
        self.assertEqual(tables["serial"], [["SN-####", "SN-0005", "9995"]])
        self.assertEqual(tables["pools"],
                         [["02:1a:2b:00:00:00-02:1a:2b:00:00:0f", "16", "8", "8"]])


if __name__ == "__main__":
    unittest.main(argv=argv)
