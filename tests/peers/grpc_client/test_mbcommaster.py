"""MBComMaster, the all-in-one Modbus object, driven by the Python client made from the proto alone, with
the real KavrinSrv against the gauge simulator, a pymodbus slave and a scripted device of the tests' own.

  /usr/bin/python3 test_mbcommaster.py --proto PATH   (KAVRIN_SRV, KAVRIN_SIM in the environment)
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import termios
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "integration", "shell"))

import kavrin_client as kc  # noqa: E402
from kavrin_testlib import RtuDevice, Sandbox, crc16, stop_server, wait_for  # noqa: E402

PYMODBUS_SLAVE = os.path.join(HERE, "..", "modbus", "pymodbus_slave.py")
pb = None
PROTO = None
M = None  # IMBComMaster DISPIDs
EV = None  # IMBComMasterEvents DISPIDs

MB_NO_ANSWER, MB_WRONG_TYPE, MB_NO_TRANSPORT = 1, 15, 18


def hexs(data):
    return " ".join("%02X" % b for b in data)


class ScriptedDevice(RtuDevice):
    """The tests' RTU device (status 0x5A for function 7) that also answers function 3 with 42 and
    answers requests for `held_address` only once `release` is set."""

    def __init__(self, address=1, held_address=None):
        self.held_address = held_address
        self.release = threading.Event()
        # A short gap, so answers come well within the tests' short answer delays.
        super().__init__(address=address, status=0x5A, gap=0.01)

    def frames(self, address=None):
        return [f for f in list(self.requests) if address is None or f[0] == address]

    def settings(self):
        return list(self.line)

    def answer(self, frame):
        if frame[0] == self.held_address:
            return bytes([frame[0], 3, 2, 0x12, 0x34]) if self.release.is_set() else None
        if frame[0] == self.address and frame[1] == 3:
            return bytes([self.address, 3, 2, 0, 42])
        return super().answer(frame)


class MBCase(unittest.TestCase):
    def setUp(self):
        # Clean-ups run also when setUp fails half-way, so no server or device outlives its test.
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.devices = []
        self.addCleanup(lambda: [d.close() for d in self.devices])
        self.server = self.box.start_server()
        self.session = kc.Session("unix:" + self.box.socket)

    def tearDown(self):
        self.session.close()
        self.assertEqual(stop_server(self.server), 0, "the server did not stop cleanly")

    # ---- helpers ----

    def device(self, **kw):
        d = ScriptedDevice(**kw)
        self.devices.append(d)
        return d

    def sim(self, *args):
        _, port = self.box.start_sim("--addr", "1", *args)
        return port

    def pymodbus(self, address):
        a, b = os.path.join(self.box.dir, "slave-end"), os.path.join(self.box.dir, "client-end")
        self.box.spawn(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"])
        self.assertTrue(wait_for(lambda: os.path.exists(a) and os.path.exists(b), 20), "socat made no pty pair")
        slave = self.box.spawn(["/usr/bin/python3", PYMODBUS_SLAVE, a, str(address), "rtu"])
        self.assertEqual(slave.stdout.readline().strip(), "ready")
        return b

    def create(self, port=None, advise=True, **props):
        mb = self.session.create(clsid=kc.guid_of(pb.MBComMaster))
        if advise:
            mb.advise()
        if port is not None:
            mb.put(M.ComPort, port)
        for name, value in props.items():
            mb.put(getattr(M, name), value)
        return mb

    def connect(self, mb):
        mb.put(M.Connected, True)
        self.assertEqual(self.next_event(mb), (EV.OnChangeConnected, [True]))

    def next_event(self, mb=None, limit=20.0):
        while True:
            obj, dispid, args, _ = self.session.events.get(timeout=limit)
            if mb is None or obj == mb.handle:
                return dispid, args

    def exchange_event(self, mb, qid, limit=20.0):
        while True:
            dispid, args = self.next_event(mb, limit)
            if dispid == EV.OnExchange and args[0] == qid:
                return args

    def qids_until(self, mb, qid):
        """The QIDs of mb's events up to and including the first of qid."""
        seen = []
        while not seen or seen[-1] != qid:
            seen.append(self.next_event(mb)[1][0])
        return seen

    def log(self):
        return self.box.log_text()

    def out_frames(self):
        return [l.split("\t")[-1].strip() for l in self.box.log_lines() if "\tOut\tOK\t" in l]

    def wait_log(self, text, limit=20.0):
        self.assertTrue(wait_for(lambda: text in self.log(), limit), "%r not in the log:\n%s" % (text, self.log()))


