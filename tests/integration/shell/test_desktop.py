"""KavrinSrv and the desktop: with a system tray it shows its icon, whose double click opens the log
folder; without a display, or on a display without a tray, it stays the headless daemon and serves.
Run through tests/unit/shell/with_tray_host.sh, which provides $DISPLAY with a tray host and a stand-in
xdg-open recording to $KAVRIN_OPENED_LOG."""

import os
import subprocess
import tempfile
import unittest

from kavrin_testlib import CTL, STOP_BANNER, RtuDevice, Sandbox, stop_server, wait_for


def opened():
    try:
        with open(os.environ["KAVRIN_OPENED_LOG"]) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def platform_plugins(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split("/platforms/")[1].strip() for line in f if "/platforms/" in line})


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.environ.get("DISPLAY"), "run through with_tray_host.sh")
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def serves_and_stops(self, srv):
        """A client reads a device's status through the server; SIGTERM then ends it in order."""
        dev = RtuDevice()
        try:
            r = self.box.ctl("modbus", "--transport", "rs232", "--port", dev.path, "--speed", "9600", "--addr", "1",
                             "status")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        finally:
            dev.close()
        self.assertEqual(stop_server(srv), 0)
        self.assertTrue(self.box.log_lines()[-1].endswith(STOP_BANNER), self.box.log_text())

    def test_tray_icon_double_click_opens_the_log_folder(self):
        self.box.env["DISPLAY"] = os.environ["DISPLAY"]
        srv = self.box.start_server()
        # Under the thread sanitizer the start of the Qt side took 40 s on a loaded machine (the runtime
        # reads the libraries' debug data to match its suppressions).
        self.assertTrue(wait_for(lambda: "KavrinSrv: tray icon on display" in self.box.log_text(), 180),
                        self.box.log_text())
        self.assertEqual(platform_plugins(srv.pid), ["libqxcb.so"])
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class", "KavrinSrv"],
                               capture_output=True, text=True, timeout=60)
        windows = found.stdout.split()
        self.assertEqual(len(windows), 1, found.stdout + found.stderr)  # the icon; the window stays hidden
        before = opened()
        subprocess.run(["xdotool", "mousemove", "--window", windows[0], "5", "5", "click", "--repeat", "2",
                        "--delay", "60", "1"], check=True, timeout=60)
        logs = os.path.join(self.box.data_dir, "Logs")
        self.assertTrue(wait_for(lambda: opened()[len(before):].strip() == "file://" + logs, 30), opened())
        self.serves_and_stops(srv)

    def test_without_a_display_no_qt_platform_is_loaded(self):
        self.box.env.pop("DISPLAY", None)
        srv = self.box.start_server()
        self.assertTrue(wait_for(lambda: "KavrinSrv: headless (no $DISPLAY)" in self.box.log_text(), 30),
                        self.box.log_text())
        self.assertEqual(platform_plugins(srv.pid), [])
        self.serves_and_stops(srv)

    def test_a_display_that_does_not_answer_or_has_no_tray_gives_the_daemon(self):
        with tempfile.TemporaryDirectory() as tmp:
            # An X server of its own without a tray host.
            r, w = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp"], pass_fds=(w,),
                                    stderr=subprocess.DEVNULL)
            os.close(w)
            try:
                with os.fdopen(r) as f:
                    display = ":" + f.readline().strip()
                for env_display, reason in ((display, f"display {display} has no system tray"),
                                            (":4711", "the X server :4711 does not answer")):
                    box = Sandbox()
                    try:
                        box.env["DISPLAY"] = env_display
                        srv = box.start_server()
                        self.assertTrue(wait_for(lambda: f"KavrinSrv: headless ({reason})" in box.log_text(), 30),
                                        box.log_text())
                        if env_display != display:
                            self.assertEqual(platform_plugins(srv.pid), [])
                        self.assertEqual(stop_server(srv), 0)
                    finally:
                        box.close()
            finally:
                xvfb.kill()
                xvfb.wait()


if __name__ == "__main__":
    unittest.main()
