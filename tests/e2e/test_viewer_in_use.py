"""The viewer window as people use it: a link clicked in a real terminal page
(xterm.js with its web-links add-on) opens in the browser, a viewer that
fails to load comes back through the boot page, and the boot page's failed
state read through the accessibility bus, as a screen reader reads it.

A stand-in daemon (it proves itself with the viewer token) serves the pages;
a second server on another port plays the rest of the web.
"""

import hashlib
import hmac
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (KorvelTestCase, colour_rows, free_port, wait_for,  # noqa: E402
                        window_pixels)

TERMINAL_PAGE_DIR = os.environ.get("KORVEL_TERMINAL_PAGE_DIR", "")
TERMINAL_FILES = {
    "/xterm/xterm.js": ("@xterm/xterm/lib/xterm.js", "text/javascript"),
    "/xterm/xterm.css": ("@xterm/xterm/css/xterm.css", "text/css"),
    "/xterm/addon-web-links.js": ("@xterm/addon-web-links/lib/addon-web-links.js",
                                  "text/javascript"),
}
FAILED_TEXT = "Couldn't reach the Korvel daemon."
# The spinner's turning arc, and the logo's chevron.
TEAL = (0x2D, 0xD4, 0xBF)
RELOAD_LINE = "; loading the boot page again"


