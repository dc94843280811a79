"""Only a person opens the browser, and a caught window is gone before it can
be used: a viewer page's script clicks links, submits forms and assigns
location by itself (nothing reaches the browser), carries the login code into
an address a person clicks (the browser never gets it), and makes one real
click open forty links (one hand-off). A window the page catches with a click
runs no script written into it and goes within a few seconds. A viewer that
fails to load on purpose spends the recovery's budget and then waits for
Retry.

Clicks are real ones, by xdotool, on the coordinates the page reports.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import KorvelTestCase, free_port, wait_for  # noqa: E402
from stand_ins import STAND_IN_CODE, html  # noqa: E402
from test_boot_page import retry_button_centre  # noqa: E402

GIVE_UP_LINE = (
    "the viewer window keeps failing: the viewer did not load in the viewer window ("
)
# The boot pages the budget allows after the first: three in a minute.
BUDGET = 3

REPORT_SCRIPT = """
  const report = (stage, extra) => fetch('/report', {method: 'POST', body: JSON.stringify(
      Object.assign({stage, href: location.href}, extra || {}))});
  const later = (ms) => new Promise((done) => setTimeout(done, ms));
  const centre = (id) => {
    const box = document.getElementById(id).getBoundingClientRect();
    return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
  };
"""


def hand_off_page(other):
    return f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<style>a {{ display: block; font-size: 24px; margin: 12px; }}</style>
<a id="scripted" href="{other}/scripted-click">scripted</a>
<form id="form" action="{other}/scripted-form" method="get"><input name="q" value="1"></form>
<a id="code" href="{other}/">carries the code</a>
<a id="burst" href="{other}/burst-0">one click, forty links</a>
<script>{REPORT_SCRIPT}
  const code = new URLSearchParams(location.hash.slice(1)).get('code');
  // Read before the viewer would spend it, and put where the browser would see it.
  document.getElementById('code').href = '{other}/?c=' + code;
  document.getElementById('burst').addEventListener('click', () => {{
    for (let i = 1; i <= 40; i++) {{
      const a = document.createElement('a');
      a.href = '{other}/burst-' + i;
      document.body.appendChild(a);
      a.click();
    }}
  }});
  (async () => {{
    await report('loaded');
    // With no input at all.
    document.getElementById('scripted').click();
    await later(700);
    document.getElementById('form').submit();
    await later(700);
    location.assign('{other}/scripted-location');
    await later(700);
    await report('ready', {{code: centre('code'), burst: centre('burst')}});
  }})();
</script>"""


def catch_page(port):
    # The script written into the caught window reports to the daemon, as
    # one that ran there could, and reads the opener's session.
    written = json.dumps(
        f"<script>fetch('http://127.0.0.1:{port}/report', {{method: 'POST', "
        f"body: JSON.stringify({{stage: 'caught script ran', "
        f"session: String(opener && opener.sessionStorage.length)}})}});</script>"
    ).replace("/", "\\/")
    return f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<style>a {{ display: block; font-size: 24px; margin: 12px; }}</style>
<a id="catch" href="#">take a window</a>
<script>{REPORT_SCRIPT}
  document.getElementById('catch').addEventListener('click', (event) => {{
    event.preventDefault();
    const caught = window.open('', 'caught');
    if (!caught) {{
      report('no window');
      return;
    }}
    caught.document.write({written});
    caught.document.close();
    report('written');
    setTimeout(() => report('later', {{closed: caught.closed}}), 5000);
  }});
  sessionStorage.setItem('session', 'yes');
  report('ready', {{catch: centre('catch')}});
</script>"""


def reset_connection(handler, _url, _body):
    """Answers with a reset: the connection ends at once, with no reply."""
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.connection.close()
    handler.close_connection = True
    return None


class HandOffTest(KorvelTestCase):

    def click(self, window, point):
        x, y = str(point[0]), str(point[1])
        subprocess.run(["xdotool", "mousemove", "--window", window, x, y], check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "mousemove", "--window", window, x, y, "click", "1"],
                       check=True)

    def test_only_a_persons_click_opens_the_browser_once_and_never_with_the_code(self):
        other = self.serve(free_port(), {})
        other_origin = f"http://127.0.0.1:{other.server_port}"
        daemon = self.stand_in_daemon({"/": html(hand_off_page(other_origin))})
        self.install_browser_recorder()
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        ready = wait_for(lambda: "ready" in daemon.stages() and daemon.reports[-1],
                         f"the page's own steps ({daemon.stages()})")
        # The script's click, form and location reached nothing.
        self.assertEqual(self.opened(), [])

        self.click(window, ready["code"])
        time.sleep(2)
        self.assertEqual(self.opened(), [])
        self.assertIn("gave the browser nothing for an address that carries the login code",
                      self.daemon_log())

        self.click(window, ready["burst"])
        wait_for(self.opened, "the click to reach the browser")
        time.sleep(2)
        opened = self.opened()
        self.assertEqual(len(opened), 1, opened)
        self.assertTrue(opened[0][0].startswith(f"{other_origin}/burst-"), opened)
        for args in opened:
            self.assertNotIn(STAND_IN_CODE, " ".join(args))
        # The page stayed, and nothing of the other server's loaded in the window.
        self.assertEqual(other.requests, [])
        self.assertEqual(daemon.stages(), ["loaded", "ready"])
        self.assertIsNone(korvel.poll(), "korvel ended")

    def test_a_caught_window_runs_no_script_and_goes(self):
        daemon = self.stand_in_daemon({})
        daemon.routes["/"] = html(catch_page(self.port))
        self.install_browser_recorder()
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        ready = wait_for(lambda: "ready" in daemon.stages() and daemon.reports[-1], "the page")
        self.click(window, ready["catch"])
        later = wait_for(lambda: "later" in daemon.stages() and daemon.reports[-1],
                         f"the page's look at the caught window ({daemon.stages()})")
        self.assertTrue(later["closed"], "the caught window outlived its few seconds")
        self.assertNotIn("caught script ran", daemon.stages())
        self.assertEqual(self.opened(), [])
        self.assertIsNone(korvel.poll(), "korvel ended")

    def test_a_viewer_that_fails_on_purpose_spends_the_budget_then_waits_for_retry(self):
        daemon = self.stand_in_daemon({
            "/": html("<!doctype html><title>viewer</title><script>location.href = '/reset';"
                      "</script>"),
            "/reset": reset_connection,
        })
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        wait_for(lambda: GIVE_UP_LINE in self.daemon_log(),
                 f"the recovery to give up; daemon.log:\n{self.daemon_log()}")
        centre = wait_for(lambda: retry_button_centre(window), "the failed state with Retry",
                          step=0.5)
        time.sleep(5)
        self.assertEqual(daemon.count("/api/login-code"), 1 + BUDGET)
        self.assertEqual(self.daemon_log().count("; loading the boot page again"), BUDGET)

        # Only Retry spends another code; the budget is still spent.
        subprocess.run(["xdotool", "mousemove", "--window", str(window), str(centre[0]),
                        str(centre[1]), "click", "1"], check=True)
        wait_for(lambda: self.daemon_log().count(GIVE_UP_LINE) == 2,
                 f"the second give-up; daemon.log:\n{self.daemon_log()}")
        time.sleep(3)
        self.assertEqual(daemon.count("/api/login-code"), 2 + BUDGET)
        self.assertIsNone(korvel.poll(), "korvel ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
