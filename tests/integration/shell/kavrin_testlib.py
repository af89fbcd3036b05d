"""Helpers for tests that run the built programs: private data folders and endpoints, the gauge
simulator, the server, and a small Modbus RTU device of the tests' own on a pseudo-terminal."""

import glob
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import tty

SRV = os.environ.get("KAVRIN_SRV", "")
CTL = os.environ.get("KAVRINCTL", "")
SIM = os.environ.get("KAVRIN_SIM", "")
TMP_ROOT = os.environ.get("KAVRIN_TEST_TMP") or tempfile.gettempdir()

START_BANNER = "*************** Старт сервера ******************"
STOP_BANNER = "*************** Закрытие сервера ***************"


def wait_for(predicate, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def accepts_connections(path):
    """True once a server listens on the Unix socket at path. The socket file appears when the server
    binds it, a moment before it listens: a client connecting in between is refused."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def thread_stacks(pid):
    """Every thread's stack of a running process (for a report on a process that does not end)."""
    gdb = shutil.which("gdb")
    if not gdb:
        return "(no gdb to show the threads of process %d)" % pid
    try:
        return subprocess.run([gdb, "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                              capture_output=True, text=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return "(gdb did not finish with process %d)" % pid


def stop_server(p, limit=120):
    """Ends a server with SIGTERM as a user's session would; its exit status. A server that does not
    end within limit seconds fails the test with the stacks of its threads, then is killed. The limit
    is generous: at exit the thread sanitizer's runtime goes over every loaded library again for each
    one unloaded, which took over 30 s on a loaded machine with the desktop libraries in."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        return p.wait(limit)
    except subprocess.TimeoutExpired:
        stacks = thread_stacks(p.pid)
        p.kill()
        p.wait()
        raise AssertionError("the server did not end within %d s of SIGTERM; its threads:\n%s" % (limit, stacks))


class Sandbox:
    """A data folder and endpoint of one test, and every process it started."""

    def __init__(self):
        os.makedirs(TMP_ROOT, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="shell-", dir=TMP_ROOT)
        os.chmod(self.dir, 0o700)
        self.env = dict(os.environ)
        # Servers of the tests stay headless even when the tests run inside a desktop session.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env["KAVRIN_APPDATA"] = os.path.join(self.dir, "data")
        self.socket = os.path.join(self.dir, "srv.sock")
        self.env["KAVRIN_ENDPOINT"] = "unix:" + self.socket
        self.procs = []

    @property
    def data_dir(self):
        return os.path.join(self.env["KAVRIN_APPDATA"], "Kavrin", "KavrinSrv21")

    def write_ini(self, text):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "KavrinSrv.ini"), "w") as f:
            f.write(text)

    def log_lines(self):
        lines = []
        for name in sorted(glob.glob(os.path.join(self.data_dir, "Logs", "*.log"))):
            with open(name, encoding="utf-8", errors="replace") as f:
                lines += [l.rstrip("\r\n") for l in f]
        return lines

    def log_text(self):
        return "\n".join(self.log_lines())

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, stdout=kw.pop("stdout", subprocess.PIPE),
                             stderr=kw.pop("stderr", subprocess.PIPE), text=True, **kw)
        self.procs.append(p)
        return p

    def start_server(self, *switches):
        p = self.spawn([SRV, *switches])
        if not wait_for(lambda: accepts_connections(self.socket) or p.poll() is not None, 60):
            raise AssertionError("the server did not listen on its socket")
        if p.poll() is not None:
            raise AssertionError("the server ended at start: " + p.stderr.read())
        return p

    def start_sim(self, *args):
        p = self.spawn([SIM, "--pty", *args])
        ready = select.select([p.stdout], [], [], 20)[0]
        if not ready:
            raise AssertionError("the gauge simulator printed no port")
        return p, p.stdout.readline().strip()

    def ctl(self, *args, timeout=60):
        return subprocess.run([CTL, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(120)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


class RtuDevice:
    """A Modbus RTU device of the tests' own on a pseudo-terminal: answers function 7 with a fixed status
    byte and records, for every request, the character format the master had set on the line. Subclasses
    answer otherwise by overriding answer()."""

    def __init__(self, address=1, status=0x5A, gap=0.05):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.address = address
        self.status = status
        self.gap = gap  # silence that ends a request, s
        self.formats = []  # (CSTOPB set, CSIZE) per request
        self.line = []  # (cflag, output speed) per request
        self.requests = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        buf = b""
        while not self._stop:
            ready = select.select([self.master], [], [], self.gap)[0]
            if ready:
                try:
                    buf += os.read(self.master, 256)
                except OSError:
                    return
                continue
            if not buf:
                continue
            frame, buf = buf, b""
            attrs = termios.tcgetattr(self.master)
            cflag = attrs[2]
            self.formats.append((bool(cflag & termios.CSTOPB), cflag & termios.CSIZE))
            self.line.append((cflag, attrs[5]))
            self.requests.append(frame)
            if len(frame) >= 4 and crc16(frame[:-2]) == frame[-2:]:
                body = self.answer(frame)
                if body:
                    os.write(self.master, self.with_crc(body))

    def answer(self, frame):
        """The answer (without CRC) to a sound request frame, or None."""
        if frame[0] == self.address and frame[1] == 7:
            return bytes([self.address, 7, self.status])
        return None

    def with_crc(self, body):
        """The bytes sent for an answer body; a subclass may spoil them."""
        return body + crc16(body)

    def close(self):
        self._stop = True
        self._thread.join(5)
        os.close(self.master)
        os.close(self.slave)
