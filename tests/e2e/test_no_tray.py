"""A desktop without a tray: no StatusNotifierWatcher on the bus and no
XEmbed tray on the screen. Korvel says so once in its log, and the installed
desktop entry's actions, launched as the desktop launches them, reach the
running instance and do what the tray's items do.
"""

import json
import os
import socket
import sys
import unittest

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import KorvelTestCase, pid_alive, visible_korvel_windows, wait_for  # noqa: E402

DESKTOP_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "manifest",
                            "korvel.desktop")
ACTIONS = {"show": "Show viewer", "browser": "Open viewer in browser",
           "quit": "Quit Korvel (ends all sessions)"}
NO_TRAY_LINE = "no tray shows Korvel's icon"
SHUTDOWN_HONOURED = "korvel daemon stopping (shutdown requested)"


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class NoTrayTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        self.opened_log = os.path.join(self.root, "xdg-open.log")
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, sys\n"
                    f"with open({self.opened_log!r}, 'a') as log:\n"
                    "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n")
        os.chmod(opener, 0o755)
        self.env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def action_arguments(self, action):
        """The arguments the desktop entry's action runs the program with."""
        entry = GLib.KeyFile()
        entry.load_from_file(DESKTOP_FILE, GLib.KeyFileFlags.NONE)
        group = f"Desktop Action {action}"
        self.assertEqual(entry.get_string(group, "Name"), ACTIONS[action])
        argv = GLib.shell_parse_argv(entry.get_string(group, "Exec"))[1]
        self.assertEqual(argv[0], "korvel")
        return argv[1:]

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
