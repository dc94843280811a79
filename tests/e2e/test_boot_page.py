"""The boot page's failed state and Retry, seen on screen."""

import hashlib
import hmac
import http.server
import json
import os
import subprocess
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import KorvelTestCase, colour_rows, wait_for  # noqa: E402

# The Retry button's background, shown only in the failed state.
BUTTON_TEAL = (0x2D, 0xD4, 0xBF)
# Rows of the button are at least this wide in that colour; the logo's
# chevron and the spinner's arc, the page's other teal, never are.
MIN_BUTTON_ROW = 40


class _ForeignHandler(http.server.BaseHTTPRequestHandler):
    """Answers everything with 200 and no proof: some other program."""

    def do_GET(self):
        body = b'{"hello": "not korvel"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET

    def log_message(self, *args):
        pass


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
        server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), _ForeignHandler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.server_close)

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

        server.shutdown()
        server.server_close()
        subprocess.run(["xdotool", "mousemove", "--window", str(window), str(centre[0]),
                        str(centre[1]), "click", "1"], check=True)
        self.wait_for_redeemed()
        wait_for(lambda: retry_button_centre(window) is None, "the viewer to replace the boot page",
                 step=0.5)
        self.assert_running(korvel)


class _StandInDaemon(http.server.BaseHTTPRequestHandler):
    """This user's daemon as far as the program can tell (it proves itself
    with the viewer token), serving a viewer page that looks for the bridge
    and reports what it found."""

    token = ""
    reports = []

    VIEWER_PAGE = b"""<!doctype html><meta charset="utf-8"><title>viewer</title><script>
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

    def _send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/healthz":
            nonce = urllib.parse.parse_qs(url.query)["nonce"][0]
            proof = hmac.new(self.token.encode(), nonce.encode(), hashlib.sha256).hexdigest()
            self._send(200, json.dumps({"proof": proof}).encode())
        elif url.path == "/":
            self._send(200, self.VIEWER_PAGE, "text/html; charset=utf-8")
        else:
            self._send(404, b"{}")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/api/login-code":
            authorised = self.headers.get("Authorization") == f"Bearer {self.token}"
            self._send(200 if authorised else 401, b'{"code": "c0de"}')
        elif self.path == "/report":
            type(self).reports.append(json.loads(body))
            self._send(200, b"{}")
        else:
            self._send(404, b"{}")

    def log_message(self, *args):
        pass


class BridgeOriginTest(KorvelTestCase):

    def test_the_viewer_origin_gets_no_bridge(self):
        _StandInDaemon.token = "t" * 64
        _StandInDaemon.reports = []
        with open(os.path.join(self.data_dir, "viewer-token"), "w") as f:
            f.write(_StandInDaemon.token)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), _StandInDaemon)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        self.start_korvel()
        # The boot page used the bridge to get here; the viewer finds none and
        # cannot send the host a command.
        report = wait_for(lambda: _StandInDaemon.reports, "the viewer page's report")[0]
        self.assertEqual(report, {"korvel": "undefined", "handler": "undefined",
                                  "command": "refused", "code": "c0de"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
