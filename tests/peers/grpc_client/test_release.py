"""Releasing a link never blocks the server, an abort reaches only its own link, and a refused property
array says why: the real KavrinSrv driven by the Python client made from the proto alone, against silent
devices of the tests' own (pseudo-terminals, a UDP socket) and the modem simulator.

  /usr/bin/python3 test_release.py --proto PATH   (KAVRIN_SRV, KAVRIN_MODEM_SIM in the environment)

The bounds below are loose on purpose: the faults they catch are unbounded blocks (a device that never
answers, time-outs of 24 days), so limits of several seconds catch them without failing on a loaded
machine.
"""

import argparse
import datetime
import os
import select
import signal
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "integration", "shell"))

import kavrin_client as kc  # noqa: E402
from kavrin_testlib import STOP_BANNER, RtuDevice, Sandbox, wait_for  # noqa: E402

MODEM_SIM = os.environ.get("KAVRIN_MODEM_SIM", "")
pb = None
PROTO = None

FOREVER_MS = 2147483647  # the longest time-out a property array may give: 24.8 days
CONNECT_LIMIT = 10.0  # another client's link comes up within this while a release is under way
STOP_LIMIT = 20.0  # SIGTERM to the server's last log line
EXIT_LIMIT = 90.0  # SIGTERM to the end of the process (a sanitizer's exit adds to the server's own)
MASTER_PROPS = [0, 1, 0, 0, 1, True, True]
READ_TASK = [2, 1, 0, 100, 18, 1]  # one-shot read of one holding register, QID 1


class SilentDevice(RtuDevice):
    """A serial device that records every request and never answers."""

    def answer(self, frame):
        return None


