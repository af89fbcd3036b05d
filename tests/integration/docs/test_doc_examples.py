"""The pages' examples are tests (docs/writing-docs.md): every code block of README.md and docs/*.md is
marked; each block marked `run NAME` is run here against the built programs and the simulators, as the page
has it, and must do what the page says; a block marked `file PATH` is that file's text."""

import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
import unittest

SOURCE = os.environ["KAVRIN_SOURCE_DIR"]
BUILD = os.environ["KAVRIN_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "shell"))

from kavrin_testlib import Sandbox, accepts_connections, stop_server, wait_for  # noqa: E402

PROGRAMS = {  # name on the pages -> the built program
    "KavrinSrv": os.environ["KAVRIN_SRV"],
    "kavrinctl": os.environ["KAVRINCTL"],
    "kavrin-gauge-sim": os.environ["KAVRIN_SIM"],
    "kavrin-bitbus-sim": os.environ["KAVRIN_BITBUS_SIM"],
    "kavrin-modem-sim": os.environ["KAVRIN_MODEM_SIM"],
}

MARKER = re.compile(r"^<!--\s*example:\s*(run|file|illustrative)\b:?\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^```(\S*)\s*$")


class Block:
    def __init__(self, page, line, lang, text, kind, arg):
        self.page, self.line, self.lang, self.text, self.kind, self.arg = page, line, lang, text, kind, arg

    def where(self):
        return "%s:%d" % (os.path.relpath(self.page, SOURCE), self.line)


def pages():
    docs = os.path.join(SOURCE, "docs")
    return [os.path.join(SOURCE, "README.md")] + sorted(
        os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))


def blocks_of(page):
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    i = 0
    last_text = None  # the last non-blank line outside a block
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip():
                last_text = lines[i]
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        text = "\n".join(lines[start + 1:j]) + "\n"
        marker = MARKER.match(last_text.strip()) if last_text else None
        out.append(Block(page, start + 1, m.group(1), text, marker.group(1) if marker else None,
                         marker.group(2) if marker else None))
        last_text = None
        i = j + 1
    return out


def all_blocks():
    return [b for p in pages() for b in blocks_of(p)]


# ---- running the blocks ----

def program_line(line):
    """A page's command line without its comment, and the comment."""
    code, _, comment = line.partition("  #")
    if line.lstrip().startswith("#"):
        return "", line
    return code.strip(), comment.strip()