class SettingsAndConnection(MBCase):
    def test_defaults_and_not_connected_calls(self):
        mb = self.create()
        defaults = {M.ComPort: "COM1", M.ComSpeed: 19200, M.Connected: False, M.LinkType: 0, M.Mode: 0,
                    M.Parity: 2, M.DeviceAddres: 1, M.Retries: 10, M.AnswerDelay: 500, M.InterByte: 0,
                    M.OptimalUseFunction: True, M.AdjustToWord: True}
        for dispid, value in defaults.items():
            with self.subTest(dispid=dispid):
                self.assertEqual(mb.get(dispid), value)
        # Members are reached through IMBComMaster only; unknown ones are refused, and so is another
        # interface (the object does not offer IClientsController).
        self.assertEqual(mb.invoke(M.ComPort, pb.INVOKE_PROPERTY_GET, iid=kc.guid_of(pb.IMBComMaster))[0], "COM1")
        for dispid, kind, iid, code in [(43, pb.INVOKE_METHOD, "", 0x80020003),
                                        (M.FreeTask, pb.INVOKE_PROPERTY_GET, "", 0x80020003),
                                        (1, pb.INVOKE_METHOD, kc.guid_of(pb.IClientsController), 0x80004002)]:
            with self.subTest(dispid=dispid, iid=iid):
                with self.assertRaises(kc.AutomationError) as cm:
                    mb.invoke(dispid, kind, [1], iid=iid)
                self.assertEqual(cm.exception.hresult, code)
        with self.assertRaises(kc.AutomationError) as cm:
            mb.call(M.ReadHoldRegsWait, 1, 0)
        self.assertEqual(cm.exception.hresult, 0x8002000E)
        # Wait calls: mbcNoTransport and an empty value (the string parameter stays an empty string).
        waits = [
            (M.ReadHoldRegsWait, [1, 0, 18, 1, "stale", 0], 4, 5),
            (M.ReadInputRegsWait, [1, 0, 18, 1], 4, 5),
            (M.WriteHoldRegsWait, [1, 0, pb.Variant(ui2=5)], None, 3),
            (M.GetDeviceNameWait, [1], 1, 2),
            (M.TestDeviceWait, [1, "stale"], 1, 2),
            (M.ReadHoldBinsWait, [1, 0, 8], 3, 4),
            (M.ReadTimeArchWait, [1, 0, 1, 24, 1, 1, 0, 0, 0, [19, 19]], 10, 11),
            (M.ReadIndexArchWait, [1, 0, 1, 0, [19]], 5, 6),
            (M.ResetDeviceCOMOptionWait, [1], None, 1),
            (M.ReadStatusWait, [1], 1, 2),
            (M.GetDeviceInfoWait, [1], 1, 2),
            (M.SetDeviceModeWait, [1, 0, 0], 3, 4),
        ]
        for dispid, args, value_at, result_at in waits:
            with self.subTest(wait=dispid):
                _, out = mb.call(dispid, *args)
                self.assertEqual(out[result_at], MB_NO_TRANSPORT)
                if value_at is not None:
                    self.assertEqual(out[value_at], "" if dispid == M.GetDeviceNameWait else None)
        # Asynchronous calls are dropped: the first event after connecting is the connection's.
        port = self.device().path
        for dispid, args in [(M.ReadHoldRegs, [2, 0, 0, 18, 1]), (M.TestDevice, [3]), (M.ReadStatus, [4, 50]),
                             (M.Exchange, [5, 1, 7, 1, 0, 0, []])]:
            mb.call(dispid, *args)
        mb.put(M.ComPort, port)
        self.connect(mb)
        mb.call(M.ReadStatus, 6, 0)
        self.assertEqual(self.exchange_event(mb, 6), [6, 1, 7, 0x5A, 0])

    def test_connect_twice_fires_once_and_failed_connect_fires_false(self):
        mb = self.create(self.device().path)
        mb.put(M.Connected, True)
        mb.put(M.Connected, True)
        self.assertTrue(mb.get(M.Connected))
        mb.put(M.Connected, False)
        mb.put(M.Connected, False)
        self.assertEqual(self.next_event(mb), (EV.OnChangeConnected, [True]))
        self.assertEqual(self.next_event(mb), (EV.OnChangeConnected, [False]))

        bad = self.create(os.path.join(self.box.dir, "no-such-tty"))
        bad.put(M.Connected, True)
        self.assertEqual(self.next_event(bad), (EV.OnChangeConnected, [False]))
        self.assertFalse(bad.get(M.Connected))
        # Nothing more: the second connect of the first object is the next event.
        mb.put(M.Connected, True)
        self.assertEqual(self.next_event(), (EV.OnChangeConnected, [True]))

    def test_speed_parity_and_mode_on_the_line(self):
        dev = self.device()
        mb = self.create(dev.path, ComSpeed=14400, Retries=1, AnswerDelay=1000)
        self.connect(mb)
        self.wait_log("Port: %s; Speed: 19200" % dev.path)
        # Settings changed while connected reach the master: the next request uses them.
        # A pseudo-terminal keeps PARODD and CSTOPB but drops PARENB and forces 8 data bits, so even
        # parity shows as neither odd nor two stop bits, and ASCII mode by its frame.
        cases = [  # Parity, Mode, PARODD, CSTOPB (ten bits: no parity gets two stop bits), first byte
            (0, 0, False, False, 1),
            (1, 0, True, False, 1),
            (2, 0, False, True, 1),
            (0, 1, False, False, ord(":")),
        ]
        for parity, mode, parodd, cstopb, first in cases:
            with self.subTest(parity=parity, mode=mode):
                mb.put(M.Parity, parity)
                mb.put(M.Mode, mode)
                n = len(dev.requests)
                mb.call(M.ReadStatusWait, 1)
                self.assertTrue(wait_for(lambda: len(dev.requests) > n))
                cflag, speed = dev.settings()[-1]
                self.assertEqual(speed, termios.B19200)
                self.assertEqual((bool(cflag & termios.PARODD), bool(cflag & termios.CSTOPB),
                                  dev.frames()[-1][0]), (parodd, cstopb, first))

    def test_link_type_set_while_connected_has_no_effect(self):
        mb = self.create(self.device().path)

        def reconnect(closed):
            # The link closes on the factory's thread; open the next one after it.
            mb.put(M.Connected, False)
            self.assertEqual(self.next_event(mb), (EV.OnChangeConnected, [False]))
            self.assertTrue(wait_for(lambda: self.log().count("Удаление транспорта") == closed), self.log())
            self.connect(mb)

        self.connect(mb)
        mb.put(M.LinkType, 1)
        self.assertEqual(mb.get(M.LinkType), 0)
        reconnect(1)
        mb.put(M.LinkType, 1)
        self.assertEqual(mb.get(M.LinkType), 0)
        mb.put(M.Connected, False)
        self.assertEqual(self.next_event(mb), (EV.OnChangeConnected, [False]))
        mb.put(M.LinkType, 1)
        self.assertTrue(wait_for(lambda: self.log().count("Удаление транспорта") == 2), self.log())
        self.connect(mb)
        self.wait_log("Подключение транспорта RS485")
        opened = [l.split("Подключение транспорта ")[1][:5] for l in self.box.log_lines()
                  if "Подключение транспорта" in l]
        self.assertEqual(opened, ["RS232", "RS232", "RS485"])

    def test_two_objects_and_an_any_transport_share_one_link(self):
        dev = self.device()
        tr = self.session.create(prog_id="KavrinSrv.AnyTransport")
        tr.advise()
        tr.call(pb.IAnyTransport.SetProps, [0, dev.path, 4, 0, 500, 0, 10])
        tr.put(pb.IAnyTransport.Connected, True)
        _, args = self.next_event(tr)
        self.assertEqual(args[:2], [3, 1])
        link = args[2]
        a, b = self.create(dev.path), self.create(dev.path)
        self.connect(a)
        self.connect(b)
        for mb, qid in ((a, 11), (b, 12)):
            _, out = mb.call(M.ReadStatusWait, qid)
            self.assertEqual(out[1:], [0x5A, 0])
        self.assertTrue(wait_for(lambda: len(self.out_frames()) == 2), self.log())
        lines = self.box.log_lines()
        self.assertEqual(sum("Подключение транспорта" in l for l in lines), 1, self.log())
        io = [l for l in lines if "\tOut\tOK\t" in l]
        self.assertTrue(all("[%d]\tOut" % link in l for l in io), io)
        # A port named while connected waits for the next connection: the live link is reconfigured
        # with the line it was opened on, so it still describes that line to a newcomer.
        a.put(M.ComPort, os.path.join(self.box.dir, "elsewhere"))
        a.put(M.AnswerDelay, 300)
        # A value the link refuses is reported and not kept.
        with self.assertRaises(kc.AutomationError) as cm:
            a.put(M.AnswerDelay, -5)
        self.assertIn("-5", cm.exception.description)
        self.assertEqual(a.get(M.AnswerDelay), 300)
        c = self.create(dev.path)
        self.connect(c)
        self.assertEqual(c.call(M.ReadStatusWait, 14)[1][1:], [0x5A, 0])
        c.release()
        # The log is written in order: once c's request is there, a second opening would be too.
        self.assertTrue(wait_for(lambda: len(self.out_frames()) == 3), self.log())
        lines = self.box.log_lines()
        self.assertEqual(sum("Подключение транспорта" in l for l in lines), 1, self.log())
        self.assertTrue(all("[%d]\tOut" % link in l for l in lines if "\tOut\tOK\t" in l), self.log())
        # The link closes only with its last user.
        a.put(M.Connected, False)
        a.release()
        tr.put(pb.IAnyTransport.Connected, False)
        _, out = b.call(M.ReadStatusWait, 13)
        self.assertEqual(out[2], 0)
        self.assertNotIn("Удаление транспорта", self.log())
        b.release()
        self.wait_log("Удаление транспорта")


