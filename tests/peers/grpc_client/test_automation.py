"""The automation interface driven by an independent Python gRPC client, against the test server with
a libmodbus slave on a virtual serial cable.

  /usr/bin/python3 test_automation.py --server PATH --proto PATH
"""

import argparse
import glob
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

import kavrin_client as kc

ARGS = None
pb = None


def wait_for(pred, limit=10.0):
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class ServerCase(unittest.TestCase):
    def extra_args(self):
        return []

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kavrin-py-")
        self.sock = os.path.join(self.dir, "run", "kavrinsrv.sock")
        self.server = subprocess.Popen(
            [ARGS.server, "--data", self.dir, "--endpoint", "unix:" + self.sock, "--cable"] + self.extra_args(),
            stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        self.assertTrue(line.startswith("READY"), line)
        self.remote_port = int(line.split()[2])
        self.port = os.path.join(self.dir, "dev")
        self.session = kc.Session("unix:" + self.sock)

    def tearDown(self):
        self.session.close()
        self.server.terminate()
        # Generous: under the thread sanitizer on a loaded machine the exit alone took over 30 s.
        rc = self.server.wait(timeout=120)
        self.server.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        # A clean stop: no crash, no sanitizer report in an instrumented build.
        self.assertEqual(rc, 0, "the server did not stop cleanly")

    def log(self):
        text = ""
        for name in glob.glob(os.path.join(self.dir, "Logs", "*")):
            with open(name, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def next_event(self, limit=10.0):
        return self.session.events.get(timeout=limit)

    def transport_props(self):
        return [0, self.port, 4, 0, 1000, 5, 1]

    MASTER_PROPS = [0, 5, 0, 0, 1, True, True]

    def open_link(self):
        tr = self.session.create(clsid=kc.guid_of(pb.AnyTransport))
        tr.call(pb.IClientsController.RegisterProcess, os.getpid(), iid=kc.guid_of(pb.IClientsController))
        tr.advise()
        tr.call(pb.IAnyTransport.SetProps, self.transport_props())
        tr.put(pb.IAnyTransport.Connected, True)
        obj, dispid, args, _ = self.next_event()
        self.assertEqual((obj, dispid), (tr.handle, pb.IAnyTransportEvents.OnStateChanged))
        self.assertEqual(args[:2], [3, 1])
        self.assertGreaterEqual(args[2], 0)
        return tr, args[2]

    def make_master(self, link):
        ma = self.session.create(prog_id="KavrinSrv.AnyMaster")
        ma.call(pb.IClientsController.RegisterProcess, os.getpid(), iid=kc.guid_of(pb.IClientsController))
        ma.advise()
        ma.call(pb.IAnyMaster.SetProps, self.MASTER_PROPS)
        ma.call(pb.IAnyMaster.SetTransportID, link)
        return ma


class TypicalSequence(ServerCase):
    def test_link_exchange_inplace_periodic_release(self):
        tr, link = self.open_link()
        self.assertEqual(tr.call(pb.IAnyTransport.GetID, -1)[1][0], link)
        self.assertTrue(tr.get(pb.IAnyTransport.Connected))
        ma = self.make_master(link)

        ma.call(pb.IAnyMaster.AddTask, [2, 77, 0, 100, 18, 4])
        obj, dispid, args, _ = self.next_event()
        self.assertEqual((obj, dispid), (ma.handle, pb.IAnyMasterEvents.OnExchange))
        result = args[0]
        self.assertEqual(result[1], 77)
        self.assertEqual(result[2], 5)
        self.assertEqual(result[5], pb.mbcOK)
        self.assertEqual(result[4], [1, 2, 3, 4])

        _, out = ma.call(pb.IAnyMaster.AddInplaceTask, [2, 78, 0, 100, 18, 2], None, 1000)
        self.assertEqual(out[1][1], 78)
        self.assertEqual(out[1][4], [1, 2])
        self.assertTrue(self.session.events.empty())

        ma.call(pb.IAnyMaster.AddTask, [2, 79, 30, 200, 18, 1])
        values = []
        for _ in range(5):
            _, _, args, _ = self.next_event()
            self.assertEqual(args[0][1], 79)
            values.append(args[0][4] if not isinstance(args[0][4], list) else args[0][4][0])
        self.assertEqual(values, sorted(set(values)))
        ma.call(pb.IAnyMaster.FreeTask, 79)
        # Results of 79 sent before FreeTask may still be on their way to this client, however slow it
        # was to read them. The master runs one request at a time and its events keep their order: once
        # a request made after FreeTask has reported, the freed one reports nothing more.
        ma.call(pb.IAnyMaster.AddTask, [2, 80, 0, 100, 18, 1])
        while True:
            _, _, args, _ = self.next_event()
            if args[0][1] == 80:
                break
            self.assertEqual(args[0][1], 79)
        time.sleep(0.7)
        self.assertTrue(self.session.events.empty(), "events after FreeTask")

        ma.release()
        tr.put(pb.IAnyTransport.Connected, False)
        _, _, args, _ = self.next_event()
        self.assertEqual(args, [2, 0, -1])
        tr.release()
        self.assertTrue(wait_for(lambda: "Удаление транспорта" in self.log()))

    def test_events_are_numbered_without_gaps(self):
        _, link = self.open_link()
        ma = self.make_master(link)
        ma.call(pb.IAnyMaster.AddTask, [2, 5, 10, 200, 18, 1])
        seqs = [self.next_event()[3] for _ in range(20)]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 20)))