class SilentUdpDevice:
    """A UDP device that takes every datagram and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = threading.Event()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            if select.select([self.sock], [], [], 0.1)[0]:
                self.sock.recv(2048)
                self.received.set()

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.sock.close()


def log_time(line):
    """The time stamp of a log line as a local datetime."""
    return datetime.datetime.strptime(line.split("\t", 1)[0], "%d.%m.%Y %H:%M:%S.%f")


class ServerCase(unittest.TestCase):
    INI = ""  # settings file of the server, if any

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        if self.INI:
            self.box.write_ini(self.INI)
        self.closers = []
        self.addCleanup(lambda: [c() for c in reversed(self.closers)])
        self.server = self.box.start_server()
        self.session = kc.Session("unix:" + self.box.socket)
        self.addCleanup(self.session.close)
        self.seen = {}  # object handle -> [(dispid, args)]

    # ---- devices ----

    def serial_device(self):
        d = SilentDevice()
        self.closers.append(d.close)
        return d

    def udp_device(self):
        d = SilentUdpDevice()
        self.closers.append(d.close)
        return d

    def modem(self, *args):
        p = self.box.spawn([MODEM_SIM, *args])

        def stop():  # before the devices it relays to go
            p.terminate()
            p.wait(60)

        self.closers.append(stop)
        self.assertTrue(select.select([p.stdout], [], [], 20)[0], "the modem simulator printed no port")
        return p.stdout.readline().strip()

    # ---- objects and events ----

    def events(self, obj, until, limit):
        """Collects the events of every object until until(events of obj) holds or limit seconds pass;
        the events of obj."""
        end = time.monotonic() + limit
        mine = self.seen.setdefault(obj.handle, [])
        while not until(mine):
            left = end - time.monotonic()
            if left <= 0:
                break
            try:
                handle, dispid, args, _ = self.session.events.get(timeout=left)
            except Exception:  # queue.Empty
                break
            self.seen.setdefault(handle, []).append((dispid, args))
        return mine

    def states(self, tr):
        return [args[1] for dispid, args in self.seen.get(tr.handle, [])
                if dispid == pb.IAnyTransportEvents.OnStateChanged]

    def wait_state(self, tr, wanted, limit):
        """The link states tr heard until one of wanted came (or the limit passed)."""
        self.events(tr, lambda _: any(s in wanted for s in self.states(tr)), limit)
        return self.states(tr)

    def transport(self, props):
        tr = self.session.create(clsid=kc.guid_of(pb.AnyTransport))
        tr.call(pb.IClientsController.RegisterProcess, os.getpid(), iid=kc.guid_of(pb.IClientsController))
        tr.advise()
        tr.call(pb.IAnyTransport.SetProps, props)
        return tr

    def connect(self, props, limit=30.0):
        """A connected link; its automation object and ID."""
        tr = self.transport(props)
        tr.put(pb.IAnyTransport.Connected, True)
        states = self.wait_state(tr, (0, 1), limit)
        self.assertIn(1, states, "the link did not come up: states %s\n%s" % (states, self.box.log_text()))
        return tr, tr.call(pb.IAnyTransport.GetID, -1)[1][0]

    def master(self, link):
        ma = self.session.create(clsid=kc.guid_of(pb.AnyMaster))
        ma.advise()
        ma.call(pb.IAnyMaster.SetProps, MASTER_PROPS)
        ma.call(pb.IAnyMaster.SetTransportID, link)
        return ma

    def exchange_done(self, ma, limit):
        got = self.events(ma, lambda ev: any(d == pb.IAnyMasterEvents.OnExchange for d, _ in ev), limit)
        return [args[0] for d, args in got if d == pb.IAnyMasterEvents.OnExchange]

    def stop_server(self):
        """SIGTERM: the server logs its last line within STOP_LIMIT and ends cleanly."""
        sent = datetime.datetime.now()
        self.server.send_signal(signal.SIGTERM)
        try:
            rc = self.server.wait(EXIT_LIMIT)
        except Exception:
            self.server.kill()
            self.server.wait()
            self.fail("the server did not end within %d s of SIGTERM\n%s" % (EXIT_LIMIT, self.box.log_text()))
        self.assertEqual(rc, 0, "the server did not stop cleanly")
        banners = [l for l in self.box.log_lines() if l.endswith(STOP_BANNER)]
        self.assertTrue(banners, self.box.log_text())
        took = (log_time(banners[-1]) - sent).total_seconds()
        self.assertLess(took, STOP_LIMIT, "the server took %.1f s to stop" % took)


class ReleaseNeverBlocks(ServerCase):
    """Per link kind: a silent device, a release in the middle of an exchange that would wait for ever,
    another client's link coming up at once, and SIGTERM ending the server."""

    def release_mid_exchange(self, props, exchange_started, other_props):
        tr, link = self.connect(props)
        ma = self.master(link)
        ma.call(pb.IAnyMaster.AddTask, READ_TASK)
        self.assertTrue(wait_for(exchange_started, 20), "the request never reached the device")

        tr.put(pb.IAnyTransport.Connected, False)
        started = time.monotonic()
        other, _ = self.connect(other_props, CONNECT_LIMIT)
        self.assertLess(time.monotonic() - started, CONNECT_LIMIT)
        # The released link has gone, and its request was finished rather than lost.
        deleted = "Удаление транспорта %s [%d]" % (self.kind_name, link)
        self.assertTrue(wait_for(lambda: deleted in self.box.log_text(), CONNECT_LIMIT), self.box.log_text())
        results = self.exchange_done(ma, CONNECT_LIMIT)
        self.assertEqual(len(results), 1, self.box.log_text())
        self.assertEqual(results[0][1], 1)  # the QID
        self.assertNotEqual(results[0][5], pb.mbcOK)

        # An exchange in progress on the other link must not hold the stop either.
        self.stop_server()

    def test_rs232(self):
        self.kind_name = "RS232"
        device, other = self.serial_device(), self.serial_device()
        self.release_mid_exchange([0, device.path, 3, 0, FOREVER_MS, 5, 1], lambda: device.requests,
                                  [0, other.path, 3, 0, 1000, 5, 1])

    def test_rs485(self):
        self.kind_name = "RS485"
        device, other = self.serial_device(), self.serial_device()
        self.release_mid_exchange([1, device.path, 3, FOREVER_MS, 5, 1, 0], lambda: device.requests,
                                  [1, other.path, 3, 1000, 5, 1, 0])

    def test_tftp(self):
        self.kind_name = "TrivialFTP"
        device, other = self.udp_device(), self.udp_device()
        self.release_mid_exchange([3, "127.0.0.1", device.port, FOREVER_MS], device.received.is_set,
                                  [3, "127.0.0.1", other.port, FOREVER_MS])

    def test_modem(self):
        self.kind_name = "Модемное соединение"
        far_end, other = self.serial_device(), self.serial_device()
        port = self.modem("--relay", far_end.path, "--number", "555=connect", "--dial-delay", "100")
        props = [2, port, 3, 0, FOREVER_MS, 5, 1, "", False, "555", 30, 1, 1, False, 0, False]
        self.release_mid_exchange(props, lambda: far_end.requests, [0, other.path, 3, 0, 1000, 5, 1])

    def test_stop_while_a_tftp_exchange_waits(self):
        # No release at all: the stop itself ends the exchange that would wait 24 days.
        device = self.udp_device()
        _, link = self.connect([3, "127.0.0.1", device.port, FOREVER_MS])
        self.master(link).call(pb.IAnyMaster.AddTask, READ_TASK)
        self.assertTrue(wait_for(device.received.is_set, 20), "the request never reached the device")
        self.stop_server()