class StandInDaemon:
    """This user's daemon as far as Korvel can tell: it answers the probe with
    the proof and hands out the login code "c0de". `pages` maps paths to
    (content type, body) or to a callable returning that; POST /report
    collects what the page reports. `on_login_code` runs before the code
    is sent."""

    def __init__(self, test, port, token, pages, on_login_code=None):
        self.token = token
        self.reports = []
        self.requests = []
        self.probes = 0
        daemon = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _send(self, status, body, content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                daemon.requests.append(("GET", url.path))
                if url.path == "/healthz":
                    daemon.probes += 1
                    nonce = urllib.parse.parse_qs(url.query)["nonce"][0]
                    proof = hmac.new(daemon.token.encode(), nonce.encode(),
                                     hashlib.sha256).hexdigest()
                    self._send(200, json.dumps({"proof": proof}).encode())
                elif url.path in pages:
                    page = pages[url.path]
                    content_type, body = page() if callable(page) else page
                    self._send(200, body, content_type)
                else:
                    self._send(404, b"{}")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                daemon.requests.append(("POST", self.path))
                if self.path == "/api/login-code":
                    if on_login_code:
                        on_login_code(self.server)
                    authorised = self.headers.get("Authorization") == f"Bearer {daemon.token}"
                    self._send(200 if authorised else 401, b'{"code": "c0de"}')
                elif self.path == "/report":
                    daemon.reports.append(json.loads(body))
                    self._send(200, b"{}")
                else:
                    self._send(404, b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)

    def stages(self):
        return [report["stage"] for report in self.reports]


class RecordingServer:
    """Some other web server: answers every page and records what it was asked."""

    def __init__(self, test):
        self.port = free_port()
        self.paths = []
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = b"<title>elsewhere</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        test.addCleanup(server.server_close)
        test.addCleanup(server.shutdown)


class ViewerTestCase(KorvelTestCase):

    def setUp(self):
        super().setUp()
        self.token = "t" * 64
        with open(os.path.join(self.data_dir, "viewer-token"), "w") as f:
            f.write(self.token)
        self.install_browser_recorder()


def terminal_page(other):
    """A viewer page with a real terminal that shows one link. The page first
    tries to open windows by script on its own, the way add-ons do and
    straight to an address; then it reports where the link is drawn, and
    again a moment after each click."""
    link = f"{other}/docs?page=1#code=c0de"
    return link, f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<link rel="stylesheet" href="/xterm/xterm.css">
<style>html, body {{ margin: 0; background: #000; }}</style>
<div id="terminal"></div>
<script src="/xterm/xterm.js"></script>
<script src="/xterm/addon-web-links.js"></script>
<script>
  const report = (stage, extra) => fetch('/report', {{method: 'POST', body: JSON.stringify(
      Object.assign({{stage, href: location.href}}, extra))}});
  const byScript = window.open();
  if (byScript) {{ byScript.opener = null; byScript.location.href = '{other}/by-script'; }}
  const byScriptDirect = window.open('{other}/by-script-direct');
  const term = new Terminal({{cols: 100, rows: 8, fontSize: 16}});
  term.loadAddon(new WebLinksAddon.WebLinksAddon());
  term.open(document.getElementById('terminal'));
  term.write('{link}\\r\\n$ ', () => {{
    const row = document.querySelector('.xterm-rows').firstElementChild;
    const range = document.createRange();
    range.selectNodeContents(row);
    const box = range.getBoundingClientRect();
    report('ready', {{opened: [byScript !== null, byScriptDirect !== null],
                      x: Math.round(box.left + box.width / 2),
                      y: Math.round(box.top + box.height / 2)}});
  }});
  document.addEventListener('mouseup', () => setTimeout(() => report('clicked'), 1500));
</script>""".encode()


class TerminalLinkTest(ViewerTestCase):

    def test_a_link_clicked_in_the_terminal_opens_in_the_browser_and_nothing_else(self):
        other = RecordingServer(self)
        link, page = terminal_page(f"http://127.0.0.1:{other.port}")
        pages = {"/": ("text/html; charset=utf-8", page)}
        for path, (name, content_type) in TERMINAL_FILES.items():
            with open(os.path.join(TERMINAL_PAGE_DIR, name), "rb") as f:
                pages[path] = (content_type, f.read())
        daemon = StandInDaemon(self, self.port, self.token, pages)
        # Off the page until the test moves it: a pointer over the terminal
        # counts for nothing, but keeps the start alike every time.
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        ready = wait_for(lambda: daemon.reports and daemon.reports[0], "the terminal page")
        # A script on its own got no window, neither empty nor with an address.
        self.assertEqual(ready["opened"], [False, False])

        # The pointer over the link, as a person moves it there, then a click.
        x, y = str(ready["x"]), str(ready["y"])
        subprocess.run(["xdotool", "mousemove", "--window", window, x, y], check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", "--window", window, x, str(ready["y"] + 1),
                        "click", "1"], check=True)
        opened = wait_for(self.opened, "the link to reach the browser")
        wait_for(lambda: "clicked" in daemon.stages(), "the page after the click")
        # The link without its login code, and only the link.
        self.assertEqual(opened, [[link.split("#")[0]]])
        self.assertEqual(daemon.stages(), ["ready", "clicked"])
        self.assertEqual(daemon.reports[-1]["href"], f"http://127.0.0.1:{self.port}/#code=c0de")
        # Nothing loaded the link or anything of the other server's in a window.
        self.assertEqual(other.paths, [])
        self.assertIsNone(korvel.poll(), "korvel ended")


class LoadFailureTest(ViewerTestCase):

    def test_a_viewer_that_fails_to_load_comes_back_when_the_daemon_does(self):
        def leave(server):
            # The watchdog's first probe and the boot command's have both
            # been answered; the next probe would be the watchdog's next
            # period. Then the daemon goes, between the code and the load.
            wait_for(lambda: daemon.probes >= 2, "the watchdog's first probe", limit=10)
            server.shutdown()
            server.socket.close()

        daemon = StandInDaemon(self, self.port, self.token, {}, on_login_code=leave)
        korvel = self.start_korvel()
        # The boot page starts the reference daemon in its place, which
        # signs the viewer in.
        self.wait_for_redeemed()
        log = self.daemon_log()
        self.assertEqual(log.count(RELOAD_LINE), 1, log)
        self.assertIn(f"viewer failed to load (", log)
        self.assertEqual(log.count("started daemon"), 1, log)
        self.assertEqual([request for request in daemon.requests if request[0] == "GET"
                          and request[1] != "/healthz"], [])
        self.assert_running(korvel)


def _walk(accessible):
    """`accessible` and everything below it."""
    yield accessible
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is not None:
            yield from _walk(child)


def _text_of(accessible):
    try:
        text = accessible.queryText()
    except NotImplementedError:
        return accessible.name or ""
    return text.getText(0, text.characterCount).replace("\ufffc", "")


class AccessibilityTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        # A data directory outside the home folder, so that the hint has to
        # name it in full.
        data_home = os.path.join(self.root, "data")
        self.data_dir = os.path.join(data_home, "Loomstead")
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump({"port": self.port}, f)
        self.env["XDG_DATA_HOME"] = data_home
        self.env.pop("NO_AT_BRIDGE")

    def test_the_failed_state_reads_as_a_status_with_retry_focused_and_the_real_log(self):
        import pyatspi

        # Some other program on the port: the boot page's failed state.
        class Foreign(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Foreign)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        korvel = self.start_korvel()
        self.wait_for_visible_window()

        def korvel_app():
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = desktop.getChildAtIndex(index)
                if app is not None and app.get_process_id() == korvel.pid:
                    return app
            return None

        def failed_state():
            app = korvel_app()
            if app is None:
                return None
            found = {"frames": [], "status": None, "retry": None, "texts": []}
            for node in _walk(app):
                role = node.getRole()
                if role == pyatspi.ROLE_FRAME:
                    found["frames"].append(node.name)
                elif role == pyatspi.ROLE_STATUS_BAR:
                    found["status"] = node
                elif role == pyatspi.ROLE_PUSH_BUTTON and node.name == "Retry":
                    found["retry"] = node
                found["texts"].append(_text_of(node))
            status = found["status"]
            if status is None or _text_of(status) != FAILED_TEXT:
                return None
            return found

        found = wait_for(failed_state, "the failed state on the accessibility bus", step=0.5)
        self.assertEqual(found["frames"], ["Korvel"])
        attributes = dict(item.split(":", 1) for item in found["status"].getAttributes())
        self.assertEqual(attributes.get("live"), "polite", attributes)
        self.assertIsNotNone(found["retry"], "no Retry button")
        wait_for(lambda: found["retry"].getState().contains(pyatspi.STATE_FOCUSED),
                 "Retry to have the keyboard focus")
        hint = ("The Korvel daemon didn't start. Check "
                f"{os.path.join(self.data_dir, 'daemon.log')}.")
        self.assertIn(hint, found["texts"])
        self.assertIsNone(korvel.poll(), "korvel ended")


class ReducedMotionTest(KorvelTestCase):

    def starting_page_twice(self, animations):
        """Two pictures, a moment apart, of the boot page while it starts,
        with the desktop's animations on or off."""
        settings = os.path.join(self.home, ".config", "gtk-3.0")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "settings.ini"), "w") as f:
            f.write(f"[Settings]\ngtk-enable-animations={str(animations).lower()}\n")
        # Something holds the port and never answers: the boot page stays
        # on "Starting Korvel…" for many seconds.
        listener = socket.create_server(("127.0.0.1", self.port))
        try:
            korvel = self.start_korvel()
            window = self.wait_for_visible_window()
            wait_for(lambda: any(colour_rows(window, TEAL)), "the boot page on screen")
            first = window_pixels(window)
            time.sleep(0.3)
            second = window_pixels(window)
            self.assertIsNone(korvel.poll(), "korvel ended")
            korvel.kill()
            korvel.wait()
            return first, second
        finally:
            listener.close()

    def test_the_spinner_stands_still_when_the_desktop_asks_for_less_motion(self):
        # Compared whole: a diff of two pictures would take the test's time.
        first, second = self.starting_page_twice(animations=True)
        self.assertTrue(first != second, "the spinner does not turn at all")
        first, second = self.starting_page_twice(animations=False)
        self.assertTrue(first == second, "the spinner turns")


if __name__ == "__main__":
    unittest.main(verbosity=2)