class EdgeCases(ServerCase):
    def test_master_without_transport(self):
        ma = self.session.create(clsid=kc.guid_of(pb.AnyMaster))
        ma.advise()
        with self.assertRaises(kc.AutomationError):
            ma.call(pb.IAnyMaster.SetTransportID, 3)  # no master yet
        ma.call(pb.IAnyMaster.SetProps, self.MASTER_PROPS)
        ma.call(pb.IAnyMaster.AddTask, [2, 1, 0, 100, 18, 1])
        _, out = ma.call(pb.IAnyMaster.AddInplaceTask, [2, 2, 0, 100, 18, 1], None, 0)
        self.assertIsNone(out[1])
        time.sleep(0.5)
        self.assertTrue(self.session.events.empty())

    def test_second_connect_while_busy_is_ignored(self):
        tr = self.session.create(clsid=kc.guid_of(pb.AnyTransport))
        tr.advise()
        tr.call(pb.IAnyTransport.SetProps, self.transport_props())
        tr.put(pb.IAnyTransport.Connected, True)
        tr.put(pb.IAnyTransport.Connected, True)
        _, _, args, _ = self.next_event()
        self.assertEqual(args[:2], [3, 1])
        with self.assertRaises(queue.Empty):
            self.next_event(0.5)

    def test_second_sink_refused(self):
        tr = self.session.create(clsid=kc.guid_of(pb.AnyTransport))
        tr.advise()
        with self.assertRaises(kc.AutomationError) as cm:
            tr.advise()
        self.assertEqual(cm.exception.hresult, 0x80040201)

    def test_bad_property_arrays_give_readable_errors(self):
        tr = self.session.create(clsid=kc.guid_of(pb.AnyTransport))
        ma = self.session.create(clsid=kc.guid_of(pb.AnyMaster))
        lb1 = pb.Variant()
        lb1.array.element_type = 12
        lb1.array.bounds.add(lower=1, count=1)
        lb1.array.elements.add(i4=0)
        table = [
            (tr, pb.IAnyTransport.SetProps, 5, "one-dimensional"),
            (tr, pb.IAnyTransport.SetProps, lb1, "lower bound"),
            (tr, pb.IAnyTransport.SetProps, [], "empty"),
            (ma, pb.IAnyMaster.SetProps, "abc", "one-dimensional"),
            (ma, pb.IAnyMaster.SetProps, [0, 5], ""),
        ]
        for obj, dispid, value, text in table:
            with self.subTest(value=str(value)[:20]):
                with self.assertRaises(kc.AutomationError) as cm:
                    obj.call(dispid, value)
                self.assertIn(text, cm.exception.description)
                self.assertTrue(cm.exception.description)
        # Malformed wire values are refused too, and the server keeps serving.
        bad = pb.Variant()
        bad.array.element_type = 12
        bad.array.bounds.add(lower=0, count=3)
        with self.assertRaises(kc.AutomationError):
            tr.call(pb.IAnyTransport.SetProps, bad)
        _, link = self.open_link()
        self.assertGreaterEqual(link, 0)

    def test_unknown_session_and_class(self):
        with self.assertRaises(kc.AutomationError):
            self.session.create(prog_id="KavrinSrv.Nothing")
        with self.assertRaises(Exception):
            self.session.stub.CreateObject(pb.CreateObjectRequest(session_id="forged", prog_id="KavrinSrv.AnyMaster"))

    def test_session_end_releases_the_link(self):
        self.open_link()
        self.session.close()
        self.assertTrue(wait_for(lambda: "Удаление транспорта" in self.log(), 5.0), self.log())


TOKEN = "py-T0ken-93e1c5"


class RemoteEndpoint(ServerCase):
    def extra_args(self):
        self.certdir = tempfile.mkdtemp(prefix="kavrin-py-tls-")
        cert = os.path.join(self.certdir, "cert.pem")
        key = os.path.join(self.certdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        token = os.path.join(self.certdir, "token")
        with open(token, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token, 0o600)
        with open(cert, "rb") as f:
            self.cert = f.read()
        return ["--remote", "127.0.0.1:0", "--cert", cert, "--key", key, "--token-file", token]

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.certdir, ignore_errors=True)

    def remote_session(self, token):
        creds = grpc.ssl_channel_credentials(root_certificates=self.cert)
        return kc.Session("localhost:%d" % self.remote_port, credentials=creds, token=token)

    def test_token_required_and_never_logged(self):
        self.assertGreater(self.remote_port, 0)
        s = self.remote_session(TOKEN)
        obj = s.create(prog_id="KavrinSrv.AnyTransport")
        self.assertEqual(obj.call(pb.IAnyTransport.GetID, -1)[1][0], -1)
        s.close()
        for token in (None, "py-T0ken-93e1c6", TOKEN[:-1]):
            with self.subTest(token=token):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.remote_session(token)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
        # Plain TCP without TLS gets nothing either.
        with self.assertRaises(grpc.RpcError):
            kc.Session("127.0.0.1:%d" % self.remote_port, token=TOKEN)
        self.assertTrue(wait_for(lambda: "ключ клиента" in self.log()), self.log())
        self.assertNotIn(TOKEN, self.log())


def main():
    global ARGS, pb
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--proto", required=True)
    ARGS, rest = parser.parse_known_args()
    pb, _ = kc.load_stubs(ARGS.proto)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