class Requests(MBCase):
    def test_instrument_functions_against_the_gauge_simulator(self):
        port = self.sim("--name", "SIMGAUGE")
        mb = self.create(port, ComSpeed=9600)
        self.connect(mb)
        _, out = mb.call(M.TestDeviceWait, 1, None, None)
        self.assertEqual(out[1:], [[0, 0xAAAA], 0])
        _, out = mb.call(M.GetDeviceNameWait, 2)
        self.assertEqual(out[1:], ["SIMGAUGE", 0])
        _, out = mb.call(M.GetDeviceInfoWait, 3)
        self.assertEqual((len(out[1]), out[2]), (7, 0))
        _, out = mb.call(M.SetDeviceModeWait, 4, 0, 0)
        self.assertEqual((len(out[3]), out[4]), (7, 0))
        mb.call(M.ResetDeviceCOMOption, 5)
        self.assertEqual(self.exchange_event(mb, 5)[1:], [1, 8, [1, 0xFF00], 0])
        # Archives: year byte is the low byte of Year, and the record type sizes the answer.
        record = [19, 19, 19, 19, 4, 4, 4]
        # (the gauge takes 0xE8 for the year 2232 and refuses the date; 24 is answered)
        mb.call(M.ReadTimeArch, 6, 0, 1, 2024, 1, 1, 0, 0, 0, record)
        self.assertEqual(self.exchange_event(mb, 6)[2], 65)
        mb.call(M.ReadTimeArch, 7, 0, 1, 24, 1, 1, 0, 0, 0, record)
        self.assertEqual(self.exchange_event(mb, 7)[4], 0)
        _, out = mb.call(M.ReadIndexArchWait, 8, 1, 1, 0, record)
        self.assertEqual((len(out[5]), out[6]), (7, 0))
        # Without the optional DataType nothing can be sized.
        mb.call(M.ReadTimeArch, 9, 0, 1, 24, 1, 1, 0, 0, 0)
        self.assertEqual(self.exchange_event(mb, 9)[4], MB_WRONG_TYPE)

        self.assertTrue(wait_for(lambda: any(f.startswith("01 41 00 01") for f in self.out_frames())))
        frames = self.out_frames()
        diag = bytes([1, 8, 0, 0, 0xAA, 0xAA])
        reset = bytes([1, 8, 0, 1, 0xFF, 0x00])
        self.assertIn(hexs(diag + crc16(diag)), frames)
        self.assertIn(hexs(reset + crc16(reset)), frames)
        arch = [f for f in frames if f.startswith("01 41 00 00 00 01 01 00 00 00 01 01")]
        self.assertEqual(sorted({f.split()[12] for f in arch}), ["18", "E8"])

    def test_registers_and_coils_against_pymodbus(self):
        port = self.pymodbus(3)
        mb = self.create(port, DeviceAddres=3, AnswerDelay=1000)
        self.connect(mb)
        _, out = mb.call(M.WriteHoldRegsWait, 1, 10, [pb.Variant(ui2=0x1234), pb.Variant(i2=-2)])
        self.assertEqual(out[3], 0)
        _, out = mb.call(M.ReadHoldRegsWait, 2, 10, 18, 2)
        self.assertEqual(out[4:], [[0x1234, 0xFFFE], 0])
        _, out = mb.call(M.ReadInputRegsWait, 3, 2, 18, 1)
        self.assertEqual(out[4:], [(2 * 0x0123 + 0x4000), 0])
        _, out = mb.call(M.WriteHoldBinsWait, 4, 5, [True, False, True])
        self.assertEqual(out[3], 0)
        _, out = mb.call(M.ReadHoldBinsWait, 5, 5, 3)
        self.assertEqual(out[3:], [[True, False, True], 0])
        _, out = mb.call(M.ReadInputBinsWait, 6, 0, 4)
        self.assertEqual(out[3:], [[True, False, False, True], 0])
        # An exception answer: the Result is the code and the value stays empty.
        _, out = mb.call(M.ReadHoldRegsWait, 7, 5000, 18, 1)
        self.assertEqual(out[4:], [None, 11])
        # Asynchronous twins report through OnExchange (QID, MBAddr, FunNumber, Value, Result).
        mb.call(M.ReadHoldRegs, 8, 0, 10, 18, 1)
        self.assertEqual(self.exchange_event(mb, 8), [8, 3, 3, 0x1234, 0])
        mb.call(M.WriteHoldRegs, 9, 0, 20, pb.Variant(ui2=7))
        self.assertEqual(self.exchange_event(mb, 9)[1:3], [3, 6])
        mb.call(M.Exchange, 10, 3, 3, 1, 0, 0, [0, 20, 0, 1])
        self.assertEqual(self.exchange_event(mb, 10)[1:], [3, 3, [2, 0, 7], 0])
        # A two-dimensional value cannot be copied: the master refuses it.
        two_d = pb.Variant()
        two_d.array.element_type = 12
        two_d.array.bounds.add(lower=0, count=1)
        two_d.array.bounds.add(lower=0, count=1)
        two_d.array.elements.add(ui2=1)
        _, out = mb.call(M.WriteHoldRegsWait, 11, 20, two_d)
        self.assertEqual(out[3], MB_WRONG_TYPE)

    def test_exchange_repeats_up_to_the_objects_retries(self):
        dev = self.device(address=1)
        # The device ends a request at 50 ms of silence: the repeats come well after that, so a slow
        # device thread never reads two of them as one.
        mb = self.create(dev.path, AnswerDelay=300)
        self.connect(mb)
        mb.call(M.Exchange, 1, 5, 3, 1, 0, 0, [0, 0, 0, 1])
        self.assertEqual(self.exchange_event(mb, 1)[1:], [5, 3, None, MB_NO_ANSWER])
        # The device thread may still be reading the last request when the result arrives.
        wait_for(lambda: len(dev.frames(5)) >= 10)
        self.assertEqual(len(dev.frames(5)), 10)
        mb.put(M.Retries, 2)
        mb.call(M.Exchange, 2, 6, 3, 9, 0, 0, [0, 0, 0, 1])
        self.assertEqual(self.exchange_event(mb, 2)[4], MB_NO_ANSWER)
        # The device thread may still be reading the last request when the result arrives.
        wait_for(lambda: len(dev.frames(6)) >= 2)
        self.assertEqual(len(dev.frames(6)), 2)

    def test_free_task_stops_a_periodic_request(self):
        dev = self.device()
        mb = self.create(dev.path, AnswerDelay=500, Retries=2)
        self.connect(mb)
        mb.call(M.ReadStatus, 1, 20)
        for _ in range(3):
            self.assertEqual(self.exchange_event(mb, 1)[4], 0)
        mb.call(M.FreeTask, 1)
        # Requests after FreeTask pass through the same master and link: a live periodic request would
        # run many times (every 20 ms) while the unanswered ones wait out their answer delays.
        for qid in range(2, 6):
            mb.call(M.ReadStatusWait, qid)
            mb.call(M.Exchange, 100 + qid, 9, 3, 1, 0, 0, [0, 0, 0, 1])
        mb.call(M.Exchange, 99, 9, 3, 1, 0, 0, [0, 0, 0, 1])
        seen = self.qids_until(mb, 99)
        # Answers that came before FreeTask may still wait in the client's queue, however many a slow
        # client left there. The master serves one request at a time, so the one answer that may have
        # been on its way when FreeTask came is out before the first answer to a later request.
        self.assertNotIn(1, seen[seen.index(102):], seen)
        # FreeAllTasks as well: nothing of the freed requests after the next answer.
        mb.call(M.ReadStatus, 200, 20)
        mb.call(M.ReadStatus, 201, 20)
        self.exchange_event(mb, 201)
        mb.call(M.FreeAllTasks)
        mb.call(M.Exchange, 98, 9, 3, 1, 0, 0, [0, 0, 0, 1])
        mb.call(M.Exchange, 97, 9, 3, 1, 0, 0, [0, 0, 0, 1])
        seen = self.qids_until(mb, 97)
        self.assertEqual(seen[seen.index(98):], [98, 97], seen)

    def test_events_flow_while_a_wait_call_holds_the_object(self):
        # The Wait request goes to an address whose answers the device holds back; the object's periodic
        # request to another address keeps reporting meanwhile.
        dev = self.device(address=1, held_address=9)
        mb = self.create(dev.path, DeviceAddres=9, AnswerDelay=500, Retries=100000)
        self.connect(mb)
        mb.call(M.Exchange, 1, 1, 7, 1, 20, 0, [])
        self.exchange_event(mb, 1)
        done = queue.Queue()
        waiter = threading.Thread(target=lambda: done.put(mb.call(M.ReadHoldRegsWait, 2, 0, 18, 1)[1]))
        waiter.start()
        self.assertTrue(wait_for(lambda: len(dev.frames(9)) >= 2))
        for _ in range(5):
            self.assertEqual(self.exchange_event(mb, 1)[4], 0)
        self.assertTrue(done.empty(), "the Wait call ended before its answer")
        dev.release.set()
        out = done.get(timeout=20)
        waiter.join()
        self.assertEqual(out[4:], [0x1234, 0])
        # The object's other calls were held up meanwhile and go on now.
        mb.call(M.FreeAllTasks)

    def test_server_stop_ends_a_wait_call_on_a_silent_device(self):
        # Without an answer the request would be repeated for hours; the stopping server hands the
        # call its result instead of waiting for it.
        dev = self.device(address=1, held_address=9)
        mb = self.create(dev.path, DeviceAddres=9, AnswerDelay=500, Retries=100000)
        self.connect(mb)
        done = queue.Queue()
        waiter = threading.Thread(target=lambda: done.put(mb.call(M.ReadHoldRegsWait, 2, 0, 18, 1)[1]),
                                  daemon=True)
        waiter.start()
        self.assertTrue(wait_for(lambda: len(dev.frames(9)) >= 2))
        self.assertEqual(stop_server(self.server), 0)
        self.assertEqual(done.get(timeout=20)[4:], [None, MB_NO_ANSWER])
        self.assertIn("Закрытие сервера", self.log())

    def test_release_and_session_end_free_the_workers(self):
        dev = self.device()
        mb = self.create(dev.path)
        self.connect(mb)
        mb.call(M.ReadStatus, 1, 20)
        self.exchange_event(mb, 1)
        mb.release()
        self.wait_log("Удаление мастера")
        self.wait_log("Удаление транспорта")
        # Another session's object ends with its session.
        other = kc.Session("unix:" + self.box.socket)
        obj = other.create(prog_id="KavrinSrv.MBComMaster")
        obj.put(M.ComPort, dev.path)
        obj.put(M.Connected, True)
        self.assertTrue(obj.get(M.Connected))
        other.close()
        self.assertTrue(wait_for(lambda: self.log().count("Удаление транспорта") == 2), self.log())


