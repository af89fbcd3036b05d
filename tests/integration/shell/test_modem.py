"""A Modbus read of the simulated gauge through the server, the modem simulator and a dial, by kavrinctl;
the carrier lost in the middle of a run, and a new dial after it."""

import json
import os
import select
import subprocess
import threading
import time
import tty
import unittest

from kavrin_testlib import CTL, Sandbox, wait_for

MODEM_SIM = os.environ.get("KAVRIN_MODEM_SIM", "")

DISTANCE = ("read-input", "49210", "1", "f32")


class ModemLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.sim, gauge = cls.box.start_sim("--addr", "1", "--speed", "9600", "--seed", "1")
        cls.control = os.path.join(cls.box.dir, "modem-control")
        cls.modem = cls.box.spawn([MODEM_SIM, "--relay", gauge, "--control", cls.control, "--number",
                                   "555=busy,connect", "--dial-delay", "200", "--log"])
        assert select.select([cls.modem.stdout], [], [], 20)[0], "the modem simulator printed no port"
        cls.port = cls.modem.stdout.readline().strip()
        cls.server = cls.box.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def link(self, phone, *extra):
        return ("modbus", "--transport", "modem", "--port", self.port, "--phone", phone, "--speed", "9600",
                "--addr", "1", "--answer-delay", "1000", "--retries", "2", "--connect-timeout", "10", *extra)

    def test_01_read_through_a_dial(self):
        r = self.box.ctl(*self.link("777"), *DISTANCE)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertEqual(result["result"], 0)
        self.assertGreater(result["value"], 0)
        self.assertIn("modem: dialling 777…", r.stderr)
        self.assertIn("modem: link up", r.stderr)

    def test_02_busy_then_a_second_attempt(self):
        r = self.box.ctl(*self.link("555", "--attempts", "3", "--between", "1"), *DISTANCE)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l for l in r.stderr.splitlines() if "modem: " in l]
        steps = [l.split("modem: ", 1)[1] for l in lines]
        self.assertEqual(steps[:4], ["connecting", "initialising", "dialling 555…", "busy"])
        self.assertEqual(steps[4:7], ["dialling 555…", "connection sequence finished", "link up"])

    def test_03_carrier_lost_mid_run_then_a_new_dial(self):
        p = self.box.spawn([CTL, *self.link("777", "--period", "200", "--repeat", "100000"), *DISTANCE])
        results = []
        reader = threading.Thread(target=lambda: results.extend(json.loads(l) for l in p.stdout if l.strip()))
        reader.start()
        self.assertTrue(wait_for(lambda: len(results) >= 3, 60), "no results before the carrier was dropped")
        with open(self.control, "w") as f:
            f.write("drop\n")
        try:
            code = p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            self.fail("kavrinctl went on after the carrier was lost")
        reader.join(10)
        err = p.stderr.read()
        self.assertEqual(code, 1, err)
        # The request in flight may end (mbcNoTransport) before the link's state 0 arrives: either way
        # kavrinctl says the link went.
        self.assertIn("was lost", err)
        self.assertTrue(all(r["result"] == 0 for r in results[:3]))
        self.assertNotEqual(results[-1]["result"], 0)  # the request in flight ended with a result
        # The server let the line go: a new dial on the same modem works.
        wait_for(lambda: "Удаление транспорта Модемное соединение" in self.box.log_text(), 30)
        r = self.box.ctl(*self.link("777"), *DISTANCE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"], 0)


class ModemSimulatorTest(unittest.TestCase):
    """The simulator alone, driven by hand over its line."""

    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def start(self, *args):
        p = self.box.spawn([MODEM_SIM, *args])
        self.assertTrue(select.select([p.stdout], [], [], 20)[0], "the modem simulator printed no port")
        fd = os.open(p.stdout.readline().strip(), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        self.addCleanup(os.close, fd)
        return fd

    def command(self, fd, text, expect, limit=10):
        """Writes text and reads until expect has come (or the limit passes); returns what came."""
        os.write(fd, text)
        got = b""
        end = time.monotonic() + limit
        while expect not in got and time.monotonic() < end:
            if select.select([fd], [], [], 0.05)[0]:
                got += os.read(fd, 256)
        return got

    def test_escape_needs_its_guard_time_when_asked_for(self):
        fd = self.start("--guard-time", "200", "--dial-delay", "0")
        self.assertIn(b"OK", self.command(fd, b"AT E0 V1\r", b"OK"))
        self.assertIn(b"CONNECT", self.command(fd, b"ATDT1\r", b"CONNECT"))
        # Pluses right behind data are data: no answer within a time five guard times long.
        self.assertEqual(self.command(fd, b"x+++", b"OK", limit=1), b"")
        # After a silence longer than the guard time they are the escape.
        time.sleep(0.5)
        self.assertIn(b"\r\nOK\r\n", self.command(fd, b"+++", b"OK"))
        self.assertIn(b"OK", self.command(fd, b"ATH0\r", b"OK"))

    def test_answers_numeric_results_and_refuses_unknown_commands(self):
        fd = self.start("--default", "busy", "--dial-delay", "0")
        self.assertIn(b"\r\nERROR\r\n", self.command(fd, b"ATJ\r", b"ERROR"))
        self.assertIn(b"\r\nOK\r\n", self.command(fd, b"ATE0\r", b"OK\r\n"))  # echoed, then OK
        self.assertEqual(self.command(fd, b"ATV0\r", b"0\r"), b"0\r")
        self.assertEqual(self.command(fd, b"ATDP42\r", b"7\r"), b"7\r")  # BUSY, in one answer


if __name__ == "__main__":
    unittest.main()
