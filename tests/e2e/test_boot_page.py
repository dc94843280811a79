"""The boot page's failed state and Retry, seen on screen."""

import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import KorvelTestCase, colour_rows, wait_for  # noqa: E402
from stand_ins import STAND_IN_CODE, html  # noqa: E402

# The Retry button's background, shown only in the failed state.
BUTTON_TEAL = (0x2D, 0xD4, 0xBF)
# Rows of the button are at least this wide in that colour; the logo's
# chevron and the spinner's arc, the page's other teal, never are.
MIN_BUTTON_ROW = 40
# The reference viewer's sessions box: its top and bottom borders span the
# page, in a colour the boot page does not use.
VIEWER_BORDER = (0x2A, 0x36, 0x40)
MIN_BORDER_ROW = 600
NON_COMPOSITED_LINE = "viewer window drawn without compositing"


def software_rendering_only():
    """Whether this machine has no GPU for the engine: no DRM render node
    and no vendor device of its own."""
    return not glob.glob("/dev/dri/renderD*") and not glob.glob("/dev/nvidia[0-9]*")


def viewer_drawn(window):
    return sum(len(xs) >= MIN_BORDER_ROW for xs in colour_rows(window, VIEWER_BORDER)) >= 2


def retry_button_centre(window):
    """The centre of the Retry button in window coordinates, or None while the
    page does not show it."""
    rows = [(y, xs) for y, xs in enumerate(colour_rows(window, BUTTON_TEAL))
            if len(xs) >= MIN_BUTTON_ROW]
    if len(rows) < 10:
        return None
    ys = [y for y, _ in rows]
    xs = [x for _, row in rows for x in row]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


class BootPageTest(KorvelTestCase):

    def test_foreign_program_on_the_port_fails_then_retry_reaches_the_viewer(self):
        foreign = self.foreign_server()

        # Keep the pointer off the button: hovering changes its colour.
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        centre = wait_for(lambda: retry_button_centre(window), "the failed state with Retry",
                          step=0.5)
        if os.environ.get("KORVEL_E2E_SCREENSHOTS"):
            subprocess.run(["import", "-window", str(window),
                            os.path.join(os.environ["KORVEL_E2E_SCREENSHOTS"], "failed.png")])
        self.assertIn("isn't this user's Korvel daemon", self.daemon_log())
        self.assertNotIn("started daemon", self.daemon_log())
        # The page was drawn in the mode this machine gets: without
        # compositing where it renders in software only.
        if software_rendering_only():
            self.assertIn(NON_COMPOSITED_LINE, self.daemon_log())
        self.assertFalse(viewer_drawn(window))
        # Nothing that needs the token was asked of the program on the port.
        self.assertEqual(foreign.api_requests(), [])

        foreign.close()
        subprocess.run(["xdotool", "mousemove", "--window", str(window), str(centre[0]),
                        str(centre[1]), "click", "1"], check=True)
        self.wait_for_redeemed()
        wait_for(lambda: retry_button_centre(window) is None, "the viewer to replace the boot page",
                 step=0.5)
        wait_for(lambda: viewer_drawn(window), "the viewer's page on screen", step=0.5)
        self.assert_running(korvel)


# A viewer page that looks for the bridge and reports what it found.
VIEWER_PAGE = """<!doctype html><meta charset="utf-8"><title>viewer</title><script>
  const handlers = window.webkit && window.webkit.messageHandlers;
  const code = new URLSearchParams(location.hash.slice(1)).get('code');
  // The host's commands are requests of the app's scheme: try one.
  fetch('korvel://app/invoke/ensure_daemon_and_url')
    .then((answer) => answer.text().then((text) => 'answered: ' + text), () => 'refused')
    .then((command) => fetch('/report', {method: 'POST', body: JSON.stringify({
      korvel: typeof window.korvel,
      handler: typeof (handlers && handlers.korvel),
      command,
      code,
    })}));
</script>"""


class BridgeOriginTest(KorvelTestCase):

    def test_the_viewer_origin_gets_no_bridge(self):
        daemon = self.stand_in_daemon({"/": html(VIEWER_PAGE)})

        self.start_korvel()
        # The boot page used the bridge to get here; the viewer finds none and
        # cannot send the host a command.
        report = wait_for(lambda: daemon.reports, "the viewer page's report")[0]
        self.assertEqual(report, {"korvel": "undefined", "handler": "undefined",
                                  "command": "refused", "code": STAND_IN_CODE})


if __name__ == "__main__":
    unittest.main(verbosity=2)
