#!/usr/bin/env python3
"""Memory of KavrinSrv under a storm of oversized calls: 8 clients at once, each sending AnyMaster.AddTask
with a 3.8 MB array, several rounds. Prints the server's resident memory before, at its peak and after.

    /usr/bin/python3 bench/automation/memory_storm.py build/server/shell/KavrinSrv [rounds]

Not a test: the figures go into the notes of a change. A bounded server stays within +100 MB at the peak
and comes back to within 20 MB of where it started.
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "grpc_client"))
import kavrin_client as kc  # noqa: E402

CLIENTS = 8


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    server = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "server", "shell", "KavrinSrv")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    pb, _ = kc.load_stubs(os.path.join(ROOT, "proto", "kavrinsrv.proto"))
    box = tempfile.mkdtemp(prefix="kavrin-storm-")
    env = dict(os.environ, KAVRIN_APPDATA=box, KAVRIN_ENDPOINT="unix:" + os.path.join(box, "srv.sock"))
    srv = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        target = env["KAVRIN_ENDPOINT"]
        for _ in range(200):
            if os.path.exists(os.path.join(box, "srv.sock")):
                break
            time.sleep(0.05)
        sessions = [kc.Session(target, name="storm %d" % i) for i in range(CLIENTS)]
        masters = [s.create(prog_id="KavrinSrv.AnyMaster") for s in sessions]
        for m in masters:
            m.call(2, [0, 1, 0, 0, 1, False, True])  # SetProps: a Modbus master
            m.call(1, [2, 1, 0, 0, 2, 1])  # a small AddTask, so every path has run once
        time.sleep(1)
        before = rss_kb(srv.pid)

        # One 3.8 MB array: 1000 texts of 3800 bytes after the call type and query ID.
        big = pb.InvokeRequest(dispid=1, kind=pb.INVOKE_METHOD)
        kc.to_wire([2, 7] + ["x" * 3800] * 1000, big.args.add())
        size = big.ByteSize()

        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kb(srv.pid))
                time.sleep(0.01)

        refused = [0]
        accepted = [0]
        lock = threading.Lock()

        def storm(i):
            s, m = sessions[i], masters[i]
            req = pb.InvokeRequest()
            req.CopyFrom(big)
            req.session_id, req.object = s.id, m.handle
            for _ in range(rounds):
                try:
                    r = s.stub.Invoke(req)
                    ok = not r.HasField("error")
                except Exception:  # refused by the transport (message larger than allowed)
                    ok = False
                with lock:
                    if ok:
                        accepted[0] += 1
                    else:
                        refused[0] += 1

        sampler = threading.Thread(target=sample)
        sampler.start()
        threads = [threading.Thread(target=storm, args=(i,)) for i in range(CLIENTS)]
        t0 = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.time() - t0
        time.sleep(2)
        stop.set()
        sampler.join()
        after = rss_kb(srv.pid)
        # The server still serves.
        masters[0].call(1, [2, 2, 0, 0, 2, 1])
        for s in sessions:
            s.close()
        print("calls: %d clients x %d rounds of %.1f MB in %.1f s (%d refused, %d accepted)"
              % (CLIENTS, rounds, size / 1e6, took, refused[0], accepted[0]))
        print("server RSS: before %.1f MB, peak %.1f MB (+%.1f), after %.1f MB (+%.1f)"
              % (before / 1024, peak[0] / 1024, (peak[0] - before) / 1024, after / 1024, (after - before) / 1024))
    finally:
        srv.terminate()
        srv.wait(30)


if __name__ == "__main__":
    main()
