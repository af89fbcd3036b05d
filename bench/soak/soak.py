#!/usr/bin/python3
"""Soak benchmark: a mixed load against the real KavrinSrv for a given time; prints the server's RSS
at intervals and its slope after warm-up.

Load (the shape of a long unattended installation, speeded up): LINKS simulated gauges on
pseudo-terminals, CLIENTS client processes sharing them; every client keeps periodic reads (50-200 ms)
on every link and runs a stream of one-shot reads, writes with read-back and blocking in-place reads.
One client reconnects every --reconnect seconds, one is killed (SIGKILL) and started again every
--kill seconds. The server gets its own data folder and endpoint, so nothing of the user's changes.

  bench/soak/soak.py --build build --minutes 35      (the system python3, which has grpcio)
  bench/soak/soak.py --build build --minutes 3 --warmup 1 --interval 10   (a quick look)

Printed: one line per sample (minutes, RSS MB, threads, descriptors, results so far, errors), then
the RSS slope in MB per hour over the samples after warm-up, and the RSS once the clients have left.
Every result is checked: a write is read back, reads have the expected shape; a wrong value or a
missing result counts as an error.
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "grpc_client"))

import kavrin_client as kc  # noqa: E402

SPEED_115200 = 7
SCRATCH_REGISTER = 0x4000  # inter-byte delay: stored by the gauge, never applied


# ---------------------------------------------------------------- the client process

class Client:
    def __init__(self, endpoint, ports, seed):
        self.pb, _ = kc.load_stubs(os.path.join(ROOT, "proto", "kavrinsrv.proto"))
        self.endpoint = endpoint
        self.ports = ports
        self.rng = random.Random(seed)
        self.results = 0
        self.errors = 0
        self.qid = 1000
        self.links = []

    def open(self):
        pb = self.pb
        self.session = kc.Session(self.endpoint, name="soak client")
        ctl = kc.guid_of(pb.IClientsController)
        self.links = []
        for port in self.ports:
            tr = self.session.create(clsid=kc.guid_of(pb.AnyTransport))
            tr.call(pb.IClientsController.RegisterProcess, os.getpid(), iid=ctl)
            tr.advise()
            tr.call(pb.IAnyTransport.SetProps, [0, port, SPEED_115200, 0, 1000, 5, 1])
            tr.put(pb.IAnyTransport.Connected, True)
            self.links.append({"tr": tr, "ma": None})
        deadline = time.time() + 20
        pending = {link["tr"].handle: link for link in self.links}
        while pending and time.time() < deadline:
            obj, dispid, args, _ = self.session.events.get(timeout=20)
            if obj in pending and dispid == pb.IAnyTransportEvents.OnStateChanged and args[1] == 1:
                link = pending.pop(obj)
                ma = self.session.create(prog_id="KavrinSrv.AnyMaster")
                ma.call(pb.IClientsController.RegisterProcess, os.getpid(), iid=ctl)
                ma.advise()
                ma.call(pb.IAnyMaster.SetProps, [0, 1, 0, 0, 1, False, True])
                ma.call(pb.IAnyMaster.SetTransportID, args[2])
                link["ma"] = ma
        if pending:
            raise RuntimeError("links did not connect")
        for link in self.links:
            period = self.rng.randint(50, 200)
            link["ma"].call(pb.IAnyMaster.AddTask, [4, self.next_qid(), period, 0xC03A, 4, 2])

    def close(self):
        for link in self.links:
            try:
                link["ma"].release()
                link["tr"].release()
            except Exception:
                pass
        self.session.close()

    def error(self, what, result):
        self.errors += 1
        if self.errors <= 5:
            print(f"soak client {os.getpid()}: {what} {result}", file=sys.stderr, flush=True)

    def next_qid(self):
        self.qid += 1
        return self.qid

    def drain(self):
        pb = self.pb
        while True:
            try:
                _, dispid, args, _ = self.session.events.get_nowait()
            except Exception:
                return
            if dispid == pb.IAnyMasterEvents.OnExchange:
                self.results += 1
                if args[0][5] != pb.mbcOK:
                    self.error("event", args[0])

    def one_round(self):
        pb = self.pb
        link = self.rng.choice(self.links)
        ma = link["ma"]
        value = self.rng.randint(1, 50)
        word = pb.Variant(ui2=value)  # one register
        _, out = ma.call(pb.IAnyMaster.AddInplaceTask, [3, self.next_qid(), 0, SCRATCH_REGISTER, word],
                         None, 5000)
        ok = out[1] is not None and out[1][5] == pb.mbcOK
        if not ok:
            self.error("write", out[1])
        _, out = ma.call(pb.IAnyMaster.AddInplaceTask, [2, self.next_qid(), 0, SCRATCH_REGISTER, 18, 1],
                         None, 5000)
        # Another client may have written in between; a value out of the written range is wrong.
        got = out[1][4] if out[1] is not None else None
        if isinstance(got, list):
            got = got[0]
        ok = ok and out[1][5] == pb.mbcOK and isinstance(got, int) and 1 <= got <= 50
        self.results += 2
        if not ok:
            self.error("in-place", out[1])
        ma.call(pb.IAnyMaster.AddTask, [4, self.next_qid(), 0, 0xC038, 4, 1])


def run_client(args):
    client = Client(args.endpoint, args.ports.split(","), args.seed)
    client.open()
    reconnect_at = time.time() + args.reconnect if args.reconnect else None
    stop = args.until
    report_at = time.time() + 5
    while time.time() < stop:
        client.one_round()
        client.drain()
        time.sleep(client.rng.uniform(0.02, 0.1))
        if reconnect_at and time.time() >= reconnect_at:
            client.close()
            client.open()
            reconnect_at = time.time() + args.reconnect
        if time.time() >= report_at:
            print(f"{client.results} {client.errors}", flush=True)
            report_at = time.time() + 5
    client.drain()
    print(f"{client.results} {client.errors}", flush=True)
    client.close()


# ---------------------------------------------------------------- the driver

def proc_status(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def thread_names(pid):
    """The server's threads by name, e.g. "grpcpp_sync_ser x3, KavrinSrv x1"."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        counts[name] = counts.get(name, 0) + 1
    return ", ".join(f"{n} x{c}" for n, c in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))


