"""A desktop without a tray: no StatusNotifierWatcher on the bus and no
XEmbed tray on the screen. Korvel says so once in its log, and the installed
desktop entry's actions, launched as the desktop launches them, reach the
running instance and do what the tray's items do.
"""

import os
import sys
import unittest

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (DESKTOP_FILE, KorvelTestCase, desktop_action, pid_alive,  # noqa: E402
                        port_open, visible_korvel_windows, wait_for)

ACTIONS = {"show": "Show viewer", "browser": "Open viewer in browser",
           "quit": "Quit Korvel (ends all sessions)"}
NO_TRAY_LINE = "no tray shows Korvel's icon"
SHUTDOWN_HONOURED = "korvel daemon stopping (shutdown requested)"


class NoTrayTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        self.install_browser_recorder()

    def action_arguments(self, action):
        """The arguments the desktop entry's action runs the program with."""
        name, arguments = desktop_action(action)
        self.assertEqual(name, ACTIONS[action])
        return arguments

    def test_the_desktop_entry_offers_the_tray_items(self):
        entry = GLib.KeyFile()
        entry.load_from_file(DESKTOP_FILE, GLib.KeyFileFlags.NONE)
        self.assertEqual(entry.get_string_list("Desktop Entry", "Actions"), list(ACTIONS))

    def test_actions_reach_the_running_instance(self):
        korvel = self.start_korvel("--autostarted")
        self.wait_for_redeemed()
        wait_for(lambda: NO_TRAY_LINE in self.daemon_log(), "the line that no tray shows the icon")
        self.assertEqual(visible_korvel_windows(), [])

        self.assertEqual(self.run_korvel(*self.action_arguments("show"))[0], 0)
        self.wait_for_visible_window()

        self.assertEqual(self.run_korvel(*self.action_arguments("browser"))[0], 0)
        [[argument]] = wait_for(self.opened, "the browser to be opened")
        # The login code travels in a private page, never on a command line.
        self.assertTrue(argument.startswith("file://"), argument)
        self.assertNotIn("code=", argument)

        daemon = self.daemon_pid()
        self.assertEqual(self.run_korvel(*self.action_arguments("quit"))[0], 0)
        self.assertEqual(korvel.wait(timeout=30), 0)
        self.assertFalse(port_open(self.port))
        self.assertFalse(pid_alive(daemon))
        log = self.daemon_log()
        self.assertEqual(log.count(SHUTDOWN_HONOURED), 1, log)
        self.assertEqual(log.count(NO_TRAY_LINE), 1, log)

    def test_quit_with_nothing_running_starts_nothing(self):
        self.assertEqual(self.run_korvel(*self.action_arguments("quit"))[0], 0)
        self.assertNotIn("started daemon", self.daemon_log())
        self.assertFalse(port_open(self.port))


if __name__ == "__main__":
    unittest.main(verbosity=2)