class Workspace:
    """A private folder standing for the tree's top (build/, scripts/, proto/, docs/), the built programs
    first on the PATH, a private data folder and endpoint, and every process started."""

    def __init__(self, case):
        self.box = Sandbox()
        case.addCleanup(self.close)
        self.case = case
        self.top = os.path.join(self.box.dir, "tree")
        os.makedirs(self.top)
        for name in ("scripts", "proto", "docs"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(self.top, name))
        os.symlink(BUILD, os.path.join(self.top, "build"))
        bindir = os.path.join(self.box.dir, "bin")
        os.makedirs(bindir)
        for name, path in PROGRAMS.items():
            os.symlink(path, os.path.join(bindir, name))
        self.env = self.box.env
        self.env["PATH"] = bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        self.env["TMPDIR"] = self.box.dir
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.socket = self.box.socket
        self.background = []

    def close(self):
        for p in self.background:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.background:
            try:
                p.wait(120)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            for s in (p.stdout, p.stderr):
                if s:
                    s.close()
        self.box.close()

    def start(self, command, wait_line=True):
        """A background line: started, then waited for (the server until its socket accepts, a simulator
        until its first line). The first line, or None."""
        p = subprocess.Popen(["bash", "-c", command], cwd=self.top, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.background.append(p)
        if "KavrinSrv" in command.split()[0]:
            ok = wait_for(lambda: accepts_connections(self.socket) or p.poll() is not None, 60)
            self.case.assertTrue(ok and p.poll() is None, "the server did not start: " + command)
            return None
        if not wait_line:
            return None
        ready = select.select([p.stdout], [], [], 30)[0]
        self.case.assertTrue(ready, "no first line from: " + command)
        first = p.stdout.readline().strip()
        if not first:
            self.case.fail("%s printed nothing: %s" % (command, p.stderr.read()))
        return first

    def run(self, command, timeout=120):
        return subprocess.run(["bash", "-c", command], cwd=self.top, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def script(self, text, substitutions=None):
        """Runs a block of command lines: background lines (&) are started and waited for, a value given
        after "e.g." in a line's comment is replaced in later lines by what the program printed. The results
        of the foreground lines, in order."""
        subs = dict(substitutions or {})
        results = []
        for raw in text.splitlines():
            line = raw
            for old, new in subs.items():
                line = line.replace(old, new)
            code, comment = program_line(line)
            if not code:
                continue
            if code.endswith("&"):
                first = self.start(code[:-1].strip())
                example = re.search(r"e\.g\. (\S+)", raw)
                if first and example:
                    subs[example.group(1)] = first
                results.append(first)
            else:
                results.append(self.run(code))
        return results


def transcript(text):
    """[(command, shown output lines)] of a block written as `$ COMMAND` and its output."""
    out = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.startswith("$ "):
            i += 1
            continue
        command = line[2:]
        while command.endswith("\\"):
            i += 1
            command = command[:-1] + " " + lines[i].strip()
        i += 1
        shown = []
        while i < len(lines) and not lines[i].startswith("$ "):
            shown.append(lines[i])
            i += 1
        out.append((command, shown))
    return out


VARYING = {"value", "time", "operating", "failure", "flags", "min", "max", "avg", "mode"}


def same_kind(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b)
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return True
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_kind(x, y) for x, y in zip(a, b))
    return type(a) is type(b)


class DocCase(unittest.TestCase):
    maxDiff = None

    def assert_output(self, block, command, shown, result):
        """The program's output matches what the page shows for command."""
        out = [l for l in result.stdout.splitlines() if l.strip()]
        err = [l for l in result.stderr.splitlines() if l.strip()]
        context = "%s: %s\nstdout:\n%s\nstderr:\n%s" % (block.where(), command, result.stdout, result.stderr)
        pos = 0
        skipping = False
        for want in shown:
            if want.strip() == "...":
                skipping = True
                continue
            if want.startswith("kavrinctl: "):
                self.assertIn(want, err, context)
                continue
            expected = json.loads(want)
            while True:
                self.assertLess(pos, len(out), "missing %s\n%s" % (want, context))
                got = json.loads(out[pos])
                pos += 1
                if self.json_matches(expected, got):
                    break
                self.assertTrue(skipping, "%s\ninstead of %s\n%s" % (out[pos - 1], want, context))
            skipping = False
        if not skipping:
            self.assertEqual(pos, len(out), "more output than the page shows\n" + context)

    @staticmethod
    def json_matches(expected, got):
        if not isinstance(got, dict) or list(expected) != list(got):
            return False
        for key, value in expected.items():
            if key in VARYING:
                if not same_kind(value, got[key]):
                    return False
            elif value != got[key]:
                return False
        return True

    def block(self, name):
        found = [b for b in all_blocks() if b.kind == "run" and b.arg == name]
        self.assertEqual(len(found), 1, "one block marked run %s" % name)
        return found[0]


class MarkersTest(DocCase):
    def test_every_block_is_marked_and_every_run_has_its_runner(self):
        names = {}
        for b in all_blocks():
            with self.subTest(block=b.where()):
                self.assertIsNotNone(b.kind, "%s: a code block without a marker (docs/writing-docs.md)" % b.where())
                if b.kind == "run":
                    self.assertNotIn(b.arg, names, "run %s is marked twice" % b.arg)
                    names[b.arg] = b
                    self.assertIn(b.arg, RUNNERS, "%s: no runner for run %s" % (b.where(), b.arg))
                elif b.kind == "file":
                    self.assertIn(b.arg, RUN_FILES, "%s: %s is run by no test" % (b.where(), b.arg))
                    with open(os.path.join(SOURCE, b.arg), encoding="utf-8") as f:
                        self.assertEqual(b.text, f.read(), "%s differs from %s" % (b.where(), b.arg))
                else:
                    self.assertTrue(b.arg, "%s: say why the block is illustrative" % b.where())
        self.assertEqual(sorted(set(RUNNERS) - set(names)), [], "runners without their block")

    def test_a_block_without_a_marker_is_found(self):
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
            f.write("# Page\n\n<!-- example: run x -->\n```\nkavrinctl --help\n```\n\nText.\n\n```\nls\n```\n")
        self.addCleanup(os.unlink, f.name)
        found = blocks_of(f.name)
        self.assertEqual([(b.kind, b.arg, b.text) for b in found],
                         [("run", "x", "kavrinctl --help\n"), (None, None, "ls\n")])


# Files shown whole on a page, and the test that runs each.
RUN_FILES = {
    "docs/examples/gauge_distance/gauge_distance.cpp": "ExamplesTest.test_client_gauge_distance",
    "docs/examples/gauge_distance/CMakeLists.txt": "ExamplesTest.test_client_gauge_distance (builds it)",
}


class ExamplesTest(DocCase):
    def setUp(self):
        self.ws = Workspace(self)

    def gauge(self, *args):
        return self.ws.start("kavrin-gauge-sim --pty --addr 1 --seed 1 " + " ".join(args))

    def test_readme_demo(self):
        block = self.block("readme-demo")
        self.assertEqual(block.text.strip(), "scripts/demo.sh")
        # The page's command with the programs of this build and an end.
        r = self.ws.run(block.text.strip() + " --build build --seconds 3", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = re.findall(r"^(\d\d):(\d\d):(\d\d)  distance [0-9.]+ m  level [0-9.]+ m  volume [0-9.]+ m3  "
                          r"temperature [0-9.-]+ C$", r.stdout, re.M)
        # A row at least; how many fit in the seconds depends on the machine's load.
        self.assertGreaterEqual(len(rows), 1, r.stdout)
        stamps = [int(h) * 3600 + int(m) * 60 + int(s) for h, m, s in rows]
        # Once a second: a loaded machine may make a row late and the next one catch up, so count the rows
        # over their span (one catch-up allowed) instead of checking each gap.
        self.assertTrue(all(b >= a for a, b in zip(stamps, stamps[1:])), r.stdout)
        self.assertLessEqual(len(stamps), stamps[-1] - stamps[0] + 2, r.stdout)
        self.assertIn("Stopped.", r.stdout)

    def test_demo_ends_with_the_reason_when_the_server_dies(self):
        p = subprocess.Popen(["scripts/demo.sh", "--build", "build"], cwd=self.ws.top, env=self.ws.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        self.ws.background.append(p)
        pid = None
        while True:
            line = p.stdout.readline()
            if not line:
                self.fail("the demo ended before its first row: " + p.stderr.read())
            m = re.search(r"server \(process (\d+)\)", line)
            if m:
                pid = int(m.group(1))
            if "distance" in line and pid:
                break
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(p.wait(120), 1)
        err = p.stderr.read()
        self.assertIn("the server ended during the demo (killed by signal 9)", err)
        self.assertNotIn("no values", p.stdout.read())

    def test_demo_help(self):
        r = self.ws.run("scripts/demo.sh --help")
        self.assertEqual(r.returncode, 0)
        self.assertNotIn("set -", r.stdout)
        self.assertIn("--seconds N", r.stdout)

    def test_server_program(self):
        block = self.block("server-program")
        lines = [program_line(l)[0] for l in block.text.splitlines() if program_line(l)[0]]
        self.assertEqual(len(lines), 3, block.text)
        self.assertIsNone(self.ws.start(lines[0]))  # serves: waited for until its socket accepts
        reg = self.ws.run(lines[1])
        self.assertEqual(reg.returncode, 0, reg.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.ws.box.data_dir, "KavrinSrv.registration")))
        helped = self.ws.run(lines[2])
        self.assertEqual(helped.returncode, 0)
        self.assertIn("/RegServer", helped.stdout)

    def test_server_kavrinctl_read(self):
        block = self.block("server-kavrinctl-read")
        port = self.gauge()
        self.ws.start("KavrinSrv")
        for command, shown in transcript(block.text):
            self.assert_output(block, command, shown, self.ws.run(command.replace("/dev/ttyUSB0", port)))

    def test_server_kavrinctl_archive(self):
        block = self.block("server-kavrinctl-archive")
        # The gauge's clock on 2026-03-10 00:00 (its own time, as the page's dates): it holds the archives
        # of the 40 days before.
        port = self.gauge("--speed 115200 --clock %d" % (1773100800))
        self.ws.start("KavrinSrv")
        for command, shown in transcript(block.text):
            self.assert_output(block, command, shown, self.ws.run(command.replace("/dev/ttyUSB0", port)))

    def bitbus_transcript(self, name):
        block = self.block(name)
        for command, shown in transcript(block.text) or [(block.text.splitlines()[0], block.text.splitlines()[1:])]:
            words = shlex.split(command)
            link = words[words.index("--link") + 1]
            addr = words[words.index("--bb-addr") + 1]
            port = self.ws.start("kavrin-bitbus-sim --link %s --addr %s" % (link, addr))
            if not accepts_connections(self.ws.socket):
                self.ws.start("KavrinSrv")
            self.assert_output(block, command, shown, self.ws.run(command.replace("/dev/ttyUSB0", port)))

    def test_server_kavrinctl_bitbus(self):
        self.bitbus_transcript("server-kavrinctl-bitbus")

    def test_bitbus_kavrinctl(self):
        # Written without the prompt: the first line is the command, the rest its output.
        self.bitbus_transcript("bitbus-kavrinctl")

    def test_bitbus_sim(self):
        block = self.block("bitbus-sim")
        fifo = os.path.join(self.ws.box.dir, "bb-control")
        firsts = self.ws.script(block.text, {"/tmp/bb-control": fifo})
        self.assertEqual(len(firsts), 2)
        for first in firsts:
            self.assertRegex(first, r"^/dev/pts/\d+$")
        # Both still serve with no standard input (a script's background jobs get /dev/null).
        self.assertTrue(all(p.poll() is None for p in self.ws.background))
        self.assertTrue(wait_for(lambda: os.path.exists(fifo)))
        # The second simulator (address 3) leaves out answers when told through its FIFO.
        self.ws.start("KavrinSrv")
        read = "kavrinctl bitbus --port %s --bb-addr 3 --before 200 read-int 0x10FF" % firsts[1]
        self.assertEqual(self.ws.run(read).returncode, 0)
        with open(fifo, "w") as f:
            f.write("silent 2\n")
        self.assertTrue(self.ws.background[1].stdout.readline().startswith("ok"))
        for _ in range(2):
            self.assertEqual(self.ws.run(read).returncode, 1)
        self.assertEqual(self.ws.run(read).returncode, 0)

    def test_gauge_sim(self):
        block = self.block("gauge-sim")
        master, slave = pty.openpty()
        tty.setraw(master)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        link = os.path.join(self.ws.box.dir, "gauge")
        subs = {"/dev/ttyUSB0": os.ttyname(slave), "/tmp/gauge": link}
        for raw in block.text.splitlines():
            line = raw
            for old, new in subs.items():
                line = line.replace(old, new)
            code = program_line(line)[0]
            with self.subTest(line=code):
                if "--port" in code:
                    # An existing device: the simulator answers a request on it.
                    p = subprocess.Popen(shlex.split(code), env=self.ws.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                    self.ws.background.append(p)
                    self.assertIsNone(p.poll())
                    continue
                first = self.ws.start(code)
                self.assertRegex(first, r"^/dev/pts/\d+$")
                if "--link" in code:
                    self.assertEqual(os.path.realpath(link), first)

    def test_modem_sim_and_kavrinctl_over_the_modem(self):
        block = self.block("modem-sim")
        fifo = os.path.join(self.ws.box.dir, "modem-ctl")
        firsts = self.ws.script(block.text, {"/tmp/modem-ctl": fifo})
        self.assertEqual(len(firsts), 2)
        modem_port = firsts[1]
        self.assertRegex(modem_port, r"^/dev/pts/\d+$")
        self.assertTrue(wait_for(lambda: os.path.exists(fifo)))
        self.ws.start("KavrinSrv")
        # The dial of the other page: 555 is busy twice, then connects; three attempts reach the gauge.
        call = self.block("modem-kavrinctl").text.replace("\\\n", " ")
        code = program_line(call.replace("/dev/ttyUSB0", modem_port).replace("5551234", "555"))[0]
        r = self.ws.run(code, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('"result":0', r.stdout)
        self.assertIn("busy", r.stderr)

    def test_tftp_kavrinctl(self):
        block = self.block("tftp-kavrinctl")
        address = self.ws.start("kavrin-gauge-sim --tftp 127.0.0.1:0 --addr 1 --seed 1")
        self.ws.start("KavrinSrv")
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        relay = "127.0.0.1:%d" % closed.getsockname()[1]  # bound, never listening: the relay refuses
        self.addCleanup(closed.close)
        subs = {"127.0.0.1:40001": address, "--udp-port 40001": "--udp-port " + address.split(":")[1],
                "10.1.2.3": "127.0.0.1", "relay.example:1080": relay}
        for command, shown in transcript(block.text):
            for old, new in subs.items():
                command = command.replace(old, new)
                shown = [s.replace(old, new) for s in shown]
            self.assert_output(block, command, shown, self.ws.run(command))

    def test_tftp_gauge_sim(self):
        block = self.block("tftp-gauge-sim")
        first = self.ws.start(program_line(block.text.splitlines()[0])[0])
        self.assertRegex(first, r"^127\.0\.0\.1:\d+$")
        self.assertNotEqual(first, "127.0.0.1:0")

    def test_usb_list(self):
        block = self.block("usb-list")
        command, shown = transcript(block.text)[0]
        shape = re.compile(r"^VID = 0x[0-9A-F]{2,} PID = 0x[0-9A-F]{2,}$")
        for s in shown:
            self.assertRegex(s, shape)
        r = self.ws.run(command)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        for line in lines:
            self.assertRegex(line, shape)
        if not lines:
            self.assertIn("kavrinctl: no USB devices found on this machine", r.stderr)

    def test_automation_python_session(self):
        stubs = self.block("automation-python-stubs").text.strip()
        program = self.block("automation-python-session").text
        self.assertTrue(stubs.startswith("/usr/bin/python3 "))
        r = self.ws.run(stubs)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.ws.top, "kavrinsrv_pb2_grpc.py")))
        with open(os.path.join(self.ws.top, "session.py"), "w") as f:
            f.write(program)
        port = self.gauge()
        self.ws.start("KavrinSrv")
        for device, state in ((port, 1), ("/dev/nonexistent", 0)):
            with self.subTest(device=device):
                r = self.ws.run("/usr/bin/python3 session.py " + device)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout.strip().splitlines()[-1], r"^link state 3 -> %d, link ID -?\d+$" % state)

    def test_client_gauge_distance(self):
        block = self.block("client-gauge-distance")
        results = self.ws.script(block.text)
        r = results[-1]
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout.strip(), r"^distance \d+\.\d{3} m$")
        # No server running and none registered: the example gives up with a message instead of hanging.
        self.ws.close()
        ws = Workspace(self)
        port = ws.start("kavrin-gauge-sim --pty")
        started = time.monotonic()
        r = ws.run("build/docs/examples/gauge_distance/gauge_distance " + port, timeout=120)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("no answer within 10 s", r.stderr)
        self.assertLess(time.monotonic() - started, 100)


