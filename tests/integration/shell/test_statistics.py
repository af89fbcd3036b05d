"""Link statistics through the server: counts that equal what a scripted device did, kavrinctl stats, the
Prometheus endpoint checked by promtool, its refusals, clients that never finish, and the example alert of
docs/statistics.md run by promtool test rules."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from kavrin_testlib import RtuDevice, Sandbox, stop_server, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "..", "..", "docs", "statistics.md")
PROMTOOL = shutil.which("promtool")


class ScriptedDevice(RtuDevice):
    """Answers read-holding requests as its script says, one step per request: "ok" (value 42), "silent",
    "crc" (a spoiled checksum) or "exception" (illegal data address)."""

    def __init__(self, script):
        super().__init__(address=1)
        self.script = list(script)
        self.step = None

    def answer(self, frame):
        self.step = self.script.pop(0) if self.script else "silent"
        if self.step == "silent":
            return None
        if self.step == "exception":
            return bytes([1, 0x83, 2])
        return bytes([1, 3, 2, 0, 42])

    def with_crc(self, body):
        sound = super().with_crc(body)
        return sound[:-1] + bytes([sound[-1] ^ 0xFF]) if self.step == "crc" else sound


def metrics_port(box):
    line = wait_for(lambda: next((l for l in box.log_lines() if "метрики на" in l), None), 30)
    assert line, "the server logged no metrics endpoint:\n" + box.log_text()
    return int(re.search(r"порт (\d+)", line).group(1))


def http(port, method="GET", path="/metrics"):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=b"x" if method in ("POST", "PUT") else None)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")


def listening_sockets(pid):
    """TCP sockets the process listens on: its socket inodes that /proc/net/tcp{,6} list in state LISTEN."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:
                    listening.append(cols[1])
    return listening


class StatisticsTest(unittest.TestCase):
    SCRIPT = (["ok"] * 4 + ["silent", "crc"] + ["ok"] * 3 + ["exception", "silent"] + ["ok"] * 2 +
              ["crc", "silent"] + ["ok"])

    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.box.write_ini("[Metrics]\nAddress=127.0.0.1:0\n")
        cls.server = cls.box.start_server()
        cls.port = metrics_port(cls.box)
        cls.device = ScriptedDevice(cls.SCRIPT)
        # One master, one request every 20 ms, one attempt each: the device's script decides every outcome.
        r = cls.box.ctl("modbus", "--transport", "rs485", "--port", cls.device.path, "--addr", "1",
                        "--retries", "1", "--answer-delay", "300", "--period", "20", "--repeat",
                        str(len(cls.SCRIPT)), "read-holding", "0", "1", "u16", timeout=120)
        cls.results = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]

    @classmethod
    def tearDownClass(cls):
        cls.device.close()
        cls.box.close()

    def link_stats(self):
        r = self.box.ctl("stats")
        self.assertEqual(r.returncode, 0, r.stderr)
        links = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
        mine = [l for l in links if self.device.path in l["link"]]
        self.assertEqual(len(mine), 1, r.stdout)
        return mine[0]

    def test_counts_equal_what_the_device_did(self):
        self.assertEqual(len(self.results), 16, self.results)
        self.assertEqual(sorted(r["result"] for r in self.results), [0] * 10 + [1] * 3 + [2] * 2 + [11])
        link = self.link_stats()
        self.assertEqual(link["kind"], "rs485")
        self.assertEqual(link["id"], -1)  # kavrinctl let the link go: it shows as closed
        self.assertEqual(link["requests"], {"ok": 10, "no_answer": 3, "frame_fault": 2, "device_exception": 1,
                                            "no_transport": 0, "cancelled": 0, "refused": 0})
        self.assertEqual((link["requests_total"], link["errors"], link["retries"]), (16, 6, 0))
        self.assertEqual(link["latency"]["count"], 16)
        self.assertEqual(sum(b["count"] for b in link["latency"]["buckets"]), 16)
        self.assertEqual(link["bytes_out"], 16 * 8)  # 01 03 00 00 00 01 + CRC
        self.assertEqual(link["bytes_in"], 12 * 7 + 5)  # ten answers and two spoiled ones, one exception
        self.assertEqual(link["opens"], 1)
        self.assertIsNotNone(link["last_error"])
        self.assertLessEqual(0, link["latency"]["p50_seconds"])
        # A silent device's attempt is timed until the wait is given up: the slowest bucket holds them.
        self.assertGreaterEqual(link["latency"]["p99_seconds"], 0.1)

    def test_table_and_one_link(self):
        r = self.box.ctl("stats", "--table")
        self.assertEqual(r.returncode, 0, r.stderr)
        row = next(l for l in r.stdout.splitlines() if self.device.path in l)
        self.assertRegex(row, r"^\[closed\] rs485 .*\s16\s+6\s+0\s")
        r = self.box.ctl("stats", "--link", "999999")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no link with ID 999999", r.stderr)
        r = self.box.ctl("stats", "--bogus")
        self.assertEqual(r.returncode, 2)

    @unittest.skipUnless(PROMTOOL, "promtool (package prometheus) is not installed")
    def test_promtool_accepts_the_scrape(self):
        status, text = http(self.port)
        self.assertEqual(status, 200)
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        label = f'kind="rs485",link="Port: {self.device.path}; Speed: 9600"'
        for outcome, count in (("ok", 10), ("no_answer", 3), ("frame_fault", 2), ("device_exception", 1)):
            self.assertIn(f'kavrin_link_requests_total{{{label},outcome="{outcome}"}} {count}', text)
        self.assertIn(f'kavrin_link_answer_latency_seconds_count{{{label}}} 16', text)
        self.assertIn(f'kavrin_link_answer_latency_seconds_bucket{{{label},le="+Inf"}} 16', text)
        self.assertIn(f'kavrin_link_up{{{label}}} 0', text)

    def test_endpoint_answers_only_get_metrics(self):
        for method, path in (("POST", "/metrics"), ("PUT", "/metrics"), ("DELETE", "/metrics"),
                             ("GET", "/"), ("GET", "/metricsx"), ("GET", "/metrics/../etc/passwd"),
                             ("GET", "/metrics/x")):
            with self.subTest(method=method, path=path):
                status, body = http(self.port, method, path)
                self.assertGreaterEqual(status, 400)
                self.assertNotIn("kavrin_link", body)

    def test_clients_that_never_finish_do_not_hold_the_server(self):
        idle = []
        for partial in (b"", b"GET /metr", b"GET /metrics HTTP/1.1\r\nHost: x\r\n"):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            s.sendall(partial)
            idle.append(s)
        try:
            # Scrapes and the automation interface are served meanwhile.
            status, text = http(self.port)
            self.assertEqual(status, 200)
            self.assertIn("kavrin_link_requests_total", text)
            self.assertEqual(self.box.ctl("stats").returncode, 0)
        finally:
            for s in idle:
                s.close()


