"""BBComMaster driven by an independent Python gRPC client (stubs from the proto alone) through the real
KavrinSrv, against the BitBus simulator on a pseudo-terminal; kavrinctl's bitbus calls against the same.

  /usr/bin/python3 test_bitbus.py --server KavrinSrv --sim kavrin-bitbus-sim --ctl kavrinctl --proto PATH
"""

import argparse
import glob
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "integration", "shell"))

import kavrin_client as kc  # noqa: E402
from kavrin_testlib import accepts_connections, stop_server  # noqa: E402

ARGS = None
pb = None

OK, NO, ERL, ERD, ERC = 0, 1, 2, 3, 4


def wait_for(pred, limit=20.0):
    deadline = time.monotonic() + limit
    while True:
        v = pred()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(0.02)


class Sim:
    """kavrin-bitbus-sim with its log (requests and answers with monotonic times) and control lines."""

    def __init__(self, workdir, *args):
        self.link = os.path.join(workdir, "bbdev-%d" % len(os.listdir(workdir)))
        self.proc = subprocess.Popen([ARGS.sim, "--log", "--control", "-", "--symlink", self.link, *args],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        assert self.path.startswith("/dev/"), self.path
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ready = select.select([self.proc.stdout], [], [], 20)[0]
        assert ready, "the simulator did not answer " + line
        reply = self.proc.stdout.readline().strip()
        assert reply.startswith("ok"), reply
        return reply

    def events(self, kind):
        """(monotonic time, text) of every log line of this kind ('request', 'answer')."""
        with self.lock:
            out = []
            for l in self.lines:
                m = re.match(r"([0-9.]+) (\w+): ?(.*)", l)
                if m and m.group(2) == kind:
                    out.append((float(m.group(1)), m.group(3)))
            return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.reader.join(10)
        self.proc.stderr.close()


class ServerCase(unittest.TestCase):
    SIM_ARGS = ()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kavrin-bb-")
        self.env = dict(os.environ)
        self.env["KAVRIN_APPDATA"] = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "srv.sock")
        self.env["KAVRIN_ENDPOINT"] = "unix:" + self.sock
        self.simdir = os.path.join(self.dir, "sims")
        os.makedirs(self.simdir)
        # Clean-ups run also when setUp fails half-way, so no server or simulator outlives its test.
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.sims = []
        self.addCleanup(lambda: [s.close() for s in self.sims])
        self.sim = self.start_sim(*self.SIM_ARGS)
        # The server's stderr goes to a file: a pipe nobody reads while the test runs could fill up and
        # stop the server in the middle of a write.
        self.server_err = open(os.path.join(self.dir, "server.err"), "w+")
        self.addCleanup(self.server_err.close)
        self.server = subprocess.Popen([ARGS.server], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=self.server_err, text=True)
        self.addCleanup(self.kill_server)
        assert wait_for(lambda: accepts_connections(self.sock) or self.server.poll() is not None, 60), \
            "the server did not listen on its socket"
        assert self.server.poll() is None, self.server_stderr()
        self.session = kc.Session("unix:" + self.sock)
        self.objects = {}
        self.pending = {}

    def tearDown(self):
        self.session.close()
        rc = stop_server(self.server)
        # A clean stop: no crash, no sanitizer report in an instrumented build.
        self.assertEqual(rc, 0, "the server did not stop cleanly: " + self.server_stderr())
        self.assertIn("Закрытие сервера", self.log())

    def server_stderr(self):
        self.server_err.seek(0)
        return self.server_err.read()

    def kill_server(self):
        if self.server.poll() is None:
            self.server.kill()
            self.server.wait()

    def start_sim(self, *args):
        s = Sim(self.simdir, *args)
        self.sims.append(s)
        return s

    def log(self):
        text = ""
        for name in sorted(glob.glob(os.path.join(self.env["KAVRIN_APPDATA"], "Kavrin", "KavrinSrv21", "Logs", "*"))):
            with open(name, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    # ---- objects and events ----

    def bb(self, port=None, speed=19200, link=0, connect=True):
        o = self.session.create(clsid=kc.guid_of(pb.BBComMaster))
        o.advise()
        o.put(pb.IBBComMaster.ComPort, port or self.sim.link)
        o.put(pb.IBBComMaster.ComSpeed, speed)
        o.put(pb.IBBComMaster.LinkType, link)
        if connect:
            o.put(pb.IBBComMaster.Connected, True)
            self.assertEqual(self.event(o, pb.IBBComMasterEvents.OnChangeConnected), [True])
            self.assertTrue(o.get(pb.IBBComMaster.Connected))
        return o

    def event(self, obj, dispid=None, limit=60.0):
        """The next event of obj (of that DISPID): its arguments. Events of other objects are kept."""
        deadline = time.monotonic() + limit
        while True:
            for i, (h, d, args) in enumerate(self.pending.get(obj.handle, [])):
                if dispid is None or d == dispid:
                    del self.pending[obj.handle][i]
                    return args if dispid is not None else (d, args)
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no event %s within %s s" % (dispid, limit))
            try:
                h, d, args, _ = self.session.events.get(timeout=left)
            except queue.Empty:
                continue
            self.pending.setdefault(h, []).append((h, d, args))

    def no_events(self, obj, quiet=1.5):
        """True when obj receives no event for `quiet` seconds."""
        time.sleep(quiet)
        while not self.session.events.empty():
            h, d, args, _ = self.session.events.get()
            self.pending.setdefault(h, []).append((h, d, args))
        return not self.pending.get(obj.handle)

    def req(self, obj, method, qid, par, *tail, addr=1, retries=1, period=0, before=500, between=70, betweens=1):
        obj.call(method, qid, addr, par, retries, period, before, between, betweens, *tail)


class Rs232Calls(ServerCase):
    def test_every_call_and_result(self):
        o = self.bb()
        M, E = pb.IBBComMaster, pb.IBBComMasterEvents
        cases = [  # method, par, extra args, event, expected value, result
            (M.ReadInt, 0x10FF, (), E.OnReadInt, 1234, OK),
            (M.ReadFloat, 0x20FF, (), E.OnReadFloat, 12.5, OK),
            (M.ReadStr, 0x30FF, (), E.OnReadStr, "Уровнемер БитБас", OK),
            (M.ReadStr, 0x1203, (), E.OnReadStr, "Канал 3", OK),
            (M.ReadMem, 0x0100, (4,), E.OnReadMem, [(7 * a) % 256 for a in range(0x100, 0x104)], OK),
            (M.WriteInt, 0x11FF, (42,), E.OnWriteInt, 42, OK),
            (M.WriteFloat, 0x20FF, (3.25,), E.OnWriteFloat, 3.25, OK),
            (M.WriteStr, 0x30FF, ("Новый текст",), E.OnWriteStr, "Новый текст", OK),
            (M.WriteMem, 0x0200, ([1, 2, 250],), E.OnWriteMem, [1, 2, 250], OK),
            (M.ReadInt, 0x77FF, (), E.OnReadInt, 0, NO),            # "Не понимаю такое ..."
            (M.WriteStr, 0x31FF, ("x",), E.OnWriteStr, "", NO),     # "Недопустимо"
        ]
        for qid, (method, par, extra, ev, value, result) in enumerate(cases, start=10):
            with self.subTest(method=method, par=hex(par)):
                self.req(o, method, qid, par, *extra)
                args = self.event(o, ev)
                self.assertEqual(args[0], qid)
                self.assertEqual(args[1:3], [1, par])
                self.assertEqual(args[4], result)
                if isinstance(value, float):
                    self.assertAlmostEqual(args[3], value)
                elif result == OK:
                    self.assertEqual(args[3], value)
        # Written values read back.
        self.req(o, M.ReadInt, 30, 0x11FF)
        self.assertEqual(self.event(o, E.OnReadInt)[3:], [42, OK])
        self.req(o, M.ReadMem, 31, 0x0200, 3)
        self.assertEqual(self.event(o, E.OnReadMem)[3:], [[1, 2, 250], OK])
        # Run, exchange, archive.
        self.req(o, M.Run, 32, 0x00FF)
        self.assertEqual(self.event(o, E.OnRun), [32, 1, 0x00FF, OK])
        o.call(M.Exchange, 33, 0, [0x10])
        self.assertEqual(self.event(o, E.OnExchange), [33, [ord(c) for c in "1234"] + [0], OK])
        o.call(M.ReadArchiv, 34, 1, 0x20, [pb.dtSignedWord, pb.dtSingle])
        expected = [(7 * a + 0x55) % 256 for a in range(0x20, 0x26)] + [0]
        self.assertEqual(self.event(o, E.OnExchange), [34, expected, OK])

    def test_retries_and_failures(self):
        o = self.bb()
        M, E = pb.IBBComMaster, pb.IBBComMasterEvents
        for retries, tries in ((0, 1), (1, 1), (3, 3)):
            with self.subTest(retries=retries):
                self.sim.control("silent -1")
                before = int(self.sim.control("count").split()[2])
                self.req(o, M.ReadInt, 40 + retries, 0x10FF, retries=retries, before=150, between=20)
                self.assertEqual(self.event(o, E.OnReadInt)[4], ERL)
                self.assertEqual(int(self.sim.control("count").split()[2]) - before, tries)
        self.sim.control("clear")
        # Undecodable: tried again, then bbcERD.
        before = int(self.sim.control("count").split()[2])
        self.req(o, M.ReadInt, 50, 0x50FF, retries=2)
        self.assertEqual(self.event(o, E.OnReadInt)[4], ERD)
        self.assertEqual(int(self.sim.control("count").split()[2]) - before, 2)
        # A wrong leading byte is no answer; the second try succeeds.
        self.sim.control("bad-checksum 1")
        self.req(o, M.ReadInt, 51, 0x10FF, retries=2)
        self.assertEqual(self.event(o, E.OnReadInt)[3:], [1234, OK])

    def test_send_failure_reports_erc_and_reopens_the_port(self):
        o = self.bb()
        M, E = pb.IBBComMaster, pb.IBBComMasterEvents
        self.req(o, M.ReadInt, 1, 0x10FF)
        self.assertEqual(self.event(o, E.OnReadInt)[4], OK)
        self.sim.control("hangup")  # the line is lost; the link now names a new terminal
        self.req(o, M.ReadInt, 2, 0x10FF, retries=3)
        self.assertEqual(self.event(o, E.OnReadInt)[3:], [0, ERC])
        # The channel opened its port again: the next request gets through.
        self.req(o, M.ReadInt, 3, 0x10FF)
        self.assertEqual(self.event(o, E.OnReadInt)[3:], [1234, OK])

    def test_periodic_grid_and_free_task(self):
        o = self.bb()
        M, E = pb.IBBComMaster, pb.IBBComMasterEvents
        # A 1000 ms request whose answer takes 2.2 s: the next run is at its start + 3 s (the next whole
        # period), not right after the answer. The simulator stamps requests as it receives them, so the
        # bounds leave room for a loaded machine on either side.
        self.sim.control("slow 2200")
        self.req(o, M.ReadInt, 7, 0x10FF, period=1000, before=5000)
        self.assertEqual(self.event(o, E.OnReadInt)[3:], [1234, OK])
        self.assertEqual(self.event(o, E.OnReadInt)[3:], [1234, OK])
        o.call(M.FreeTask, 7)
        starts = [t for t, _ in self.sim.events("request")]
        self.assertGreaterEqual(len(starts), 2)
        gap = starts[1] - starts[0]
        self.assertGreater(gap, 2.6, starts)   # not back to back after the slow answer
        self.assertLess(gap, 3.9, starts)      # and not a period later either
        # Answers that came before FreeTask may still be on their way to this client, however slow it
        # was to read them. The channel serves one request at a time: once a request made after
        # FreeTask has its answer, the freed one reports nothing more.
        self.req(o, M.ReadFloat, 9, 0x20FF, before=5000)
        self.assertEqual(self.event(o, E.OnReadFloat)[3:], [12.5, OK])
        self.pending.pop(o.handle, None)
        self.assertTrue(self.no_events(o, 4.0))

        # FreeTask while an answer is on its way: the answer is dropped, no event, no further run.
        self.sim.control("slow 1000")
        n0 = len(self.sim.events("request"))
        self.req(o, M.ReadStr, 8, 0x30FF, period=200, before=3000)
        self.assertTrue(wait_for(lambda: len(self.sim.events("request")) > n0))
        o.call(M.FreeTask, 8)
        a0 = len(self.sim.events("answer"))
        self.assertTrue(wait_for(lambda: len(self.sim.events("answer")) > a0))
        self.assertTrue(self.no_events(o, 1.5))
        self.assertEqual(len(self.sim.events("request")), n0 + 1)
        self.sim.control("clear")
        self.req(o, M.ReadInt, 9, 0x10FF)
        self.assertEqual(self.event(o, E.OnReadInt)[0], 9)

    def test_initialisation_sequence(self):
        o = self.bb()
        M, E = pb.IBBComMaster, pb.IBBComMasterEvents
        for run in (0x4500, 0x5400):
            with self.subTest(run=hex(run)):
                n0 = len(self.sim.events("request"))
                self.req(o, M.Run, 1, run)
                # Decoded against "Инициализация закончена": any other final text is bbcERD.
                self.assertEqual(self.event(o, E.OnRun), [1, 1, run, OK])
                self.assertEqual(len(self.sim.events("request")) - n0, 2)
        # Init() is the plain exchange of 0x45 0x00: its answer comes back as bytes.
        o.call(M.Init, 2)
        args = self.event(o, E.OnExchange)
        self.assertEqual(args[2], OK)
        self.assertEqual(bytes(args[1][:-1]).decode("cp866"), "Инициализация...")

    def test_properties_and_bad_arguments(self):
        o = self.bb()
        M = pb.IBBComMaster
        defaults = {M.BBAddress: 1, M.Retries: 1, M.Before: 500, M.Between: 70, M.Betweens: 1}
        for d, v in defaults.items():
            self.assertEqual(o.get(d), v)
        # ComSpeed, ComPort and LinkType do not change while connected.
        o.put(M.ComSpeed, 9600)
        o.put(M.LinkType, 2)
        self.assertEqual(o.get(M.ComSpeed), 19200)
        self.assertEqual(o.get(M.LinkType), 0)
        o.put(M.Retries, 4)
        self.assertEqual(o.get(M.Retries), 4)
        for bad in ((M.BBAddress, 256), (M.Betweens, 2), (M.Before, -1), (M.LinkType, 3)):
            with self.assertRaises(kc.AutomationError):
                o.put(*bad)
        with self.assertRaises(kc.AutomationError) as cm:
            self.req(o, M.ReadFloat, 1, 0x4207)  # a read float of 0x42 has no frame with index 7
        self.assertIn("0x42", cm.exception.description)
        with self.assertRaises(kc.AutomationError):
            o.call(M.Exchange, 1, 0, [1, 2, 300])
        # Disconnected: requests are ignored without error.
        o.put(M.Connected, False)
        self.assertEqual(self.event(o, pb.IBBComMasterEvents.OnChangeConnected), [False])
        self.req(o, M.ReadInt, 5, 0x10FF)
        self.assertTrue(self.no_events(o, 1.0))
        o.put(M.ComSpeed, 9600)
        self.assertEqual(o.get(M.ComSpeed), 9600)
        # A port that does not open: OnChangeConnected(false).
        bad = self.bb(port=os.path.join(self.dir, "no-such-port"), connect=False)
        bad.put(M.Connected, True)
        self.assertEqual(self.event(bad, pb.IBBComMasterEvents.OnChangeConnected), [False])
        self.assertFalse(bad.get(M.Connected))


    def test_release_while_connecting_lets_the_channel_go(self):
        # Released before (or just after) the factory assigned the channel: the port is closed either way.
        o = self.bb(connect=False)
        o.put(pb.IBBComMaster.Connected, True)
        o.release()
        self.assertTrue(wait_for(lambda: "Удаление канала BitBus" in self.log()), self.log())
        self.assertEqual(self.log().count("Создание канала BitBus"), 1)


class Rs485Calls(ServerCase):
    SIM_ARGS = ("--link", "rs485", "--addr", "9")

    def test_shared_channel_and_address_framing(self):
        M, E = pb.IBBComMaster, pb.IBBComMasterEvents
        a = self.bb(link=2)
        b = self.bb(link=2)
        self.req(a, M.ReadInt, 1, 0x10FF, addr=9)
        self.req(b, M.ReadInt, 2, 0x11FF, addr=9)
        self.assertEqual(self.event(a, E.OnReadInt), [1, 9, 0x10FF, 1234, OK])
        self.assertEqual(self.event(b, E.OnReadInt), [2, 9, 0x11FF, -5, OK])
        # Stray bytes before the bus address are skipped.
        self.sim.control("garbage 1")
        self.req(a, M.ReadStr, 3, 0x1203, addr=9)
        self.assertEqual(self.event(a, E.OnReadStr)[3:], ["Канал 3", OK])
        # A wrong checksum is no answer: retried, then bbcERL.
        self.sim.control("bad-checksum -1")
        self.req(a, M.ReadInt, 4, 0x10FF, addr=9, retries=2)
        self.assertEqual(self.event(a, E.OnReadInt)[4], ERL)
        self.sim.control("clear")
        # Another address on the line: nobody answers.
        self.req(a, M.ReadInt, 5, 0x10FF, addr=3, before=200)
        self.assertEqual(self.event(a, E.OnReadInt)[4], ERL)
        # Releasing one keeps the channel for the other.
        a.put(M.Connected, False)
        self.assertEqual(self.event(a, E.OnChangeConnected), [False])
        self.req(b, M.ReadInt, 6, 0x10FF, addr=9)
        self.assertEqual(self.event(b, E.OnReadInt)[3:], [1234, OK])
        self.assertNotIn("Удаление канала BitBus", self.log())
        # Exchange, Init and ReadArchiv use the object's address.
        b.put(M.BBAddress, 9)
        b.call(M.ReadArchiv, 7, 0, 0x10, pb.dtUnsignedByte)
        self.assertEqual(self.event(b, E.OnExchange), [7, [(7 * 0x10) % 256, 0], OK])
        b.put(M.Connected, False)
        self.assertEqual(self.event(b, E.OnChangeConnected), [False])
        self.assertTrue(wait_for(lambda: "Удаление канала BitBus" in self.log()))
        # The keeper writes in order: with the deletion written, every creation before it is too.
        self.assertEqual(self.log().count("Создание канала BitBus"), 1, self.log())

    def test_initialisation_and_release_of_a_busy_object(self):
        M, E = pb.IBBComMaster, pb.IBBComMasterEvents
        o = self.bb(link=2)
        # The final answer of 0x4500 comes from address 0, that of 0x5400 from the instrument's own.
        for run in (0x4500, 0x5400):
            self.req(o, M.Run, 1, run, addr=9)
            self.assertEqual(self.event(o, E.OnRun), [1, 9, run, OK])
        # An object released with a periodic request queued frees the channel quietly.
        self.req(o, M.ReadInt, 2, 0x10FF, addr=9, period=50)
        self.event(o, E.OnReadInt)
        o.release()
        self.assertTrue(wait_for(lambda: "Удаление канала BitBus" in self.log()))

    def test_non_standard_speed_shares_its_channel(self):
        a = self.bb(link=2, speed=12345)
        b = self.bb(link=2, speed=12345)
        self.assertEqual(a.get(pb.IBBComMaster.ComSpeed), 12345)
        b.release()
        a.release()
        # The keeper writes in order: with the deletion written, every creation before it is too.
        self.assertTrue(wait_for(lambda: "Удаление канала BitBus" in self.log()), self.log())
        self.assertEqual(self.log().count("Создание канала BitBus"), 1, self.log())


class Kavrinctl(ServerCase):
    def ctl(self, *args, link="rs232"):
        r = subprocess.run([ARGS.ctl, "bitbus", "--port", self.sim.link, "--link", link, *args], env=self.env,
                           capture_output=True, text=True, timeout=120)
        return r, [json.loads(l) for l in r.stdout.splitlines() if l.strip()]

    def test_calls_and_exit_codes(self):
        cases = [  # arguments, event, value, exit code
            (("read-int", "0x10FF"), "OnReadInt", 1234, 0),
            (("read-float", "0x20FF"), "OnReadFloat", 12.5, 0),
            (("write-str", "0x30FF", "Привет"), "OnWriteStr", "Привет", 0),
            (("read-str", "0x30FF"), "OnReadStr", "Привет", 0),
            (("write-int", "0x10FF", "-7"), "OnWriteInt", -7, 0),
            (("write-float", "0x20FF", "0.5"), "OnWriteFloat", 0.5, 0),
            (("read-mem", "0x10", "2"), "OnReadMem", [0x70, 0x77], 0),
            (("write-mem", "0x10", "1", "2"), "OnWriteMem", [1, 2], 0),
            (("exchange", "0x11"), "OnExchange", [ord("-"), ord("5"), 0], 0),
            (("read-archive", "1", "0x10", "u16"), "OnExchange", [(7 * 0x10 + 0x55) % 256, (7 * 0x11 + 0x55) % 256, 0], 0),
            (("read-int", "0x77FF"), "OnReadInt", None, 1),
        ]
        for args, event, value, code in cases:
            with self.subTest(args=args):
                r, res = self.ctl(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(len(res), 1, r.stdout)
                self.assertEqual(res[0]["event"], event)
                if code == 0:
                    self.assertEqual(res[0]["value"], value)
                else:
                    self.assertEqual(res[0]["result"], NO)
        r, res = self.ctl("run", "0x4500")
        self.assertEqual((r.returncode, res[0]["event"], res[0]["result"]), (0, "OnRun", OK), r.stderr)
        r, res = self.ctl("init")
        self.assertEqual((r.returncode, res[0]["result"]), (0, OK), r.stderr)
        r, res = self.ctl("--period", "100", "--repeat", "3", "read-int", "0x10FF")
        self.assertEqual((r.returncode, len(res)), (0, 3), r.stderr)
        # No answer: exit 1 with bbcERL.
        self.sim.control("silent -1")
        r, res = self.ctl("--before", "100", "--retries", "2", "read-int", "0x10FF")
        self.assertEqual((r.returncode, res[0]["result"]), (1, ERL))
        self.sim.control("clear")
        # Bad usage: exit 2 with a message; a port that does not open: exit 1.
        for bad in (("read-int",), ("write-mem", "0x10", "256"), ("fly", "1"), ("read-int", "0x10FF", "--link", "x"),
                    ("--repeat", "3", "read-int", "0x10FF")):
            r, _ = self.ctl(*bad)
            self.assertEqual(r.returncode, 2, bad)
            self.assertTrue(r.stderr.startswith("kavrinctl: "), r.stderr)
        r = subprocess.run([ARGS.ctl, "bitbus", "--port", os.path.join(self.dir, "none"), "read-int", "1"],
                           env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("could not be opened", r.stderr)

    def test_simulator_in_the_background_and_through_a_control_fifo(self):
        # Standard input is not read unless asked: /dev/null (a background job of a script) is no end.
        fifo = os.path.join(self.dir, "bb-control")
        sim = subprocess.Popen([ARGS.sim, "--control", fifo], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (sim.poll() is None and sim.terminate(), sim.wait(20), sim.stdout.close(),
                                 sim.stderr.close()))
        port = sim.stdout.readline().strip()
        self.assertTrue(port.startswith("/dev/"), sim.stderr.read() if not port else port)

        def read():
            r = subprocess.run([ARGS.ctl, "bitbus", "--port", port, "--before", "200", "read-int", "0x10FF"],
                               env=self.env, capture_output=True, text=True, timeout=120)
            return r.returncode, [json.loads(l) for l in r.stdout.splitlines() if l.strip()]

        rc, res = read()
        self.assertEqual((rc, res[0]["value"]), (0, 1234))
        with open(fifo, "w") as f:
            f.write("silent 1\n")
        self.assertTrue(sim.stdout.readline().startswith("ok"))
        rc, res = read()
        self.assertEqual((rc, res[0]["result"]), (1, ERL))
        rc, res = read()
        self.assertEqual(rc, 0)
        sim.terminate()
        self.assertEqual(sim.wait(20), 0)
        self.assertFalse(os.path.exists(fifo), "the FIFO the simulator made stays behind")


def main():
    global ARGS, pb
    parser = argparse.ArgumentParser()
    for name in ("--server", "--sim", "--ctl", "--proto"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    pb, _ = kc.load_stubs(ARGS.proto)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
