"""KavrinSrv's Modbus TCP frontend with clients none of which is ours: mbpoll, pymodbus and libmodbus read
and write through it to the gauge simulator and to a pymodbus RTU slave, beside kavrinctl (an automation
client) on the same line; the gateway exceptions, a device's own exception, transactions outstanding
together, bad input and the connection limit."""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from kavrin_testlib import RtuDevice, Sandbox, wait_for  # noqa: E402
from pymodbus.client import ModbusTcpClient  # noqa: E402

PYMODBUS_SLAVE = os.path.join(HERE, "..", "..", "peers", "modbus", "pymodbus_slave.py")
EXAMPLE = os.path.join(HERE, "..", "..", "..", "docs", "examples", "modbus_tcp_read.py")
TCP_CLIENT = os.environ.get("KAVRIN_LIBMODBUS_TCP_CLIENT", "")
CTL = os.environ.get("KAVRINCTL", "")

LEVEL_BASIS = 0xC0E0  # holding, float, 20.0 by default
PULSE_PERIODS = 0x400D  # holding, two words, 100 ms by default


def mbap(transaction, unit, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def recv_frame(sock):
    """One whole MBAP frame, or b"" when the connection closed."""
    head = b""
    while len(head) < 7:
        part = sock.recv(7 - len(head))
        if not part:
            return b""
        head += part
    length = struct.unpack(">H", head[4:6])[0]
    body = b""
    while len(body) < length - 1:
        part = sock.recv(length - 1 - len(body))
        if not part:
            return b""
        body += part
    return head + body


def input_register(address):
    """The pymodbus slave's input register pattern (tests/peers/modbus/pymodbus_slave.py)."""
    return (address * 0x0123 + 0x4000) & 0xFFFF


class OddExceptionDevice(RtuDevice):
    """Answers every read of holding registers with exception code 0x2A, which no gateway would invent,
    and every read of input registers with a frame whose CRC is wrong."""

    def answer(self, frame):
        if frame[0] == self.address and frame[1] == 3:
            return bytes([self.address, 0x83, 0x2A])
        if frame[0] == self.address and frame[1] == 4:
            os.write(self.master, bytes([self.address, 4, 2, 0x12, 0x34, 0xDE, 0xAD]))
        return None


class ModbusTcpFrontendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = box = Sandbox()
        cls.sim, cls.gauge = box.start_sim("--addr", "1", "--speed", "19200", "--seed", "3")
        a, b = os.path.join(box.dir, "slave-a"), os.path.join(box.dir, "slave-b")
        box.spawn(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"])
        assert wait_for(lambda: os.path.exists(a) and os.path.exists(b), 20), "socat made no pty pair"
        cls.slave = box.spawn(["/usr/bin/python3", PYMODBUS_SLAVE, a, "1", "rtu"])
        assert cls.slave.stdout.readline().strip() == "ready", "the pymodbus slave did not start"
        cls.odd = OddExceptionDevice(address=4)
        # kavrinctl is given the same words, so that it shares the gauge's link with the frontend.
        cls.gauge_link = ["--transport", "rs485", "--port", cls.gauge, "--speed", "19200", "--answer-delay", "500",
                          "--retries", "2"]
        cls.slave_link = ["--transport", "rs485", "--port", b, "--speed", "115200", "--answer-delay", "500"]
        units = {
            1: cls.gauge_link + ["--addr", "1"],
            2: cls.slave_link + ["--addr", "1"],
            3: cls.gauge_link + ["--addr", "9"],  # nobody answers there
            4: ["--transport", "rs485", "--port", os.path.join(box.dir, "no-such-port"), "--speed", "19200"],
            5: ["--transport", "rs485", "--port", cls.odd.path, "--speed", "19200", "--answer-delay", "300",
                "--addr", "4"],
        }
        lines = "".join(f"Unit{u}={' '.join(words)}\n" for u, words in units.items())
        cls.max_connections = 6
        box.write_ini("[ModbusTcp]\nEnabled=1\nAddress=127.0.0.1:0\nMaxConnections=%d\nIdleTimeout=60\n"
                      "LinkIdleTimeout=2\n%s" % (cls.max_connections, lines))
        cls.server = box.start_server()
        found = wait_for(lambda: re.search(r"Modbus TCP: приём соединений на 127\.0\.0\.1:(\d+)", box.log_text()), 30)
        assert found, "the frontend logged no port:\n" + box.log_text()
        cls.port = int(found.group(1))

    @classmethod
    def tearDownClass(cls):
        cls.odd.close()
        died = cls.server.poll()
        cls.box.close()
        if died is not None:
            raise AssertionError("the server ended during the tests (status %s): %s" % (died, cls.server_err()))

    @classmethod
    def server_err(cls):
        try:
            return cls.server.stderr.read()[-4000:]
        except (OSError, ValueError):
            return "(no standard error)"

    def setUp(self):
        if self.server.poll() is not None:
            self.fail("the server has ended (status %s): %s" % (self.server.poll(), self.server_err()))

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=20)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        return c

    def ctl(self, link, *call):
        r = self.box.ctl("modbus", *link, "--addr", "1", *call)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        return json.loads(r.stdout.splitlines()[0])["value"]

    def libmodbus(self, unit, *args):
        return subprocess.run([TCP_CLIENT, "127.0.0.1", str(self.port), str(unit), *args], capture_output=True,
                              text=True, timeout=60)

    def mbpoll(self, *args, write=()):
        return subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.port), "-o", "10", *args, "-1", "127.0.0.1",
                               *write], capture_output=True, text=True, timeout=60)

    def wait_connections_closed(self):
        def balanced():
            text = self.box.log_text()
            return text.count("] открыто") == text.count("] закрыто")
        self.assertTrue(wait_for(balanced, 30), self.box.log_text())

    # --- values through every client equal the automation client's reads ---

    def test_gauge_reads_and_writes_through_every_client(self):
        basis = self.ctl(self.gauge_link, "read-holding", str(LEVEL_BASIS), "1", "f32")
        r = self.mbpoll("-a", "1", "-t", "4:float", "-B", "-r", str(LEVEL_BASIS + 1), "-c", "1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertAlmostEqual(float(re.search(r"\[%d\]:\s+(\S+)" % (LEVEL_BASIS + 1), r.stdout).group(1)), basis, 3)

        c = self.client()
        w = c.write_registers(PULSE_PERIODS, [250, 350], slave=1)
        self.assertFalse(w.isError(), w)
        self.assertEqual(self.ctl(self.gauge_link, "read-holding", str(PULSE_PERIODS), "2", "u16"), [250, 350])
        r = self.libmodbus(1, "write-holding", str(PULSE_PERIODS), "120")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "ok"), r.stderr)
        r = self.libmodbus(1, "read-holding", str(PULSE_PERIODS), "2")
        self.assertEqual(r.stdout.split(), ["120", "350"], r.stderr)
        r = self.mbpoll("-a", "1", "-t", "4", "-r", str(PULSE_PERIODS + 1), "-c", "2")
        self.assertIn("[%d]: \t120" % (PULSE_PERIODS + 1), r.stdout)
        self.assertEqual(self.ctl(self.gauge_link, "read-holding", str(PULSE_PERIODS), "2", "u16"), [120, 350])

    def test_pymodbus_slave_reads_and_writes_through_every_client(self):
        want = [input_register(a) for a in range(10, 20)]
        c = self.client()
        rr = c.read_input_registers(10, 10, slave=2)
        self.assertEqual(rr.registers, want)
        self.assertEqual(self.libmodbus(2, "read-input", "10", "10").stdout.split(), [str(v) for v in want])
        self.assertEqual(self.ctl(self.slave_link, "read-input", "10", "10", "u16"), want)
        self.assertFalse(c.write_registers(100, [7, 8, 9], slave=2).isError())
        self.assertEqual(self.ctl(self.slave_link, "read-holding", "100", "3", "u16"), [7, 8, 9])
        r = self.mbpoll("-a", "2", "-t", "4", "-r", "101", write=("4", "5", "6"))  # at 100..102
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(c.read_holding_registers(100, 3, slave=2).registers, [4, 5, 6])
        # Coils and discrete inputs pass through unchanged too.
        self.assertFalse(c.write_coils(5, [True, False, True], slave=2).isError())
        self.assertEqual(c.read_coils(5, 3, slave=2).bits[:3], [True, False, True])
        self.assertEqual(c.read_discrete_inputs(0, 6, slave=2).bits[:6], [a % 3 == 0 for a in range(6)])

    def test_documented_examples(self):
        r = subprocess.run(["/usr/bin/python3", EXAMPLE, "127.0.0.1", str(self.port), "1"], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.fullmatch(r"distance (\S+) m  level (\S+) m\n", r.stdout)
        self.assertTrue(m, r.stdout)
        self.assertAlmostEqual(float(m.group(1)) + float(m.group(2)), 20.0, 1)
        r = self.mbpoll("-a", "1", "-t", "3:float", "-B", "-r", "49211", "-c", "2")
        values = [float(v) for v in re.findall(r"\[4921[13]\]:\s+(\S+)", r.stdout)]
        self.assertEqual(len(values), 2, r.stdout)
        self.assertAlmostEqual(sum(values), 20.0, 1)

    # --- an automation client and two Modbus TCP clients on one line ---

    def test_automation_client_and_two_tcp_clients_share_one_line_without_collision(self):
        rounds = 40
        errors = []
        ctl = subprocess.Popen([CTL, "modbus", *self.gauge_link, "--addr", "1", "--period", "50", "--repeat",
                                str(rounds), "read-holding", str(LEVEL_BASIS), "1", "f32"], env=self.box.env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def tcp_client(register, want):
            c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=30)
            if not c.connect():
                errors.append("no connection")
                return
            try:
                for _ in range(rounds):
                    rr = c.read_holding_registers(register, len(want), slave=1)
                    if rr.isError() or rr.registers != want:
                        errors.append(f"register {register}: {rr}")
            finally:
                c.close()

        basis = struct.unpack(">2H", struct.pack(">f", 20.0))
        threads = [threading.Thread(target=tcp_client, args=(LEVEL_BASIS, list(basis))),
                   threading.Thread(target=tcp_client, args=(99, [50, 1]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        out, err = ctl.communicate(timeout=300)
        self.assertEqual(errors, [])
        self.assertEqual(ctl.returncode, 0, err)
        results = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len(results), rounds)
        self.assertTrue(all(r["result"] == 0 and abs(r["value"] - 20.0) < 1e-6 for r in results), out)
        # One link for all three: its byte log never has a request out while another awaits its answer.
        log = self.box.log_lines()
        created = [l for l in log if "Подключение транспорта RS485 (Port: %s;" % self.gauge in l]
        records = [l.split("\t") for l in log if re.search(r"\t\[\d+\]\t(In|Out)\t", l)]
        link_ids = {r[1] for r in records if r[2] == "Out" and r[4].startswith("01 03 C0 E0")}
        self.assertEqual(len(link_ids), 1, "the clients did not share one link: %s\n%s" % (link_ids, created))
        steps = [r[2] for r in records if r[1] in link_ids]
        self.assertGreaterEqual(steps.count("Out"), 3 * rounds)
        for i in range(1, len(steps)):
            self.assertNotEqual((steps[i - 1], steps[i]), ("Out", "Out"), "two requests on the line at once")

    def test_link_opens_at_the_first_request_and_is_let_go_when_idle(self):
        name = "rs485 " + self.slave_link[3]
        opened, closed = "Modbus TCP: канал %s открыт" % name, "Modbus TCP: канал %s закрыт (idle)" % name

        def counts():
            text = self.box.log_text()
            return text.count(opened), text.count(closed)

        c = self.client()
        for _ in range(2):
            # Let go after the link idle time (2 s here), so the next request opens it again.
            self.assertTrue(wait_for(lambda: counts()[0] == counts()[1], 30), self.box.log_text())
            before = counts()[0]
            self.assertEqual(c.read_input_registers(3, 1, slave=2).registers, [input_register(3)])
            self.assertEqual(counts()[0], before + 1)

    # --- exceptions ---

    def test_gateway_and_device_exceptions(self):
        c = self.client()
        holding, inputs = c.read_holding_registers, c.read_input_registers
        for read, unit, code, why in [(holding, 77, 0x0A, "unmapped unit"),
                                      (holding, 4, 0x0A, "link that cannot open"),
                                      (holding, 3, 0x0B, "silent device"),
                                      (holding, 5, 0x2A, "device's own code"),
                                      (inputs, 5, 0x0B, "answers with a bad CRC only"),
                                      (holding, 1, 0x02, "gauge: illegal data address")]:
            rr = read(0x2000, 1, slave=unit)
            self.assertTrue(rr.isError(), why)
            self.assertEqual(rr.exception_code, code, why)
        self.assertIn("exception 2", self.libmodbus(2, "read-input", "2000", "1").stdout)  # pymodbus slave: 0..999
        self.assertIn("exception 11", self.libmodbus(3, "read-holding", "0", "1").stdout)
        self.assertTrue(wait_for(lambda: "не открыт" in self.box.log_text(), 30))

    def test_two_outstanding_transactions_on_one_connection(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            # A slow one (the silent device: every attempt times out) and a quick one behind it.
            s.sendall(mbap(0x1111, 3, bytes([3, 0, 0, 0, 1])) + mbap(0x2222, 2, bytes([4, 0, 5, 0, 2])))
            answers = {}
            for _ in range(2):
                frame = recv_frame(s)
                self.assertTrue(frame)
                answers[struct.unpack(">H", frame[:2])[0]] = frame
            self.assertEqual(answers[0x2222], mbap(0x2222, 2, bytes([4, 4]) + struct.pack(
                ">2H", input_register(5), input_register(6))))
            self.assertEqual(answers[0x1111], mbap(0x1111, 3, bytes([0x83, 0x0B])))

    # --- bad input and the connection limit ---

    def test_bad_input_closes_its_connection_only(self):
        c = self.client()
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as bad:
            bad.sendall(struct.pack(">HHHB", 1, 7, 6, 1) + bytes([3, 0, 0, 0, 1]))
            self.assertEqual(bad.recv(16), b"")
        self.assertTrue(wait_for(lambda: "идентификатор протокола 7 вместо 0" in self.box.log_text(), 30))
        self.assertEqual(c.read_input_registers(1, 1, slave=2).registers, [input_register(1)])

    def test_connections_beyond_the_limit_are_refused(self):
        self.wait_connections_closed()
        held = [socket.create_connection(("127.0.0.1", self.port), timeout=30) for _ in range(self.max_connections)]
        try:
            self.assertTrue(wait_for(lambda: self.box.log_text().count("] открыто") - self.box.log_text().count(
                "] закрыто") == self.max_connections, 30))
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as extra:
                self.assertEqual(extra.recv(16), b"")
            refused = "отклонено: открыто соединений %d из %d" % (self.max_connections, self.max_connections)
            self.assertTrue(wait_for(lambda: refused in self.box.log_text(), 30), self.box.log_text())
            held[0].sendall(mbap(5, 2, bytes([4, 0, 1, 0, 1])))
            self.assertEqual(recv_frame(held[0]), mbap(5, 2, bytes([4, 2]) + struct.pack(">H", input_register(1))))
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()