class AbortReachesItsOwnLink(ServerCase):
    INI = "[LogKeeper]\nNoDebugMessages=0\n"  # the modem logs the abort of its sequence at once

    def test_abort_of_a_connected_link_leaves_another_dial_alone(self):
        device = self.serial_device()
        connected, _ = self.connect([0, device.path, 3, 0, 1000, 5, 1])
        port = self.modem("--default", "silent")
        dialling = self.transport([2, port, 3, 0, 1000, 5, 1, "", False, "555", 600, 1, 1, False, 0, False])
        dialling.put(pb.IAnyTransport.Connected, True)
        self.assertIn(6, self.wait_state(dialling, (6, 0), 30), self.box.log_text())
        link = dialling.call(pb.IAnyTransport.GetID, -1)[1][0]
        aborted = "[%d] TModemTransport.Connect on EAbort" % link

        connected.call(pb.IAnyTransport.AddTask, 2)  # its link is up: there is nothing of its own to abort
        self.assertFalse(wait_for(lambda: aborted in self.box.log_text(), 2), "another client's abort ended this dial")
        self.assertNotIn(15, self.states(dialling))
        self.assertTrue(connected.get(pb.IAnyTransport.Connected))

        dialling.call(pb.IAnyTransport.AddTask, 2)  # its own dial: ends at once, then hangs up
        self.assertTrue(wait_for(lambda: aborted in self.box.log_text(), 20), self.box.log_text())
        self.assertIn(0, self.wait_state(dialling, (0,), 30), self.box.log_text())
        self.assertEqual(self.states(dialling)[-2:], [15, 0])


class RefusalSaysWhy(ServerCase):
    def test_refused_arrays_name_the_element_and_the_rule(self):
        modem = [2, "/dev/null-modem", 3, 0, 1000, 5, 1, "", False, "555", 60, 1, 5, False, 0, False]

        def changed(base, index, value):
            props = list(base)
            props[index] = value
            return props

        cases = [
            (changed(modem, 9, "555\r1"), "element 9 (telephone number): a control character (code 13) is not allowed"),
            (changed(modem, 7, "AT\x1bZ"), "element 7 (initialisation command): a control character (code 27)"),
            (changed(modem, 10, -5), "element 10 (connection timeout, s): must be from 0 to 4294967, got -5"),
            (modem[:7], "element 7 (initialisation command): missing: the array has 7 elements"),
            ([4, 0x1209, 1, -1, 500, 1, 0], "element 3 (read timeout, ms (0: none)): must be from 0 to 2147483647, got -1"),
            ([3, "127.0.0.1", 70000], "element 2 (device UDP port): must be from 0 to 65535, got 70000"),
            ([3, "127.0.0.1", 69, -1], "element 3 (read timeout, ms): must be from 0 to 2147483647, got -1"),
            ([0, "/dev/ttyS0", 9, 0, 1000, 5, 1], "element 2 (speed index): must be from 0 to 8, got 9"),
            ([1, "/dev/ttyS0", 3, -20, 5, 1, 0], "element 3 (answer delay, ms): must be from 0 to 2147483647, got -20"),
            ([9, "x"], "element 0 (transport kind): no transport of kind 9"),
            ([0, "/dev/ttyS0", "fast", 0, 1000, 5, 1], "element 2 (speed index): "),
        ]
        for props, text in cases:
            with self.subTest(text=text):
                tr = self.transport([0, "/dev/ttyS0", 3, 0, 1000, 5, 1])
                with self.assertRaises(kc.AutomationError) as refused:
                    tr.call(pb.IAnyTransport.SetProps, props)
                self.assertIn("AnyTransport.SetProps: " + text, refused.exception.description)
                self.assertTrue(wait_for(lambda: "массив свойств транспорта отклонён: " + text in self.box.log_text(),
                                         10), self.box.log_text())
                tr.release()
        log = self.box.log_text()
        self.assertNotIn("Неожиданная ошибка", log)
        self.assertNotIn("Serial port is not open", log)

    def test_connected_without_an_array_says_so(self):
        tr = self.session.create(clsid=kc.guid_of(pb.AnyTransport))
        with self.assertRaises(kc.AutomationError) as refused:
            tr.put(pb.IAnyTransport.Connected, True)
        self.assertIn("AnyTransport.Connected: no transport property array", refused.exception.description)
        self.assertFalse(tr.get(pb.IAnyTransport.Connected))

    def test_an_array_matching_a_shared_link_is_checked_like_a_new_one(self):
        device = self.udp_device()
        _, link = self.connect([3, "127.0.0.1", device.port, 500])
        second = self.transport([3, "127.0.0.1", device.port + 1, 500])
        with self.assertRaises(kc.AutomationError) as refused:
            second.call(pb.IAnyTransport.SetProps, [3, "127.0.0.1", device.port, -1])
        self.assertIn("element 3 (read timeout, ms)", refused.exception.description)
        # A sound array for the same device shares the link.
        _, shared = self.connect([3, "127.0.0.1", device.port, 700])
        self.assertEqual(shared, link)


def main():
    global pb, PROTO
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto", required=True)
    args, rest = parser.parse_known_args()
    PROTO = args.proto
    pb, _ = kc.load_stubs(PROTO)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
