#!/usr/bin/env python3
"""The station's page as an operator uses it: Debian's Chromium, headless,
driven by Selenium (chromium-driver), on the station's loopback port in a
network namespace of the test's own. It presses Program (and Reprint, to a
print listener of its own) and reads what the screen says (what waits for
the MES among it), and compares that with what the ledger holds and what
the chip reads back; it takes the screenshots of docs/ (station-pass.png,
station-fail.png, both at 800x480, and station-floor.png), and of what waits
for the MES (station-mes.png), into --out.

Required in CI (CI set) or with IDPLATE_WEB_REQUIRED=1; skipped elsewhere
(status 77) when chromium, chromedriver or python3-selenium is missing.
"""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import station_web as web  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PORT = 8080

argv = web.setup(__doc__)
for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
    if not os.access(program, os.X_OK):
        web.skip_or_fail("%s (Debian package %s) is not installed" % (program, package))
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    web.skip_or_fail("python3-selenium is not installed")


def start_browser(profile):
    options = Options()
    options.binary_location = CHROMIUM
    # The machine has no network: nothing may reach for one.
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile, "--window-size=1280,800"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix="idplate-chromium-")
        cls.browser = start_browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="idplate-web-")
        # A ledger as a line has it: more serial numbers and addresses
        # than the warning's default of 1000.
        self.ledger = web.new_ledger(os.path.join(self.dir, "ledger.db"), serial="SN-######",
                                     pool="02:1a:2b:00:00:00/24")
        self.template = web.duko_template(self.dir)
        self.station = None
        self.viewport(1280, 800)

    def tearDown(self):
        if self.station:
            status, err = self.station.stop()
            self.assertEqual(err, "")
            self.assertIn(status, (0, 1))
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *extra, template=None, name="line-1", env=None):
        self.station = web.Station(
            ["-ledger", self.ledger, "-template", template or self.template, "-station", name,
             "-date", "01.02.2024", "-http", "127.0.0.1:%d" % PORT, *extra], port=PORT, env=env)
        self.browser.get("http://127.0.0.1:%d/" % PORT)
        self.wait_text("verdict", "WAITING FOR A BOARD")

    def viewport(self, width, height):
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def texts(self, selector):
        """The text of every element the selector finds, read in one step
        of the page's own: the page's script may draw its lists again
        between two calls of the driver. A row's cells are separated by
        one blank, as the driver's own text has them."""
        return [" ".join(text.split()) for text in self.browser.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]), e => e.innerText);",
            selector)]

    def wait_text(self, element_id, expected, timeout=20):
        WebDriverWait(self.browser, timeout).until(
            lambda _: self.text(element_id) == expected,
            "#%s never read %r (it reads %r)" % (element_id, expected, self.text(element_id)))

    def program_board(self, name, serial):
        """A board into a new image file NAME, shown on the page as SERIAL."""
        target = os.path.join(self.dir, name)
        open(target, "wb").close()
        self.station.send(target)
        self.wait_text("serial", serial)

    def press_program(self):
        button = self.browser.find_element(By.ID, "program")
        WebDriverWait(self.browser, 20).until(lambda _: button.is_enabled())
        button.click()

    def screenshot(self, name):
        path = os.path.join(web.ARGS.out, name)
        self.assertTrue(self.browser.save_screenshot(path), path)

    def assert_fits(self, width, height, ids):
        """The elements are on the screen without scrolling, and nothing
        runs past its right edge."""
        for element_id in ids:
            box = self.browser.execute_script(
                "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                "return [r.left, r.top, r.right, r.bottom];", element_id)
            self.assertGreaterEqual(box[0], 0, element_id)
            self.assertGreaterEqual(box[1], 0, element_id)
            self.assertLessEqual(box[2], width, element_id)
            self.assertLessEqual(box[3], height, element_id)
        self.assertLessEqual(
            self.browser.execute_script("return document.documentElement.scrollWidth"), width)

    def test_program_shows_pass_with_what_the_ledger_holds_and_the_chip_reads_back(self):
        target = os.path.join(self.dir, "fixture.bin")
        open(target, "wb").close()
        self.start("-target", target)
        self.press_program()
        self.wait_text("verdict", "PASS")

        board, = web.ledger_boards(self.ledger)
        chip = web.chip_report(target)
        self.assertEqual(board["state"], "programmed")
        self.assertEqual(self.text("serial"), board["serial"])
        self.assertEqual(self.text("serial"), chip["common"]["serialNumber"])
        self.assertEqual(self.text("macs").split("\n"), board["macs"])
        self.assertEqual(board["macs"], [chip["common"]["mac0"], chip["deviceSpecific"]["mac1"]])
        self.assertEqual(self.text("variant"), "DU-KO")
        self.assertEqual(self.text("product"), "KYX DU-KO rev B")
        self.assertEqual(self.text("date"), "01.02.2024")
        self.assertEqual(self.text("target"), target)
        self.assertEqual(self.text("advice"), "Take the board out and put the next one in.")
        self.assertEqual(self.text("reason"), "")
        # The label as the label code draws it: 720 x 360 pixels.
        WebDriverWait(self.browser, 20).until(lambda _: self.browser.execute_script(
            "const i = document.getElementById('label');"
            "return i.complete && i.naturalWidth === 720 && i.naturalHeight === 360;"))
        # The board is in the station's list and counts.
        self.assertEqual(self.text("programmed"), "1")
        self.assertEqual(self.text("programmed-hour"), "1")
        rows = self.texts("#recent tbody tr")
        self.assertEqual(len(rows), 1)
        self.assertIn("PASS " + board["serial"], rows[0])
        self.assertEqual(self.station.outcome()["serial"], board["serial"])

        self.screenshot("station-pass.png")
        self.viewport(800, 480)
        self.assert_fits(800, 480, ["verdict", "serial", "macs", "program"])
        self.screenshot("station-pass-800x480.png")

        # One board per press: the second press is the next board.
        self.viewport(1280, 800)
        open(target, "wb").close()
        self.press_program()
        self.wait_text("serial", "SN-000002")
        self.assertEqual(self.text("verdict"), "PASS")
        self.assertEqual(len(web.ledger_boards(self.ledger)), 2)

    def test_a_target_that_fails_the_write_shows_fail_with_its_reason(self):
        full, env = web.failing_chip(self, self.dir)
        self.start("-target", full, env=env)
        self.press_program()
        self.wait_text("verdict", "FAIL")
        board, = web.ledger_boards(self.ledger)
        self.assertEqual(board["state"], "failed")
        self.assertEqual(self.text("serial"), board["serial"])
        self.assertEqual(self.text("reason"), "board SN-000001 failed: write " + full + ": no "
                         "space left on device")
        self.assertEqual(self.text("advice"),
                         "The chip did not take the board's identity. Check that the board sits "
                         "in the fixture, then press Program again: it gets a new serial "
                         "number, and SN-000001 stays recorded as failed.")
        self.assertFalse(self.browser.find_element(By.ID, "label-box").is_displayed())
        self.assertEqual(self.text("failed"), "1")
        self.assertEqual(self.station.outcome()["outcome"], "failed")

        self.screenshot("station-fail.png")
        self.viewport(800, 480)
        self.assert_fits(800, 480, ["verdict", "serial", "reason"])
        self.screenshot("station-fail-800x480.png")

    def test_texts_that_hold_markup_show_as_text(self):
        # The template's manufacturer text, the serial pattern, the
        # station's name and a target's path, each holding markup that
        # would run or show as something else if it were pasted as HTML.
        manufacturer = 'KYX DU-KO <img src=x onerror="alert(1)">&amp;'
        template = web.duko_template(self.dir, manufacturer)
        os.remove(self.ledger)
        # No '/' in it: a serial number is part of its label's file name.
        web.new_ledger(self.ledger, serial="<b>'&\"<i>-####")
        name = "<script>document.title=2</script>{{station}}"
        # The work order and a fixture's fields, from the command line and
        # the station's input.
        order = "WO <i>7</i>"
        self.start("-work-order", order, template=template, name=name)
        target = os.path.join(self.dir, "<img src=y onerror=\"document.title=3\"> & 'x'.bin")
        open(target, "wb").close()
        pcb = '<b onmouseover="document.title=4">PCB</b> &amp;'
        self.station.send(json.dumps({"target": target, "fields": {"slot": "3", "pcb": pcb}}))
        self.wait_text("verdict", "PASS")
        self.assertEqual(self.text("work-order"), order)
        self.assertEqual(self.texts("#fields span"), ["slot: 3", "pcb: " + pcb])
        self.assertEqual(self.text("product"), manufacturer)
        self.assertEqual(self.text("serial"), "<b>'&\"<i>-0001")
        self.assertEqual(self.text("target"), target)
        self.assertEqual(self.text("station-name"), name)
        self.assertEqual(self.browser.title, name + ": idplate station")
        self.assertIn("<b>'&\"<i>-####", self.text("serials"))
        # No element came from the texts, and no script of theirs ran.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#hand img:not(#label)"), [])
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "b, i, body script"), [])
        # With them, the board in hand still fits the 7-inch screen.
        self.viewport(800, 480)
        self.assert_fits(800, 480, ["verdict", "serial", "fields"])

    def test_a_board_from_standard_input_appears_without_a_reload(self):
        self.start()
        # The page has no button without -target.
        self.assertFalse(self.browser.find_element(By.ID, "button-row").is_displayed())
        self.browser.execute_script("window.sameDocument = true;")
        target = os.path.join(self.dir, "line.bin")
        open(target, "wb").close()
        self.station.send(target)
        self.wait_text("verdict", "PASS")
        self.assertEqual(self.text("serial"), "SN-000001")
        self.assertEqual(self.text("target"), target)
        self.assertTrue(self.browser.execute_script("return window.sameDocument === true;"))
        # A line that names no target is refused, and says so.
        self.station.send("")
        self.wait_text("verdict", "REFUSED")
        self.assertEqual(self.text("reason"), "empty line")
        self.assertEqual(self.text("serial"), "")
        self.assertTrue(self.browser.execute_script("return window.sameDocument === true;"))
        self.assertEqual(self.text("refused"), "1")

    def test_the_label_on_the_printer_and_its_reprint(self):
        printer = web.PrintListener()
        self.addCleanup(printer.close)
        self.start("-label-printer", printer.spec)
        self.assertFalse(self.browser.find_element(By.ID, "reprint-row").is_displayed())
        target = os.path.join(self.dir, "line.bin")
        open(target, "wb").close()
        self.station.send(target)
        self.wait_text("verdict", "PASS")
        self.wait_text("print", "Label printed")
        button = self.browser.find_element(By.ID, "reprint")
        self.assertTrue(button.is_displayed())
        button.click()
        self.wait_text("reprint-result", "Reprint: printed")
        first, again = printer.labels()
        self.assertEqual(first, again)
        board, = web.ledger_boards(self.ledger)
        self.assertEqual([event["event"] for event in board["history"]],
                         ["allocated", "programmed", "label-printed", "label-printed"])

    def test_the_warning_appears_when_the_pool_falls_under_warn_free(self):
        # 16 addresses, 2 a board: 12 left after two boards, 10 after three.
        os.remove(self.ledger)
        web.new_ledger(self.ledger, serial="SN-####", pool="02:1a:2b:00:00:00-02:1a:2b:00:00:0f")
        self.start("-warn-free", "12")
        banners = "#warnings .banner"
        for n in (1, 2):
            target = os.path.join(self.dir, "b%d.bin" % n)
            open(target, "wb").close()
            self.station.send(target)
            self.wait_text("serial", "SN-%04d" % n)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, banners), [])
        target = os.path.join(self.dir, "b3.bin")
        open(target, "wb").close()
        self.station.send(target)
        WebDriverWait(self.browser, 20).until(lambda _: self.texts(banners))
        banner, = self.texts(banners)
        self.assertEqual(banner, "Only 10 MAC addresses are left in the ledger's pools: "
                         "the line's engineer must add a pool (idplate-factory add-pool) "
                         "before they run out.")
        self.assertTrue(self.browser.find_element(By.CSS_SELECTOR, banners).is_displayed())

    def test_what_waits_for_the_mes_shows_as_text(self):
        # The station's clock runs two minutes ahead once a delivery has
        # failed; the MES's program says why it fails in markup.
        clock, env = web.shifted_clock(self, self.dir)
        said = "<img src=x onerror=document.title=5> <b>MES</b> & down"
        program = os.path.join(self.dir, "mes.sh")
        with open(program, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' '%s' >&2\nexit 3\n" % said)
        os.chmod(program, 0o755)
        self.start(env=env)
        mes = self.browser.find_element(By.ID, "mes")
        error = self.browser.find_element(By.ID, "mes-error")
        self.assertFalse(mes.is_displayed())

        # Before any sender tried the ledger's outbox, its events wait for an
        # MES the floor may not have: nothing to say.
        self.program_board("b1.bin", "SN-000001")
        self.assertFalse(mes.is_displayed())

        r = web.factory("deliver", "-ledger", self.ledger, "-notify", "exec:" + program)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.program_board("b2.bin", "SN-000002")
        WebDriverWait(self.browser, 20).until(
            lambda _: re.fullmatch(r"MES: 2 waiting, oldest \d+ s", mes.text),
            "the waiting events on the page (it reads %r)" % mes.text)
        self.assertFalse(error.is_displayed())

        web.shift_clock(clock, 120)
        self.program_board("b3.bin", "SN-000003")
        WebDriverWait(self.browser, 20).until(lambda _: error.is_displayed(),
                                              "the last error on the page")
        self.assertEqual(mes.text, "MES: 3 waiting, oldest 2 min")
        self.assertRegex(error.text, r"^Last error at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: "
                         r"exited with status 3: \"%s\"$" % re.escape(said))
        # No element came from the text, and no script of its ran.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#ledger img, b"), [])
        self.assertEqual(self.browser.title, "line-1: idplate station")
        self.screenshot("station-mes.png")

    def test_the_floor_shows_every_station_of_the_ledger(self):
        # Another station's board, programmed on the same ledger first; then
        # this station's, after which its page reads the ledger.
        other = os.path.join(self.dir, "other.bin")
        open(other, "wb").close()
        r = web.factory("program", "-ledger", self.ledger, "-template", self.template,
                        "-station", "line-2", "-date", "01.02.2024", other)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        full, env = web.failing_chip(self, self.dir)
        self.start(env=env)
        for n in (1, 2):
            target = os.path.join(self.dir, "b%d.bin" % n)
            open(target, "wb").close()
            self.assertEqual(self.station.program(target)["outcome"], "programmed")
        self.assertEqual(self.station.program(full)["outcome"], "failed")

        # Station, programmed and failed in the last hour, then today.
        expected = [["line-1", "2", "1", "2", "1"], ["line-2", "1", "0", "1", "0"]]

        def stations(_):
            self.browser.get("http://127.0.0.1:%d/floor" % PORT)
            rows = self.browser.find_elements(By.CSS_SELECTOR, "#stations tbody tr")
            return [row.text.split()[:5] for row in rows] == expected

        WebDriverWait(self.browser, 30).until(stations, "both stations on the floor")
        self.assertEqual(
            [row.text for row in self.browser.find_elements(By.CSS_SELECTOR, "#serial tbody tr")],
            ["SN-###### SN-000005 999995"])
        self.screenshot("station-floor.png")


if __name__ == "__main__":
    unittest.main(argv=argv)
