"""KavrinSrv as a program: start-up and shut-down, switches, registration, activation by a client,
start-up settings."""

import errno
import glob
import os
import pty
import re
import shutil
import subprocess
import threading
import time
import unittest

from kavrin_testlib import (CTL, SRV, START_BANNER, STOP_BANNER, RtuDevice, Sandbox, stop_server, wait_for)


def link(port, *extra):
    return ["modbus", "--transport", "rs232", "--port", port, "--speed", "9600", "--addr", "1", *extra]


class ServerProgramTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def test_sigterm_during_periodic_requests_stops_in_order_and_writes_every_record(self):
        sim, port = self.box.start_sim("--addr", "1")
        srv = self.box.start_server()
        poller = self.box.spawn([CTL, *link(port, "--period", "50", "--repeat", "100000"), "read-input", "49210", "1", "f32"])
        self.assertTrue(wait_for(lambda: self.box.log_text().count("\tIn\tOK\t") >= 3, 20), self.box.log_text())

        self.assertEqual(stop_server(srv), 0)
        lines = self.box.log_lines()
        stamps = [l.split("\t", 1)[1] if "\t" in l else l for l in lines]
        self.assertEqual(stamps[0], START_BANNER)
        # Everything the server queued reached the file before the closing banner, which is last.
        self.assertEqual(stamps[-1], STOP_BANNER)
        self.assertEqual(stamps.count(START_BANNER), 1)
        deletion = [i for i, s in enumerate(stamps) if s.startswith("Удаление транспорта RS232")]
        self.assertTrue(deletion, "the link was not closed before the end:\n" + "\n".join(lines))
        self.assertLess(deletion[-1], len(stamps) - 1)
        # The client sees its server go away and ends with a failure of its own.
        self.assertNotEqual(poller.wait(30), 0)

    def test_registration_switches_in_any_case_write_and_remove_the_registration(self):
        reg = os.path.join(self.box.data_dir, "KavrinSrv.registration")
        for switch in ("/REGSERVER", "-regserver", "/RegServerPerUser"):
            r = subprocess.run([SRV, switch], env=self.box.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertFalse(os.path.exists(self.box.socket), "registration must not start serving")
            with open(reg) as f:
                self.assertIn(SRV, f.read())
        r = subprocess.run([SRV, "-UnregServer"], env=self.box.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(reg))

    def test_client_started_server_ends_after_the_last_release(self):
        r = subprocess.run([SRV, "/RegServer"], env=self.box.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        sim, port = self.box.start_sim("--addr", "1")
        self.assertFalse(os.path.exists(self.box.socket))
        r = self.box.ctl(*link(port), "read-holding", "0", "1", "u16")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"result":0', r.stdout)
        # The server kavrinctl started ends by itself once kavrinctl released its objects.
        self.assertTrue(wait_for(lambda: STOP_BANNER in self.box.log_text(), 20), self.box.log_text())
        self.assertTrue(wait_for(lambda: not os.path.exists(self.box.socket), 10))

    def stop_bits_for(self, ini_text, parity="none"):
        if ini_text is not None:
            self.box.write_ini(ini_text)
        dev = RtuDevice(address=1)
        try:
            srv = self.box.start_server()
            r = self.box.ctl(*link(dev.path, "--parity", parity), "status")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn('"value":90', r.stdout)
            stop_server(srv)
            self.assertTrue(dev.formats)
            return dev.formats[-1]
        finally:
            dev.close()

    def test_ten_bits_for_all(self):
        # Absent: parity none sends two stop bits, as with the key set; 0 gives one stop bit.
        cases = [(None, "none", True), ("[Main]\nTenBitsForAll=1\n", "none", True),
                 ("[Main]\nTenBitsForAll=0\n", "none", False), ("[Main]\nTenBitsForAll=0\n", "even", False)]
        for ini, parity, two_stop_bits in cases:
            with self.subTest(ini=ini, parity=parity):
                self.box.close()
                self.box = Sandbox()
                cstopb, csize = self.stop_bits_for(ini, parity)
                self.assertEqual(cstopb, two_stop_bits)

    def test_unknown_switches_and_stray_arguments_are_refused_before_serving(self):
        for args in (["/bogus"], ["stray"], ["-Embedding", "--regservr"]):
            with self.subTest(args=args):
                r = subprocess.run([SRV, *args], env=self.box.env, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(args[-1], r.stderr)
                self.assertIn("--help", r.stderr)
                self.assertFalse(os.path.exists(self.box.socket), "a refused command line must not serve")
        r = subprocess.run([SRV, "--help"], env=self.box.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertIn("refused (exit status 2)", r.stdout)

    def test_bad_settings_are_reported_and_defaults_kept(self):
        # A remote endpoint without a usable token file stays closed; local clients are still served.
        self.box.write_ini("[Main]\nTenBitsForAll=maybe\nHighPriority=perhaps\n"
                           "[Remote]\nEnabled=1\nAddress=127.0.0.1:0\nTokenFile=/nonexistent/token\n")
        srv = self.box.start_server()
        dev = RtuDevice(address=1)
        try:
            r = self.box.ctl(*link(dev.path), "status")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(dev.formats[-1][0], "the default (two stop bits for parity none) was not kept")
        finally:
            dev.close()
        self.assertEqual(stop_server(srv), 0)
        err = srv.stderr.read()
        for text in ("TenBitsForAll=maybe", "HighPriority=perhaps", "remote endpoint stays off"):
            self.assertIn(text, err)
        self.assertIn("TenBitsForAll=maybe", self.box.log_text())


    def test_a_remote_endpoint_that_cannot_open_leaves_the_local_one_serving(self):
        cases = [("no address", "Address=\nCertFile={cert}\nKeyFile={cert}\n", "no address"),
                 ("missing certificate", "Address=127.0.0.1:0\nCertFile=/nonexistent.pem\nKeyFile=/nonexistent.pem\n",
                  "Cannot read /nonexistent.pem"),
                 ("certificate not PEM", "Address=127.0.0.1:0\nCertFile={cert}\nKeyFile={cert}\n",
                  "no PEM certificate")]
        for what, remote, reason in cases:
            with self.subTest(what):
                self.box.close()
                self.box = Sandbox()
                token = os.path.join(self.box.dir, "token")
                with open(token, "w") as f:
                    f.write("s3cret-token\n")
                os.chmod(token, 0o600)
                cert = os.path.join(self.box.dir, "cert.pem")
                with open(cert, "w") as f:
                    f.write("not a certificate\n")
                self.box.write_ini("[Remote]\nEnabled=1\nTokenFile=%s\n%s" % (token, remote.format(cert=cert)))
                srv = self.box.start_server()
                dev = RtuDevice(address=1)
                try:
                    r = self.box.ctl(*link(dev.path), "status")
                    self.assertEqual(r.returncode, 0, r.stderr + self.box.log_text())
                finally:
                    dev.close()
                self.assertIsNone(srv.poll())
                log = self.box.log_text()
                self.assertIn("удалённый доступ закрыт: ", log)
                self.assertIn(reason, log)
                self.assertNotIn("s3cret-token", log)
                self.assertEqual(stop_server(srv), 0)

    def test_high_priority_reaches_every_thread_of_the_server(self):
        self.box.write_ini("[Main]\nHighPriority=1\n")
        dev = RtuDevice(address=1)
        srv = self.box.start_server()
        try:
            r = self.box.ctl(*link(dev.path), "status")  # links and masters have come and gone
            self.assertEqual(r.returncode, 0, r.stderr)
            poller = self.box.spawn([CTL, *link(dev.path, "--period", "100", "--repeat", "100000"), "status"])
            self.assertTrue(wait_for(lambda: self.box.log_text().count("\tIn\tOK\t") >= 3, 20))
            nices = {}
            for tid in os.listdir("/proc/%d/task" % srv.pid):
                with open("/proc/%d/task/%s/stat" % (srv.pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                nices[tid] = int(fields[16])  # field 19 of stat
            poller.kill()
            if "Не удалось повысить приоритет процесса" in self.box.log_text():
                self.skipTest("raising the priority is not allowed here (the refusal was logged)")
            self.assertTrue(all(n == -10 for n in nices.values()), nices)
        finally:
            stop_server(srv)
            dev.close()

    def test_runs_without_per_thread_heap_caches_and_keeps_a_tunable_given_to_it(self):
        def environ(pid):
            # glibc may cut GLIBC_TUNABLES into its parts in place: look at the raw bytes.
            with open("/proc/%d/environ" % pid, "rb") as f:
                return f.read().decode()

        cases = [(None, ["glibc.malloc.tcache_count=0"], []),
                 ("glibc.malloc.trim_threshold=262144",
                  ["glibc.malloc.trim_threshold=262144", "glibc.malloc.tcache_count=0"], []),
                 ("glibc.malloc.tcache_count=3", ["glibc.malloc.tcache_count=3"], ["tcache_count=0"])]
        for given, present, absent in cases:
            with self.subTest(given=given):
                self.box.env.pop("GLIBC_TUNABLES", None)
                if given:
                    self.box.env["GLIBC_TUNABLES"] = given
                srv = self.box.start_server()
                try:
                    env = environ(srv.pid)
                    with open("/proc/%d/comm" % srv.pid) as f:
                        comm = f.read().strip()
                finally:
                    rc = stop_server(srv)
                for text in present:
                    self.assertIn(text, env)
                for text in absent:
                    self.assertNotIn(text, env)
                # The same process serves under its own name, started once, and stops as usual.
                self.assertEqual(comm, "KavrinSrv")
                self.assertEqual(rc, 0)
                self.assertEqual(self.box.log_text().count(START_BANNER), 1, self.box.log_text())
                self.assertEqual(srv.stderr.read(), "")
                shutil.rmtree(os.path.join(self.box.data_dir, "Logs"))

    def test_threads_of_a_burst_of_clients_end_when_the_clients_leave(self):
        srv = self.box.start_server()

        def names():
            found = []
            for tid in os.listdir("/proc/%d/task" % srv.pid):
                try:
                    with open("/proc/%d/task/%s/comm" % (srv.pid, tid)) as f:
                        found.append(f.read().strip())
                except OSError:
                    pass
            return sorted(found)

        def threads():
            # gRPC's executor adds threads under load up to twice the processors and never ends them; it
            # is gRPC's own bound, outside the server's hands.
            return len([n for n in names() if not n.startswith("default-execut")])

        before = threads()
        # Silent devices: every client's call waits for its answer, so the calls run at once.
        devices = [pty.openpty() for _ in range(16)]
        try:
            clients = [self.box.spawn([CTL, *link(os.ttyname(slave), "--answer-delay", "3000"),
                                       "read-holding", "0", "1", "u16"]) for _, slave in devices]
            for c in clients:
                c.wait(120)
                self.assertNotEqual(c.returncode, 0)  # no answer
            peak = self.box.log_text().count("Создание транспорта")
            self.assertEqual(peak, len(devices))
            # Links, masters and the call threads of the burst go; gRPC keeps a few threads waiting.
            self.assertTrue(wait_for(lambda: threads() <= before + 4, 120),
                            "threads before any client %d, now %d: %s" % (before, threads(), ", ".join(names())))
            self.assertEqual(srv.poll(), None)
        finally:
            stop_server(srv)
            for master, slave in devices:
                os.close(master)
                os.close(slave)

    def test_a_full_log_disk_loses_whole_lines_and_says_how_many_once_there_is_room(self):
        # A real full file system: a small tmpfs over the log folder, in a mount namespace of the server's own.
        if not shutil.which("unshare") or subprocess.run(["unshare", "-rm", "true"]).returncode != 0:
            self.skipTest("no unprivileged mount namespaces here")
        logs = os.path.join(self.box.data_dir, "Logs")
        os.makedirs(logs)
        sim, port = self.box.start_sim("--addr", "1")
        srv = self.box.spawn(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=512k tmpfs "$1" && exec "$2"',
                              "sh", logs, SRV])
        errors = []
        reader = threading.Thread(target=lambda: errors.extend(srv.stderr), daemon=True)
        reader.start()
        # unshare and sh exec the server: the same process, whose view of the folder is the tmpfs.
        inside = "/proc/%d/root%s" % (srv.pid, logs)

        def log_text():
            text = ""
            for name in sorted(glob.glob(os.path.join(inside, "*.log"))):
                with open(name, encoding="utf-8", errors="replace", newline="") as f:
                    text += f.read()
            return text

        try:
            self.assertTrue(wait_for(lambda: START_BANNER in log_text(), 60), "".join(errors))
            poller = self.box.spawn([CTL, *link(port, "--period", "20", "--repeat", "1000000"),
                                     "read-input", "49210", "1", "f32"])
            self.assertTrue(wait_for(lambda: log_text().count("\tIn\tOK\t") >= 3, 30))
            filler = os.path.join(inside, "filler")
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
            # The keeper has met the full disk (it says so on standard error once).
            self.assertTrue(wait_for(lambda: any("No space left" in l for l in errors), 60), "".join(errors))
            full = log_text()
            self.assertIsNone(poller.poll(), "serving must go on")
            os.remove(filler)
            report = re.compile(r"LogKeeper: неожиданная ошибка: не записано строк журнала: (\d+) с "
                                r"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}) \(.*No space left on device\)")
            self.assertTrue(wait_for(lambda: report.search(log_text()), 60), log_text()[-2000:])
            self.assertTrue(wait_for(lambda: log_text().split("не записано строк журнала")[1].count("\tIn\tOK\t") >= 3,
                                     30))
            self.assertIsNone(poller.poll(), "serving must go on")
            text = log_text()  # the tmpfs goes with the server
        finally:
            rc = stop_server(srv)
        self.assertEqual(rc, 0)
        # The first line written once there was room again is the report, with a count and a time.
        self.assertTrue(text.startswith(full), "lines written on a full disk were left in the file")
        m = report.match(text[len(full):], 24)
        self.assertTrue(m, text[len(full):][:500])
        self.assertGreater(int(m.group(1)), 0)
        stamp = re.compile(r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\t")
        for line in text.split("\r\n"):
            if line:
                # Whole lines only: one time stamp with its tab at the start, none glued on later.
                self.assertTrue(stamp.match(line), repr(line))
                self.assertEqual(len(stamp.findall(line)), 1, repr(line))

    def test_a_clean_stop_keeps_the_settings_files_layout_and_line_ends(self):
        ini = os.path.join(self.box.data_dir, "KavrinSrv.ini")
        for eol in ("\n", "\r\n"):
            with self.subTest(eol=repr(eol)):
                text = eol.join(["[Main]", "TenBitsForAll=1", "", "[LogKeeper]", "KeepLog=1", "NoDebugMessages=1",
                                 "", "[Com]", "ByteTimeoutMultiplier=5", ""])
                os.makedirs(self.box.data_dir, exist_ok=True)
                with open(ini, "w", newline="") as f:
                    f.write(text)
                self.assertEqual(stop_server(self.box.start_server()), 0)
                with open(ini, newline="") as f:
                    self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main()