ARENA_ALIGN = 64 << 20  # glibc's secondary arenas are 64 MB reservations aligned to their size


def mappings_mb(pid):
    """Resident MB of the server by kind of mapping: the main heap, the secondary malloc arenas, thread
    stacks (a read-write mapping right above its guard page), other anonymous mappings (large malloc
    blocks, other allocators) and file-backed ones. Also the number of arenas and stacks."""
    kinds = {"heap": 0, "arenas": 0, "stacks": 0, "anon": 0, "files": 0}
    counts = {"arenas": 0, "stacks": 0}
    prev_end, prev_guard = None, False
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                parts = line.split()
                start, end = (int(x, 16) for x in parts[0].split("-"))
                perms, path = parts[1], parts[5] if len(parts) > 5 else ""
                if path == "[heap]":
                    kind = "heap"
                elif path.startswith("/"):
                    kind = "files"
                elif path:
                    kind = "anon"  # [stack], [vdso], ...
                elif perms.startswith("rw") and start % ARENA_ALIGN == 0:
                    kind = "arenas"
                    counts["arenas"] += 1
                elif perms.startswith("rw") and prev_guard and prev_end == start:
                    kind = "stacks"
                    counts["stacks"] += 1
                else:
                    kind = "anon"
                prev_guard = perms.startswith("---") and not path
                prev_end = end
            elif first == "Rss:":
                kinds[kind] += int(line.split()[1])
    return {k: v / 1024.0 for k, v in kinds.items()}, counts


def slope_mb_per_hour(samples):
    """Least-squares slope of (minutes, MB) in MB per hour."""
    n = len(samples)
    if n < 2:
        return float("nan")
    mx = sum(t for t, _ in samples) / n
    my = sum(m for _, m in samples) / n
    num = sum((t - mx) * (m - my) for t, m in samples)
    den = sum((t - mx) ** 2 for t, _ in samples)
    return num / den * 60.0 if den else float("nan")