class DocsExample(MBCase):
    EXAMPLE = os.path.join(HERE, "..", "..", "..", "docs", "examples", "mbcommaster_read.py")

    def run_example(self, example, *args):
        # The sandbox's environment names the server's endpoint (KAVRIN_ENDPOINT); its own TMPDIR shows
        # whatever the example leaves behind.
        env = dict(self.box.env, TMPDIR=os.path.join(self.box.dir, "tmp"))
        os.makedirs(env["TMPDIR"], exist_ok=True)
        done = subprocess.run(["/usr/bin/python3", example, *args], env=env, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(os.listdir(env["TMPDIR"]), [], "the example left files behind")
        return done

    def test_the_example_client_reads_the_level_in_the_tree_and_installed(self):
        port = self.sim()
        # The tree's proto, given or found; then the installed layout, the proto where the package puts it.
        installed = os.path.join(self.box.dir, "root", "usr", "share")
        os.makedirs(os.path.join(installed, "doc", "kavrinsrv", "examples"))
        os.makedirs(os.path.join(installed, "kavrin", "proto"))
        shutil.copy(self.EXAMPLE, os.path.join(installed, "doc", "kavrinsrv", "examples"))
        shutil.copy(PROTO, os.path.join(installed, "kavrin", "proto"))
        for example, args in ((self.EXAMPLE, ("--proto", PROTO)), (self.EXAMPLE, ()),
                              (os.path.join(installed, "doc", "kavrinsrv", "examples", "mbcommaster_read.py"), ())):
            with self.subTest(example=example, args=args):
                done = self.run_example(example, port, *args)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertRegex(done.stdout, r"^Level: \d+\.\d{3} m$")
                level = float(done.stdout.split()[1])
                self.assertTrue(0 < level < 20, level)

    def test_without_a_server_the_example_says_so_in_one_line(self):
        port = self.sim()
        self.session.close()
        self.assertEqual(stop_server(self.server), 0)
        done = self.run_example(self.EXAMPLE, port)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        self.assertIn("no KavrinSrv answers at unix:" + self.box.socket, done.stderr)
        self.server = self.box.start_server()  # for tearDown's orderly stop
        self.session = kc.Session("unix:" + self.box.socket)


def main():
    global pb, M, EV, PROTO
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto", required=True)
    args, rest = parser.parse_known_args()
    PROTO = os.path.abspath(args.proto)
    pb, _ = kc.load_stubs(args.proto)
    M, EV = pb.IMBComMaster, pb.IMBComMasterEvents
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
