"""What the viewer's page and the user's network settings may not do: a
proxy named by every proxy variable sees nothing of the viewer, a page's
`beforeunload` handler does not hold up Korvel's own navigation (a person's
still gets the engine's question), and the page's permission requests are
denied without a prompt, each kind told once in daemon.log.

A stand-in daemon (it proves itself with the viewer token) serves the pages.
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import BUILD_DIR, KORVEL_TESTING, KorvelTestCase, free_port, wait_for  # noqa: E402
from stand_ins import ForeignServer, html  # noqa: E402

MOCK_CAPTURE = os.path.join(BUILD_DIR, "tests", "e2e", "libkorvel_mock_capture.so")
PROBE_PERIOD_MS = 1000
ACT_LIMIT = 10.0
FOREIGN_LINE = "the daemon port is held by a program that can't prove it's Korvel's daemon"

REPORT_SCRIPT = """
  const report = (stage, extra) => fetch('/report', {method: 'POST', body: JSON.stringify(
      Object.assign({stage, href: location.href}, extra || {}))});
"""

VIEWER_PAGE = f"""<!doctype html><meta charset="utf-8"><title>viewer</title><script>{REPORT_SCRIPT}
  addEventListener('load', () => report('loaded'));
</script>"""

# Asks, after a click, for the kinds of web terminals and chat pages: a
# notification and the microphone, each twice, then reports the answers.
ASKING_PAGE = f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<style>html, body {{ margin: 0; height: 100%; }}</style><script>{REPORT_SCRIPT}
  const microphone = () => navigator.mediaDevices
      ? navigator.mediaDevices.getUserMedia({{audio: true}}).then(() => 'granted', (e) => e.name)
      : Promise.resolve('no media devices');
  addEventListener('load', () => report('loaded'));
  document.addEventListener('mouseup', async () => {{
    const answers = [];
    for (let i = 0; i < 2; ++i) {{
      answers.push(await Notification.requestPermission());
      answers.push(await microphone());
    }}
    report('asked', {{answers}});
  }}, {{once: true}});
</script>"""

# Asks before it goes, as web terminals do; a click gives it the person's
# attention, without which the engine would not ask. Keeps asking the
# daemon for ticks while it is shown.
LEAVING_PAGE = f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<style>html, body {{ margin: 0; height: 100%; }}</style>
<a id="away" href="/elsewhere">elsewhere</a><script>{REPORT_SCRIPT}
  addEventListener('beforeunload', (event) => {{ event.preventDefault(); event.returnValue = ''; }});
  addEventListener('load', () => report('loaded'));
  document.addEventListener('mouseup', () => report('clicked'), {{once: true}});
  (async () => {{
    for (;;) {{
      await new Promise((done) => setTimeout(done, 100));
      await fetch('/tick').catch(() => null);
    }}
  }})();
</script>"""


TERMINAL_PAGE_DIR = os.environ.get("KORVEL_TERMINAL_PAGE_DIR", "")
PASTED = "pasted-by-keyboard"

# A real terminal page (xterm.js) that reports what it is given as input,
# which a paste is.
TERMINAL_PAGE = f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<link rel="stylesheet" href="/xterm/xterm.css">
<style>html, body {{ margin: 0; height: 100%; background: #000; }}</style>
<div id="terminal"></div><script src="/xterm/xterm.js"></script><script>{REPORT_SCRIPT}
  const term = new Terminal({{cols: 80, rows: 10}});
  term.open(document.getElementById('terminal'));
  term.onData((data) => report('data', {{data}}));
  term.focus();
  report('loaded');
</script>"""

# Owns the X clipboard with PASTED until it is ended, as a person's editor
# would after a copy.
CLIPBOARD_OWNER = f"""
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
clipboard.set_text({PASTED!r}, -1)
clipboard.store()
print("owned", flush=True)
Gtk.main()
"""


