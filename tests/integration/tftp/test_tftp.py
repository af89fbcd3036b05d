"""KavrinSrv, kavrinctl and the gauge simulator over UDP: TFTP exchanges directly and through danted."""

import json
import os
import re
import select
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from kavrin_testlib import SIM, Sandbox, wait_for  # noqa: E402

RUN_DANTED = os.path.join(os.path.dirname(__file__), "..", "..", "peers", "tftp", "run_danted.sh")
PROXY_USER = "kavrinproxy"
PROXY_PASSWORD = "Relay-pw-5521"
READ = ["read-input", "49210", "2", "f32"]


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TftpEndToEnd(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.write_ini("[LogKeeper]\nKeepLog=1\nNoDebugMessages=1\n")
        self.box.start_server()

    def start_sim(self, *args):
        p = self.box.spawn([SIM, "--tftp", "127.0.0.1:0", *args])
        if not select.select([p.stdout], [], [], 20)[0]:
            raise AssertionError("the gauge simulator printed no address")
        host, port = p.stdout.readline().strip().rsplit(":", 1)
        self.assertEqual(host, "127.0.0.1")
        return int(port)

    def start_relay(self):
        if os.geteuid() != 0:
            self.skipTest("danted's private mount namespace needs root")
        folder = os.path.join(self.box.dir, "danted")
        os.makedirs(folder)
        port = free_port(socket.SOCK_STREAM)
        self.box.spawn(["/bin/bash", RUN_DANTED, folder, str(port), PROXY_USER, PROXY_PASSWORD])

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return True
            except OSError:
                return False

        self.assertTrue(wait_for(listening, 20), "danted did not start")
        return port

    def ctl(self, port, *args, env=None):
        cmd = ["modbus", "--transport", "tftp", "--host", "127.0.0.1", "--udp-port", str(port), *args]
        if env:
            saved = dict(self.box.env)
            self.box.env.update(env)
            try:
                return self.box.ctl(*cmd)
            finally:
                self.box.env = saved
        return self.box.ctl(*cmd)

    def result(self, run):
        lines = [json.loads(l) for l in run.stdout.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, run.stdout + run.stderr)
        return lines[0]

    def test_reads_the_gauge_directly(self):
        port = self.start_sim()
        run = self.ctl(port, *READ)
        self.assertEqual(run.returncode, 0, run.stderr)
        r = self.result(run)
        self.assertEqual(r["result"], 0)
        distance, level = r["value"]
        self.assertAlmostEqual(distance + level, 20.0, places=3)
        self.assertIn("Подключение транспорта TrivialFTP (Host: 127.0.0.1; Port: %d)" % port, self.box.log_text())

    def test_device_faults_fail_the_exchange_with_their_text(self):
        cases = [("error", "Error"), ("block2", "Wrong packet number 2"), ("short", "Wrong tftp answer length"),
                 ("silence", "TFTP timeout")]
        for fault, text in cases:
            with self.subTest(fault=fault):
                port = self.start_sim("--tftp-fault", fault)
                run = self.ctl(port, "--read-timeout", "500", *READ)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(self.result(run)["result"], 1)  # no answer
                self.assertIn("kavrinctl: the link's last error: " + text, run.stderr)
                pattern = r"\tОшибка в транспорте \d+: " + re.escape(text) + "$"
                self.assertTrue(wait_for(lambda: any(re.search(pattern, l) for l in self.box.log_lines()), 10),
                                self.box.log_text())

    def test_reads_through_danted_and_keeps_the_password_out_of_sight(self):
        port = self.start_sim()
        relay = self.start_relay()
        password_file = os.path.join(self.box.dir, "proxy-password")
        with open(password_file, "w") as f:
            f.write(PROXY_PASSWORD + "\n")
        proxy = ["--proxy", "127.0.0.1:%d" % relay, "--proxy-user", PROXY_USER]
        run = self.ctl(port, *proxy, "--proxy-password-file", password_file, *READ)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.result(run)["result"], 0)

        run = self.ctl(port, *proxy, *READ, env={"KAVRIN_PROXY_PASSWORD": "Wrong-pw-7713"})
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(self.result(run)["result"], 1)
        self.assertTrue(wait_for(lambda: "refused the user name or password" in self.box.log_text(), 10),
                        self.box.log_text())
        # The reason reaches the client too, as the link's last error.
        self.assertIn("kavrinctl: the link's last error: SOCKS5 proxy 127.0.0.1:%d refused the user name or "
                      "password (user %s)" % (relay, PROXY_USER), run.stderr)
        for secret in (PROXY_PASSWORD, "Wrong-pw-7713"):
            self.assertNotIn(secret, self.box.log_text())
            self.assertNotIn(secret, run.stdout + run.stderr)

    def test_password_is_not_taken_on_the_command_line(self):
        run = self.ctl(9, "--proxy", "127.0.0.1:1080", "--proxy-user", "u", "--proxy-password", "x", *READ)
        self.assertEqual(run.returncode, 2)
        self.assertIn("--proxy-password-file", run.stderr)
        run = self.ctl(9, "--proxy", "127.0.0.1:1080", "--proxy-user", "u", *READ,
                       env={"KAVRIN_PROXY_PASSWORD": ""})
        self.assertEqual(run.returncode, 2)
        self.assertIn("needs a password", run.stderr)


if __name__ == "__main__":
    unittest.main()