class MetricsOffByDefaultTest(unittest.TestCase):
    def test_nothing_listens_without_an_address(self):
        box = Sandbox()
        try:
            server = box.start_server()
            self.assertEqual(box.ctl("stats").returncode, 0)
            self.assertEqual(listening_sockets(server.pid), [])
            self.assertFalse(any("метрики на" in l for l in box.log_lines()))
            self.assertEqual(stop_server(server), 0)
        finally:
            box.close()

    def test_an_address_that_cannot_be_used_is_reported_and_the_server_serves_on(self):
        box = Sandbox()
        try:
            box.write_ini("[Metrics]\nAddress=256.1.1.1:9\n")
            server = box.start_server()
            self.assertEqual(box.ctl("stats").returncode, 0)
            self.assertTrue(wait_for(lambda: "the metrics endpoint cannot listen on 256.1.1.1:9" in box.log_text(),
                                     30), box.log_text())
            self.assertEqual(stop_server(server), 0)
        finally:
            box.close()


def doc_block(name):
    """The fenced block that follows the marker naming the file in docs/statistics.md."""
    with open(DOCS, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"<!-- example: illustrative: " + re.escape(name) + r",[^>]*-->\s*```[a-z]*\n(.*?)```", text, re.S)
    assert m, f"docs/statistics.md has no block {name}"
    return m.group(1)


@unittest.skipUnless(PROMTOOL, "promtool (package prometheus) is not installed")
class AlertExampleTest(unittest.TestCase):
    def test_the_documented_scrape_job_and_alert(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("prometheus.yml", "kavrin-alerts.yml", "kavrin-alerts-test.yml"):
                with open(os.path.join(d, name), "w") as f:
                    f.write(doc_block(name))
            r = subprocess.run([PROMTOOL, "check", "config", "prometheus.yml"], cwd=d, capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run([PROMTOOL, "check", "rules", "kavrin-alerts.yml"], cwd=d, capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run([PROMTOOL, "test", "rules", "kavrin-alerts-test.yml"], cwd=d, capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