class PageRequestsTest(KorvelTestCase):

    def click(self, window):
        subprocess.run(["xdotool", "mousemove", "--window", window, "300", "300", "click", "1"],
                       check=True)

    def test_a_proxy_in_every_variable_sees_nothing_of_the_viewer(self):
        proxy = self.serve(free_port(), {})
        address = f"http://127.0.0.1:{proxy.server_port}"
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                     "ALL_PROXY"):
            self.env[name] = address
        for name in ("no_proxy", "NO_PROXY"):
            self.env.pop(name, None)
        daemon = self.stand_in_daemon({"/": html(VIEWER_PAGE)})
        korvel = self.start_korvel()
        wait_for(lambda: "loaded" in daemon.stages(), "the viewer")
        self.assertEqual(daemon.count("/api/login-code"), 1)
        self.assertTrue(daemon.reports[0]["href"].startswith(f"http://127.0.0.1:{self.port}/"))
        self.assertEqual(proxy.requests, [])
        self.assertIn("with loopback addresses going direct", self.daemon_log())
        self.assertIsNone(korvel.poll(), "korvel ended")

    def test_permission_requests_are_denied_unasked_and_told_once_per_kind(self):
        daemon = self.stand_in_daemon({"/": html(ASKING_PAGE)})
        self.env["LD_PRELOAD"] = MOCK_CAPTURE
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        wait_for(lambda: "loaded" in daemon.stages(), "the viewer")
        self.click(window)
        asked = wait_for(lambda: [r for r in daemon.reports if r["stage"] == "asked"],
                         "the page's answers")[0]
        self.assertEqual(asked["answers"], ["denied", "NotAllowedError"] * 2)
        log = self.daemon_log()
        for what in ("notifications", "the microphone"):
            line = f"the viewer window denied the page's request for {what} (no prompt"
            self.assertEqual(log.count(line), 1, log)
        self.assertIsNone(korvel.poll(), "korvel ended")

    def test_pasting_into_the_terminal_with_the_keyboard_needs_no_permission(self):
        routes = {"/": html(TERMINAL_PAGE)}
        for path, name in (("/xterm/xterm.js", "@xterm/xterm/lib/xterm.js"),
                           ("/xterm/xterm.css", "@xterm/xterm/css/xterm.css")):
            with open(os.path.join(TERMINAL_PAGE_DIR, name), "rb") as f:
                routes[path] = (200, {}, f.read())
        daemon = self.stand_in_daemon(routes)
        owner = subprocess.Popen([sys.executable, "-c", CLIPBOARD_OWNER], env=self.env,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        self.assertEqual(owner.stdout.readline().strip(), "owned")
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        wait_for(lambda: "loaded" in daemon.stages(), "the terminal page")
        # A click on the terminal's first line gives it the keyboard.
        subprocess.run(["xdotool", "mousemove", "--window", window, "40", "8", "click", "1"],
                       check=True)
        subprocess.run(["xdotool", "key", "ctrl+shift+v"], check=True)
        data = wait_for(lambda: [r["data"] for r in daemon.reports if r["stage"] == "data"],
                        "the paste to reach the terminal")
        self.assertEqual("".join(data), PASTED)
        self.assertNotIn("denied the page's request", self.daemon_log())
        self.assertIsNone(korvel.poll(), "korvel ended")

    def test_korvels_own_navigation_leaves_a_page_that_asks_before_it_goes(self):
        daemon = self.stand_in_daemon({"/": html(LEAVING_PAGE), "/elsewhere": html(VIEWER_PAGE)})
        # The test build, whose watchdog probes at the period the test sets.
        self.env.update(KORVEL_TEST_PROBE_PERIOD_MS=str(PROBE_PERIOD_MS))
        korvel = self.start_korvel(program=KORVEL_TESTING)
        window = self.wait_for_visible_window()
        wait_for(lambda: daemon.count("/tick") >= 3, f"the viewer ({daemon.stages()})")
        self.click(window)
        wait_for(lambda: "clicked" in daemon.stages(), "the page to see the click")

        # Another program takes the port: the boot page takes the page's
        # place without a question, and its command finds the port taken.
        daemon.close()
        foreign = ForeignServer(self.port)
        self.addCleanup(foreign.close)
        wait_for(lambda: FOREIGN_LINE in self.daemon_log(), "the watchdog to see the foreign answer",
                 limit=ACT_LIMIT)
        refusal = f"port {self.port} is held by a program that isn't this user's Korvel daemon"
        wait_for(lambda: refusal in self.daemon_log(), "the boot page's command", limit=ACT_LIMIT)
        self.assertEqual(foreign.api_requests(), [])

        # The daemon back, the viewer back; a person's own step away from it
        # gets the engine's question, which holds the step.
        foreign.close()
        daemon = self.stand_in_daemon({"/": html(LEAVING_PAGE), "/elsewhere": html(VIEWER_PAGE)})
        wait_for(lambda: daemon.count("/tick") >= 3, "the viewer to come back", limit=ACT_LIMIT)
        self.click(window)
        wait_for(lambda: "clicked" in daemon.stages(), "the page to see the click")
        subprocess.run(["xdotool", "mousemove", "--window", window, "20", "10", "click", "1"],
                       check=True)
        time.sleep(3)
        self.assertEqual(daemon.count("/elsewhere"), 0, daemon.requests)
        self.assertEqual(daemon.count("/api/login-code"), 1)
        self.assertIsNone(korvel.poll(), "korvel ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