class ClientProc:
    def __init__(self, argv, env):
        self.argv = argv
        self.env = env
        self.results = 0
        self.errors = 0
        self.base = (0, 0)  # counts of earlier incarnations
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self.read, args=(self.proc,), daemon=True).start()

    def read(self, proc):
        for line in proc.stdout:
            r, e = (int(x) for x in line.split())
            self.results, self.errors = self.base[0] + r, self.base[1] + e

    def kill_and_restart(self):
        self.proc.kill()
        self.proc.wait()
        self.base = (self.results, self.errors)
        self.start()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--minutes", type=float, default=35)
    ap.add_argument("--warmup", type=float, default=5, help="minutes left out of the slope")
    ap.add_argument("--interval", type=float, default=60, help="seconds between samples")
    ap.add_argument("--links", type=int, default=6)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--reconnect", type=float, default=120, help="seconds between one client's reconnects")
    ap.add_argument("--kill", type=float, default=300, help="seconds between kills of one client")
    ap.add_argument("--settle", type=float, default=30,
                    help="seconds to wait after the clients left before the last look at the threads")
    ap.add_argument("--wrap", default="", help="command to run the server under, e.g. 'heaptrack -o /tmp/srv'")
    ap.add_argument("--mappings", action="store_true",
                    help="also print the RSS by kind of mapping (main heap, malloc arenas, thread stacks, "
                    "other anonymous, files) at each sample")
    ap.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--endpoint", help=argparse.SUPPRESS)
    ap.add_argument("--ports", help=argparse.SUPPRESS)
    ap.add_argument("--seed", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--until", type=float, default=0, help=argparse.SUPPRESS)  # epoch seconds
    args = ap.parse_args()
    if args.client:
        run_client(args)
        return 0

    work = tempfile.mkdtemp(prefix="kavrin-soak-")
    env = dict(os.environ, KAVRIN_APPDATA=work, KAVRIN_ENDPOINT="unix:" + os.path.join(work, "srv.sock"),
               PYTHONDONTWRITEBYTECODE="1")
    tunables = env.get("GLIBC_TUNABLES", "")
    if args.wrap and "glibc.malloc.tcache_count=" not in tunables:
        # The server would start itself again with this setting, below the wrapping tool: give it now.
        env["GLIBC_TUNABLES"] = (tunables + ":" if tunables else "") + "glibc.malloc.tcache_count=0"
    sims, ports = [], []
    for i in range(args.links):
        sim = subprocess.Popen([os.path.join(args.build, "tools", "kavrin-gauge-sim", "kavrin-gauge-sim"), "--pty",
                                "--speed", "115200", "--seed", str(i + 1)], stdout=subprocess.PIPE, text=True, env=env)
        ports.append(sim.stdout.readline().strip())
        sims.append(sim)
    server = subprocess.Popen(args.wrap.split() + [os.path.join(args.build, "server", "shell", "KavrinSrv")], env=env)
    server_pid = server.pid
    if args.wrap:  # the wrapper runs the server somewhere below it: find it by program and data folder
        program = os.path.realpath(os.path.join(args.build, "server", "shell", "KavrinSrv"))
        server_pid = None
        for _ in range(1200):
            for entry in os.listdir("/proc"):
                try:
                    if (entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == program
                            and work.encode() in open(f"/proc/{entry}/environ", "rb").read()):
                        server_pid = int(entry)
                except OSError:
                    pass
            if server_pid:
                break
            time.sleep(0.05)
    sock = os.path.join(work, "srv.sock")
    for _ in range(1200):  # a wrapped server may take a while
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    # The server's own threads before any client, to compare with those left once the clients are gone.
    time.sleep(2)
    rss_before, threads_before, _ = proc_status(server_pid)
    names_before = thread_names(server_pid)
    seconds = args.minutes * 60
    clients = []
    for k in range(args.clients):
        argv = [sys.executable, os.path.abspath(__file__), "--client", "--endpoint", env["KAVRIN_ENDPOINT"],
                "--ports", ",".join(ports), "--seed", str(k + 1), "--until", str(time.time() + seconds + 5),
                "--reconnect", str(args.reconnect if k == 0 else 0)]
        clients.append(ClientProc(argv, env))

    def stop(signum, frame):
        raise KeyboardInterrupt
    # Stopped early (Ctrl-C, kill): the clients, the server and the simulators go too.
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    print(f"# {args.links} links x {args.clients} clients, {args.minutes} min, data folder {work}")
    print(f"# before any client: RSS {rss_before:.1f} MB, threads {threads_before} ({names_before})")
    print("# minutes  rss_mb  threads  fds  results  errors" +
          ("  heap  arenas(n)  stacks(n)  anon  files" if args.mappings else ""))
    started = time.time()
    samples = []
    next_kill = started + args.kill
    try:
        while time.time() - started < seconds:
            time.sleep(min(args.interval, max(0.1, seconds - (time.time() - started))))
            if time.time() >= next_kill and len(clients) > 1:
                clients[-1].kill_and_restart()
                next_kill += args.kill
            minutes = (time.time() - started) / 60.0
            rss, threads, fds = proc_status(server_pid)
            results = sum(c.results for c in clients)
            errors = sum(c.errors for c in clients)
            line = f"{minutes:8.2f}  {rss:6.1f}  {threads:7d}  {fds:3d}  {results:7d}  {errors:6d}"
            if args.mappings:
                mb, n = mappings_mb(server_pid)
                line += (f"  {mb['heap']:5.2f}  {mb['arenas']:5.2f}({n['arenas']})  {mb['stacks']:5.2f}({n['stacks']})"
                         f"  {mb['anon']:5.2f}  {mb['files']:5.2f}")
            print(line, flush=True)
            if minutes >= args.warmup:
                samples.append((minutes, rss))
        for c in clients:
            c.proc.wait(timeout=120)
        time.sleep(3)
        rss_after, threads, fds = proc_status(server_pid)
        warm = samples[0][1] if samples else float("nan")
        print(f"# slope after warm-up: {slope_mb_per_hour(samples):+.2f} MB/h over {len(samples)} samples")
        print(f"# RSS at warm-up {warm:.1f} MB, after the clients left {rss_after:.1f} MB "
              f"({rss_after - warm:+.1f} MB), threads {threads}, descriptors {fds}")
        # Idle call threads end after a quiet spell: look again once it has passed.
        time.sleep(args.settle)
        rss_settled, threads, fds = proc_status(server_pid)
        print(f"# {args.settle:.0f} s later: RSS {rss_settled:.1f} MB, threads {threads} "
              f"(before any client {threads_before}), descriptors {fds}")
        print(f"# threads then: {thread_names(server_pid)}")
    finally:
        for c in clients:
            if c.proc.poll() is None:
                c.proc.kill()
        server.send_signal(signal.SIGTERM)
        if server_pid and server_pid != server.pid:
            # A wrapper need not pass the signal on: stop the server itself too.
            try:
                os.kill(server_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        server.wait(timeout=30)
        for sim in sims:
            sim.terminate()
            sim.wait(timeout=10)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
