"""Start, single instance and window lifecycle of the real program."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (KorvelTestCase, is_viewable, request_close, visible_korvel_windows,  # noqa: E402
                        wait_for, window_property, window_size)
from stand_ins import LOADED_VIEWER_PAGE  # noqa: E402


class LifecycleTest(KorvelTestCase):

    def test_plain_start_shows_the_window_and_the_viewer_signs_in(self):
        # Arguments that only resemble the option make a plain start.
        korvel = self.start_korvel("--Autostarted", "-autostarted", "--autostarted=1")
        window = self.wait_for_visible_window()
        self.assertEqual(window_size(window), (1280, 860))
        self.assertIn("program specified minimum size: 640 by 480",
                      window_property(window, "WM_NORMAL_HINTS"))
        self.assertIn("Icon (32 x 32)", window_property(window, "_NET_WM_ICON"))
        self.wait_for_redeemed()
        self.assertIn("started daemon (pid ", self.daemon_log())
        self.assert_running(korvel)

    def test_autostarted_runs_hidden_until_a_second_launch_shows_it(self):
        daemon = self.stand_in_daemon({"/": LOADED_VIEWER_PAGE})
        started = time.monotonic()
        korvel = self.start_korvel("--first", "--autostarted")
        # The boot page does its work in the hidden window, and the viewer
        # loads there too, which shows nothing either.
        wait_for(lambda: daemon.stages() == ["loaded"], "the viewer to load")
        first_load = time.monotonic() - started
        self.assertEqual(visible_korvel_windows(), [])

        self.assertEqual(self.run_korvel("--autostarted")[0], 0)
        window = self.wait_for_visible_window()

        request_close(window)
        wait_for(lambda: not is_viewable(window), "the window to hide on a close request")
        self.assertIsNone(korvel.poll(), "korvel ended")

        self.assertEqual(self.run_korvel()[0], 0)
        self.assertEqual(self.wait_for_visible_window(), window)
        # Hiding and showing kept the page: nothing loaded a second time. A
        # reload would load quicker than the first start did (that also
        # started the program and its web process), so the wait grows with
        # this machine's load instead of being a guess.
        time.sleep(max(1.0, first_load))
        self.assertEqual((daemon.count("/"), daemon.stages()), (1, ["loaded"]))
        self.assertIsNone(korvel.poll(), "korvel ended")

    def test_runs_without_a_session_bus(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.root, "none"))
        korvel = self.start_korvel(env=env)
        self.wait_for_visible_window()
        self.wait_for_redeemed()
        self.assert_running(korvel)


class NoDisplayTest(KorvelTestCase):

    def test_without_a_display_it_fails_with_status_101(self):
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        status, stderr = self.run_korvel(env=env)
        self.assertEqual(status, 101)
        self.assertTrue(stderr.startswith("error while running Korvel desktop: "), stderr)
        # Nothing of the start-up ran: no log, no daemon.
        self.assertEqual(os.listdir(self.data_dir), ["config.json"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
