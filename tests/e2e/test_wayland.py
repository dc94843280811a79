"""The essentials of the real program again on Wayland: a headless Weston
compositor, GTK on its Wayland backend and no X display at all. Sign-in with
the window shown, a second launch, the hidden start at login, and the
desktop entry's show and quit.

What the test sees of the window comes from the compositor: Weston's debug
protocol, which the compositor is started with, dumps its scene graph (every
mapped top-level window with its title, application id and client process)
and every protocol request its clients make. Run under `dbus-run-session`.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# Nothing of this run may reach an X server, also not one the caller has.
os.environ.pop("DISPLAY", None)
os.environ.pop("XAUTHORITY", None)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (WAIT_LIMIT, KorvelTestCase, desktop_action, pid_alive,  # noqa: E402
                        port_open, wait_for)
from stand_ins import LOADED_VIEWER_PAGE  # noqa: E402

WESTON = shutil.which("weston") or "/usr/bin/weston"
WESTON_DEBUG = shutil.which("weston-debug") or "/usr/bin/weston-debug"
NO_TRAY_LINE = "no tray shows Korvel's icon"
# What GTK says of a compositor without any seat, as this headless one is.
SEATLESS_COMPLAINT = "gdk_seat_get_keyboard: assertion"
SHUTDOWN_HONOURED = "korvel daemon stopping (shutdown requested)"
# "View 0 (role xdg_toplevel, PID 4242, surface ID 3, top-level window 'Korvel' of korvel, 0x…)"
TOPLEVEL = re.compile(r"role xdg_toplevel, PID (\d+), surface ID \d+, "
                      r"top-level window '(.*)' of (.*), 0x[0-9a-f]+\)")


class Compositor:
    """A headless Weston of the test's own, on a socket in a private runtime
    directory, with its debug protocol on."""

    def __init__(self):
        self.runtime_dir = tempfile.mkdtemp(prefix="korvel-wayland-")
        os.chmod(self.runtime_dir, 0o700)
        self.socket = "wayland-korvel"
        self.log = os.path.join(self.runtime_dir, "weston.log")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime_dir, WAYLAND_DISPLAY=self.socket)
        self.process = subprocess.Popen(
            [WESTON, "--backend=headless-backend.so", f"--socket={self.socket}", "--debug",
             "--idle-time=0", f"--log={self.log}", "--width=1600", "--height=1000"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for(lambda: self.process.poll() is not None or self._answers(),
                     "the compositor to accept clients")
            if self.process.poll() is not None:
                raise AssertionError(f"weston ended with status {self.process.returncode}:\n"
                                     f"{self.log_text()}")
        except AssertionError:
            self.close()
            raise

    def _answers(self):
        # The list goes to standard error.
        result = subprocess.run([WESTON_DEBUG, "--list"], env=self.env, capture_output=True,
                                text=True)
        return result.returncode == 0 and "scene-graph" in result.stderr

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def toplevels(self):
        """The mapped top-level windows, as (client pid, title, application id)."""
        result = subprocess.run([WESTON_DEBUG, "scene-graph"], env=self.env, capture_output=True,
                                text=True, timeout=WAIT_LIMIT)
        if result.returncode != 0:
            raise AssertionError(f"weston-debug scene-graph failed with status "
                                 f"{result.returncode}: {result.stderr.strip()}")
        return [(int(pid), title, app_id)
                for pid, title, app_id in TOPLEVEL.findall(result.stdout)]

    def record_protocol(self, path):
        """Starts a dump of every protocol request and event to `path`; the
        compositor writes it itself, as it handles each. Returns the
        recorder, to be ended with stop_recording()."""
        return subprocess.Popen([WESTON_DEBUG, "--output", path, "proto"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def stop_recording(recorder):
    recorder.terminate()
    recorder.wait(timeout=WAIT_LIMIT)


class WaylandTest(KorvelTestCase):

    @classmethod
    def setUpClass(cls):
        cls.compositor = Compositor()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        cls.compositor.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.env.update({"XDG_RUNTIME_DIR": self.compositor.runtime_dir,
                         "WAYLAND_DISPLAY": self.compositor.socket,
                         # GTK's own choice, made explicit: no quiet fall-back.
                         "GDK_BACKEND": "wayland"})
        self.second_launch_output = []

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self._show_output()

    def _show_output(self):
        for name in sorted(os.listdir(self.root)) if os.path.isdir(self.root) else []:
            if name.endswith(".out"):
                with open(os.path.join(self.root, name), errors="replace") as f:
                    print(f"--- {name}\n{f.read()}", file=sys.stderr)
        print(f"--- weston.log\n{self.compositor.log_text()}", file=sys.stderr)

    def run_korvel(self, *args, env=None):
        status, stderr = super().run_korvel(*args, env=env)
        self.second_launch_output.append(stderr)
        return status, stderr

    def assert_no_complaints(self):
        """Nothing in what korvel printed comes from GTK or GLib finding a
        call of the program wrong."""
        outputs = list(self.second_launch_output)
        for name in os.listdir(self.root):
            if name.endswith(".out"):
                with open(os.path.join(self.root, name), errors="replace") as f:
                    outputs.append(f.read())
        complaints = [line for output in outputs for line in output.splitlines()
                      if "-CRITICAL **" in line and SEATLESS_COMPLAINT not in line]
        self.assertEqual(complaints, [])

    def korvel_windows(self, korvel):
        return [(title, app_id) for pid, title, app_id in self.compositor.toplevels()
                if pid == korvel.pid]

    def wait_for_shown_window(self, korvel):
        return wait_for(lambda: self.korvel_windows(korvel), "korvel's window on the compositor")

    def test_plain_start_shows_the_window_and_the_viewer_signs_in(self):
        korvel = self.start_korvel()
        # Named as the desktop entry is, so that the desktop finds its icon
        # and its actions for the window.
        self.assertEqual(self.wait_for_shown_window(korvel), [("Korvel", "korvel")])
        self.wait_for_redeemed()
        self.assert_running(korvel)
        self.assert_no_complaints()

    def test_autostarted_signs_in_hidden_until_a_second_launch_shows_it(self):
        protocol = os.path.join(self.root, "protocol.log")
        recorder = self.compositor.record_protocol(protocol)
        self.addCleanup(recorder.kill)
        # The recorder's own first requests come once its subscription is live.
        wait_for(lambda: os.path.exists(protocol) and os.path.getsize(protocol) > 0,
                 "the protocol dump to start")
        daemon = self.stand_in_daemon({"/": LOADED_VIEWER_PAGE})
        korvel = self.start_korvel("--autostarted")
        # The viewer loads in the hidden window, which shows nothing either.
        wait_for(lambda: daemon.stages() == ["loaded"], "the viewer to load")
        self.assertEqual(self.korvel_windows(korvel), [])
        stop_recording(recorder)
        with open(protocol, errors="replace") as f:
            requests = f.read()
        # Korvel did talk to the compositor, and never asked for a window.
        self.assertRegex(requests, r'rq wl_registry@\d+\.bind\(\d+, "xdg_wm_base"')
        self.assertEqual([line for line in requests.splitlines() if "get_toplevel" in line], [])

        self.assertEqual(self.run_korvel("--autostarted")[0], 0)
        self.assertEqual(self.wait_for_shown_window(korvel), [("Korvel", "korvel")])
        self.assertIsNone(korvel.poll(), "korvel ended")
        self.assert_no_complaints()

    def test_desktop_actions_show_the_window_and_quit(self):
        # No tray on this desktop: no StatusNotifierWatcher, and no XEmbed
        # tray without X.
        korvel = self.start_korvel("--autostarted")
        self.wait_for_redeemed()
        wait_for(lambda: NO_TRAY_LINE in self.daemon_log(), "the line that no tray shows the icon")
        self.assertEqual(self.korvel_windows(korvel), [])

        self.assertEqual(self.run_korvel(*desktop_action("show")[1])[0], 0)
        self.wait_for_shown_window(korvel)

        daemon = self.daemon_pid()
        self.assertEqual(self.run_korvel(*desktop_action("quit")[1])[0], 0)
        self.assertEqual(korvel.wait(timeout=WAIT_LIMIT), 0)
        self.assertFalse(port_open(self.port))
        self.assertFalse(pid_alive(daemon))
        log = self.daemon_log()
        self.assertEqual(log.count(SHUTDOWN_HONOURED), 1, log)
        self.assertEqual(log.count(NO_TRAY_LINE), 1, log)
        self.assert_no_complaints()

    def test_a_compositor_that_goes_away_ends_korvel_with_its_line(self):
        # A compositor of this test's own: the shared one serves the others.
        compositor = Compositor()
        self.addCleanup(compositor.close)
        env = dict(self.env, XDG_RUNTIME_DIR=compositor.runtime_dir,
                   WAYLAND_DISPLAY=compositor.socket)
        korvel = self.start_korvel(env=env)
        wait_for(lambda: [t for pid, t, _ in compositor.toplevels() if pid == korvel.pid],
                 "korvel's window on its compositor")
        self.wait_for_redeemed()
        pid = self.daemon_pid()

        os.killpg(compositor.process.pid, signal.SIGKILL)
        compositor.process.wait()
        try:
            status = korvel.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.fail(f"korvel did not end within 5 s of its compositor; daemon.log:\n"
                      f"{self.daemon_log()}")
        self.assertNotEqual(status, 0)
        line = (f"lost the display {compositor.socket}: "
                "Korvel ends; the daemon keeps running with its sessions")
        self.assertEqual(self.daemon_log().count(line), 1, self.daemon_log())
        self.assertTrue(pid and pid_alive(pid), "the daemon ended with korvel")


if __name__ == "__main__":
    unittest.main(verbosity=2)
