"""How the real program ends, or wakes, other than by its tray's Quit:
signals, a display or a session bus that goes away, and a resume from sleep
told by logind on the system bus."""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from korvel_e2e import KorvelTestCase, pid_alive, shorten_watchdog_period, wait_for  # noqa: E402
from stand_ins import html  # noqa: E402

END_LIMIT = 5.0
STARTED_LINE = "started daemon (pid "
KEEPS_RUNNING = "Korvel ends; the daemon keeps running with its sessions"


def private_bus(root, name):
    """A dbus-daemon of the test's own at a socket in `root`: (process, address)."""
    address = f"unix:path={os.path.join(root, name)}"
    process = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={address}",
         "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        stdin=subprocess.DEVNULL)
    process.stdout.readline()
    process.stdout.close()
    return process, address


class EndingTest(KorvelTestCase):

    def end(self, process):
        process.terminate()
        process.wait()

    def wait_for_end(self, korvel, what):
        try:
            return korvel.wait(timeout=END_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"korvel did not end within {END_LIMIT:.0f} s of {what}; "
                      f"daemon.log:\n{self.daemon_log()}")

    def wait_for_daemon(self):
        return wait_for(lambda: STARTED_LINE in self.daemon_log() and self.daemon_pid(),
                        f"the daemon to start; daemon.log:\n{self.daemon_log()}")

    def test_signals_end_korvel_in_order_and_leave_the_daemon_to_the_next_start(self):
        # One daemon for every signal: each new Korvel signs in with it.
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"),
                             (signal.SIGHUP, "SIGHUP")):
            with self.subTest(signal=name):
                signed_in = self.redeemed_count()
                korvel = self.start_korvel()
                self.wait_for_redeemed(signed_in + 1)
                pid = self.wait_for_daemon()
                korvel.send_signal(number)
                self.assertEqual(self.wait_for_end(korvel, name), 0)
                log = self.daemon_log()
                self.assertEqual(log.count(f"ended by {name}: {KEEPS_RUNNING}"), 1, log)
                self.assertNotIn("killing daemon", log)
                self.assertTrue(pid_alive(pid), "the daemon ended with korvel")
                self.assertEqual(self.daemon_pid(), pid)
                self.assertEqual(log.count(STARTED_LINE), 1, log)
        self.assertNotIn("/api/shutdown", self.daemon_log())

    def test_a_display_that_goes_away_ends_korvel_with_its_line(self):
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(self.end, xvfb)
        display = ":" + xvfb.stdout.readline().decode().strip()
        xvfb.stdout.close()
        korvel = self.start_korvel(env=dict(self.env, DISPLAY=display))
        self.wait_for_redeemed()
        pid = self.wait_for_daemon()

        xvfb.kill()
        xvfb.wait()
        self.assertNotEqual(self.wait_for_end(korvel, "the X server's end"), 0)
        log = self.daemon_log()
        self.assertEqual(log.count(f"lost the display {display}: {KEEPS_RUNNING}"), 1, log)
        self.assertTrue(pid_alive(pid), "the daemon ended with korvel")

    def test_a_session_bus_that_closes_ends_korvel_with_its_line(self):
        bus, address = private_bus(self.root, "session_bus")
        self.addCleanup(self.end, bus)
        korvel = self.start_korvel(env=dict(self.env, DBUS_SESSION_BUS_ADDRESS=address))
        self.wait_for_redeemed()
        pid = self.wait_for_daemon()

        bus.kill()
        bus.wait()
        self.assertNotEqual(self.wait_for_end(korvel, "the session bus's end"), 0)
        log = self.daemon_log()
        self.assertEqual(log.count("the session bus closed: " + KEEPS_RUNNING), 1, log)
        self.assertNotIn("ended by SIGTERM", log)
        self.assertTrue(pid_alive(pid), "the daemon ended with korvel")

    def test_a_resume_from_sleep_brings_the_next_probe_at_once(self):
        bus, address = private_bus(self.root, "system_bus")
        self.addCleanup(self.end, bus)
        daemon = self.stand_in_daemon(routes={"/": html("<title>viewer</title>")})
        env = dict(self.env, DBUS_SYSTEM_BUS_ADDRESS=address)
        # A watchdog period longer than the test, so that every probe after
        # the start's is one a resume brought.
        program = shorten_watchdog_period(env, 120_000)
        korvel = self.start_korvel(env=env, program=program)
        # The viewer's load comes after the boot command's last probe, which
        # may be seconds after the login code was fetched ahead of the page.
        wait_for(lambda: daemon.count("/"), "the viewer's load")

        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        logind = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        stranger = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        logind.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", GLib.Variant("(su)", ("org.freedesktop.login1", 4)),
                         None, Gio.DBusCallFlags.NONE, -1, None)

        def prepare_for_sleep(connection, going_to_sleep):
            connection.emit_signal(None, "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "PrepareForSleep",
                                   GLib.Variant("(b)", (going_to_sleep,)))
            connection.flush_sync(None)

        def probes_after(emit):
            # The start's probes are over and the watchdog sleeps its period;
            # a busy machine may space the start's own probes by a second or two.
            wait_for(lambda: daemon.times("/healthz")
                     and time.monotonic() - daemon.times("/healthz")[-1] > 3, "quiet probes")
            before = daemon.count("/healthz")
            emit()
            time.sleep(1.0)
            return daemon.count("/healthz") - before

        # Going to sleep, and a resume told by anyone but logind, change nothing.
        self.assertEqual(probes_after(lambda: prepare_for_sleep(logind, True)), 0)
        self.assertEqual(probes_after(lambda: prepare_for_sleep(stranger, False)), 0)
        self.assertEqual(probes_after(lambda: prepare_for_sleep(logind, False)), 1)
        self.assertIsNone(korvel.poll(), "korvel ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
