"""kavrinctl through the server against pymodbus, an independent Modbus slave."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from kavrin_testlib import CTL, RtuDevice, Sandbox, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
PYMODBUS_SLAVE = os.path.join(HERE, "..", "..", "peers", "modbus", "pymodbus_slave.py")


class KavrinctlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        a, b = os.path.join(cls.box.dir, "slave-end"), os.path.join(cls.box.dir, "client-end")
        cls.socat = cls.box.spawn(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"])
        assert wait_for(lambda: os.path.exists(a) and os.path.exists(b), 20), "socat made no pty pair"
        cls.slave = cls.box.spawn(["/usr/bin/python3", PYMODBUS_SLAVE, a, "1", "rtu"])
        assert cls.slave.stdout.readline().strip() == "ready"
        cls.port = b
        cls.server = cls.box.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def run_ctl(self, *call, extra=()):
        r = self.box.ctl("modbus", "--transport", "rs485", "--port", self.port, "--speed", "9600", "--addr", "1",
                         "--answer-delay", "500", *extra, *call)
        results = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        return r, results

    def test_write_and_read_back_every_type(self):
        cases = [  # TYPE, values written, values read back
            ("i8", ["-128", "127"], [-128, 127]),
            ("u8", ["0", "255"], [0, 255]),
            ("i16", ["-32768", "32767"], [-32768, 32767]),
            ("u16", ["65535", "1"], [65535, 1]),
            ("i32", ["-2147483648", "2147483647"], [-2147483648, 2147483647]),
            ("u32", ["4294967295", "7"], [4294967295, 7]),
            ("f32", ["-1.5", "3.25"], [-1.5, 3.25]),
        ]
        for i, (type_, written, expected) in enumerate(cases):
            with self.subTest(type=type_):
                reg = str(100 + 10 * i)
                r, res = self.run_ctl("write-holding", reg, type_, *written)
                self.assertEqual(r.returncode, 0, r.stderr)
                # Two byte values fill one register, so they go out as a single-register write.
                self.assertEqual((res[0]["fun"], res[0]["result"]), (6 if type_ in ("i8", "u8") else 16, 0))
                r, res = self.run_ctl("read-holding", reg, "2", type_)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(res[0]["value"], expected)
                # The same with byte values kept one per register.
                r, res = self.run_ctl("write-holding", reg, type_, *written, extra=("--adjust-to-word",))
                self.assertEqual((res[0]["fun"], res[0]["result"]), (16, 0))
                r, res = self.run_ctl("read-holding", reg, "2", type_, extra=("--adjust-to-word",))
                self.assertEqual(res[0]["value"], expected)

    def test_single_register_and_coil_writes_use_the_single_functions(self):
        r, res = self.run_ctl("write-holding", "5", "u16", "4660")
        self.assertEqual((r.returncode, res[0]["fun"]), (0, 6))
        r, res = self.run_ctl("read-holding", "5", "1", "u16")
        self.assertEqual(res[0]["value"], 4660)
        r, res = self.run_ctl("write-coils", "9", "1")
        self.assertEqual((r.returncode, res[0]["fun"]), (0, 5))
        r, res = self.run_ctl("write-coils", "10", "0", "1", "1")
        self.assertEqual((r.returncode, res[0]["fun"]), (0, 15))
        r, res = self.run_ctl("read-coils", "9", "4")
        self.assertEqual(res[0]["value"], [True, False, True, True])
        r, res = self.run_ctl("read-discrete", "0", "3")
        # The peer's discrete inputs are set at every third address, its input registers follow a pattern.
        self.assertEqual((r.returncode, res[0]["fun"], res[0]["value"]), (0, 2, [True, False, False]))
        r, res = self.run_ctl("read-input", "1", "1", "u16")
        self.assertEqual((r.returncode, res[0]["fun"], res[0]["value"]), (0, 4, 0x4123))

    def test_periodic_request_prints_every_result(self):
        r, res = self.run_ctl("read-holding", "0", "1", "u16", extra=("--period", "100", "--repeat", "3"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(res), 3)
        self.assertTrue(all(x["qid"] == 1 and x["result"] == 0 for x in res))

    def test_exit_codes(self):
        # A failed exchange: an address beyond the slave's table is an exception answer.
        r, res = self.run_ctl("read-holding", "5000", "1", "u16")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(res[0]["result"], 11)  # illegal data address
        self.assertIsNone(res[0]["value"])
        # A silent address: no answer after the retries.
        r = self.box.ctl("modbus", "--transport", "rs232", "--port", self.port, "--addr", "9", "--answer-delay", "100",
                         "--retries", "2", "status")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout)["result"], 1)
        # Bad usage.
        r = self.box.ctl("modbus", "--transport", "rs232", "--port", self.port, "read-holding", "1")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)
        r = self.box.ctl("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("read-holding REG COUNT TYPE", r.stdout)

    def test_a_port_that_cannot_be_opened_is_explained(self):
        missing = os.path.join(self.box.dir, "no-such-port")
        r = self.box.ctl("modbus", "--transport", "rs232", "--port", missing, "status")
        self.assertEqual(r.returncode, 1)
        self.assertIn("could not be opened", r.stderr)
        self.assertIn("No such file or directory", r.stderr)
        # While one client's link holds the port, another speed of it is refused as busy.
        with subprocess.Popen([CTL, "modbus", "--transport", "rs485", "--port", self.port, "--speed", "9600",
                               "--addr", "1", "--period", "200", "--repeat", "1000", "status"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.box.env, text=True) as hold:
            try:
                self.assertTrue(hold.stdout.readline())  # its link is up
                r = self.box.ctl("modbus", "--transport", "rs232", "--port", self.port, "--speed", "19200", "status")
                self.assertEqual(r.returncode, 1)
                self.assertIn("Device or resource busy", r.stderr)
            finally:
                closed = self.box.log_text().count("Удаление транспорта")
                hold.kill()
                # The held link is gone before the next test uses the port.
                self.assertTrue(wait_for(lambda: self.box.log_text().count("Удаление транспорта") > closed, 20))

    def test_unreachable_server_exits_2_with_a_message(self):
        r = self.box.ctl("--server", "unix:" + os.path.join(self.box.dir, "nobody.sock"), "modbus", "--transport",
                         "rs232", "--port", self.port, "status")
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot reach the server", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_server_option_connects_and_never_starts_a_server(self):
        # The server's own endpoint in both spellings: unix:PATH and the bare path.
        for endpoint in ("unix:" + self.box.socket, self.box.socket):
            with self.subTest(endpoint=endpoint):
                r = self.box.ctl("--server", endpoint, "modbus", "--transport", "rs485", "--port", self.port,
                                 "--addr", "1", "read-holding", "0", "1", "u16")
                self.assertEqual(r.returncode, 0, r.stderr)
        # Nothing listens there: refused at once, even with a server registered for on-demand start.
        reg = subprocess.run([os.environ["KAVRIN_SRV"], "/RegServer"], env=self.box.env, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(reg.returncode, 0, reg.stderr)
        self.addCleanup(subprocess.run, [os.environ["KAVRIN_SRV"], "/UnregServer"], env=self.box.env,
                        capture_output=True, timeout=60)
        nobody = os.path.join(self.box.dir, "elsewhere.sock")
        for endpoint in (nobody, "unix:" + nobody):
            with self.subTest(endpoint=endpoint):
                r = self.box.ctl("--server", endpoint, "modbus", "--transport", "rs232", "--port", self.port, "status")
                self.assertEqual(r.returncode, 2)
                self.assertIn("No server is running at unix:" + nobody, r.stderr)
                self.assertFalse(os.path.exists(nobody), "a server was started at " + nobody)
        # A TCP endpoint: said at once, without waiting for a server that is never started.
        started = time.monotonic()
        r = self.box.ctl("--server", "127.0.0.1:5000", "modbus", "--transport", "rs232", "--port", self.port, "status")
        self.assertEqual(r.returncode, 2)
        self.assertIn("reaches a local server only", r.stderr)
        self.assertLess(time.monotonic() - started, 4, "a TCP endpoint must be refused without a wait")

    def test_a_registration_on_a_tcp_endpoint_starts_no_server(self):
        box = Sandbox()
        self.addCleanup(box.close)
        box.env["KAVRIN_ENDPOINT"] = "127.0.0.1:5000"
        reg = subprocess.run([os.environ["KAVRIN_SRV"], "/RegServer"], env=box.env, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(reg.returncode, 0, reg.stderr)
        started = time.monotonic()
        r = box.ctl("modbus", "--transport", "rs232", "--port", self.port, "status")
        self.assertEqual(r.returncode, 2)
        self.assertIn("Not a local endpoint: 127.0.0.1:5000", r.stderr)
        self.assertLess(time.monotonic() - started, 4, "nothing is to be waited for")

    def test_usage_refusals_and_the_small_commands(self):
        base = ("modbus", "--transport", "rs232", "--port", self.port)
        refusals = [  # arguments, words of the message
            (base + ("read-input", "49208", "63", "f32"), "function 4 carries at most 125"),
            (base + ("read-holding", "0", "126", "u16"), "function 3 carries at most 125"),
            (base + ("write-holding", "0", "f32") + ("1",) * 62, "function 16 carries at most 123"),
            (base + ("read-coils", "0", "2001"), "between 1 and 2000"),
            (base + ("write-coils", "0") + ("1",) * 1969, "function 15 writes at most 1968"),
            (base + ("--repeat", "3", "status"), "--repeat needs --period"),
            (("foo",), "'modbus', 'bitbus', 'usb-list' or 'stats'"),
            (("usb-list", "extra"), "usb-list takes no arguments"),
        ]
        for args, words in refusals:
            with self.subTest(args=args[:8]):
                r = self.box.ctl(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(r.stdout, "")
        # The limits themselves pass.
        r, res = self.run_ctl("read-holding", "0", "125", "u16")
        self.assertEqual((r.returncode, len(res[0]["value"])), (0, 125), r.stderr)
        r = self.box.ctl("--version")
        self.assertEqual((r.returncode, r.stdout.split()[0]), (0, "kavrinctl"))
        self.assertRegex(r.stdout, r"^kavrinctl \d+\.\d+\.\d+\n$")
        r = self.box.ctl("usb-list", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Usage: kavrinctl usb-list", r.stdout)


class SessionEndTest(unittest.TestCase):
    """A server that goes away under a running command."""

    def test_a_server_that_dies_mid_command_ends_it_with_status_2(self):
        box = Sandbox()
        self.addCleanup(box.close)
        dev = RtuDevice(address=1)
        self.addCleanup(dev.close)
        srv = box.start_server()
        ctl = box.spawn([CTL, "modbus", "--transport", "rs232", "--port", dev.path, "--addr", "1", "--period", "200",
                         "--repeat", "1000", "status"])
        self.assertTrue(ctl.stdout.readline(), "no first result")
        # Killed, not stopped: no link state reaches the client, only the end of its session.
        srv.kill()
        srv.wait(30)
        self.assertEqual(ctl.wait(60), 2)
        self.assertIn("the server closed the session", ctl.stderr.read())


if __name__ == "__main__":
    unittest.main()
