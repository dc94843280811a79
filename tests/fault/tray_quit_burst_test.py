"""The tray's quit entry chosen 20 times in a burst on the real program.

Run under `xvfb-run -a dbus-run-session`, with the desktop's tray host played
by the end-to-end tests' stand-in watcher.
"""

import os
import sys
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from korvel_e2e import pid_alive  # noqa: E402
from tray_test import (MENU_INTERFACE, SHUTDOWN_HONOURED, TrayTestCase, port_open,  # noqa: E402
                       session_bus)

QUIT_TEXT = "Quit Korvel (ends all sessions)"


class QuitBurst(TrayTestCase):

    def test_quit_chosen_twenty_times_at_once_ends_daemon_and_program_once(self):
        # Must hold: exit status 0, the daemon asked to shut down once and gone,
        # the port free, and nothing killed through daemon.pid.
        self.watcher.start()
        korvel = self.start_korvel()
        name = self.wait_for_item(korvel)
        self.wait_for_daemon()
        daemon = self.daemon_pid()
        menu_path, items = self.menu_items(name)
        quit_id = next(item_id for item_id, props in items if props.get("label") == QUIT_TEXT)
        # Sent without waiting for replies, so all 20 are queued at once.
        for _ in range(20):
            session_bus().call(name, menu_path, MENU_INTERFACE, "Event",
                               GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("s", ""), 0)),
                               None, Gio.DBusCallFlags.NONE, 10000, None, None, None)
        self.assertEqual(self.wait_for_exit(korvel), 0)
        self.assertFalse(port_open(self.port))
        self.assertFalse(pid_alive(daemon))
        log = self.daemon_log()
        self.assertEqual(log.count(SHUTDOWN_HONOURED), 1, log)
        # At most once: a launch still waiting for the daemon's first proof may
        # find it already ended by the shutdown and drop its record unlogged.
        self.assertLessEqual(log.count("killing daemon (pid"), 1, log)
        self.assertEqual(log.count("killing daemon from daemon.pid"), 0, log)


if __name__ == "__main__":
    unittest.main()