RUNNERS = {
    "readme-demo": ExamplesTest.test_readme_demo,
    "server-program": ExamplesTest.test_server_program,
    "server-kavrinctl-read": ExamplesTest.test_server_kavrinctl_read,
    "server-kavrinctl-archive": ExamplesTest.test_server_kavrinctl_archive,
    "server-kavrinctl-bitbus": ExamplesTest.test_server_kavrinctl_bitbus,
    "bitbus-kavrinctl": ExamplesTest.test_bitbus_kavrinctl,
    "bitbus-sim": ExamplesTest.test_bitbus_sim,
    "gauge-sim": ExamplesTest.test_gauge_sim,
    "modem-sim": ExamplesTest.test_modem_sim_and_kavrinctl_over_the_modem,
    "modem-kavrinctl": ExamplesTest.test_modem_sim_and_kavrinctl_over_the_modem,
    "tftp-kavrinctl": ExamplesTest.test_tftp_kavrinctl,
    "tftp-gauge-sim": ExamplesTest.test_tftp_gauge_sim,
    "usb-list": ExamplesTest.test_usb_list,
    "automation-python-stubs": ExamplesTest.test_automation_python_session,
    "automation-python-session": ExamplesTest.test_automation_python_session,
    "client-gauge-distance": ExamplesTest.test_client_gauge_distance,
}


if __name__ == "__main__":
    unittest.main(verbosity=2)
