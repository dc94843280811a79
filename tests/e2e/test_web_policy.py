"""What the viewer window's web content may do: it stays on the daemon's
origin, hands other addresses to the browser without a login code, saves no
download, and comes back through the boot page when its web process dies.

A stand-in daemon (it proves itself with the viewer token) serves a viewer
page that tries each of these; a second server on another port plays the
rest of the web.
"""

import hashlib
import hmac
import http.server
import json
import os
import signal
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import WAIT_LIMIT, KorvelTestCase, free_port, wait_for  # noqa: E402

WEB_PROCESS_NAME = "WebKitWebProces"  # the kernel keeps 15 characters
CRASH_LINE = "viewer web process crashed; loading the boot page again"
DOWNLOAD_NAME = "korvel-download-probe.txt"


def _handler(routes):
    """An HTTP handler that records each request and answers from `routes`:
    path -> (status, headers, body), or a callable returning that."""

    class Handler(http.server.BaseHTTPRequestHandler):
        requests = []

        def _answer(self):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            type(self).requests.append((self.command, self.path, body))
            route = routes.get(url.path)
            answer = (route(self, url, body) if callable(route) else route) \
                if route else (404, {}, b"{}")
            if answer is None:  # the route answered by itself
                return
            status, headers, payload = answer
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)

        do_GET = do_POST = _answer

        def log_message(self, *args):
            pass

    return Handler


class WebPolicyTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        self.token = "t" * 64
        with open(os.path.join(self.data_dir, "viewer-token"), "w") as f:
            f.write(self.token)
        self.reports = []
        self.download_dropped = threading.Event()
        self.other_port = free_port()
        self.other = self._serve(self.other_port, {
            "/direct": (200, {"Content-Type": "text/html"}, b"<title>elsewhere</title>"),
            "/landing": (200, {"Content-Type": "text/html"}, b"<title>elsewhere</title>"),
        })
        self.daemon = self._serve(self.port, {
            "/healthz": self._proof,
            "/api/login-code": self._login_code,
            "/": (200, {"Content-Type": "text/html; charset=utf-8"}, self._viewer_page()),
            "/redirect": (302, {"Location": f"http://127.0.0.1:{self.other_port}/landing"}, b""),
            "/download": self._download,
            "/report": self._report,
        })
        self.install_browser_recorder()

    def _serve(self, port, routes):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), _handler(routes))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server

    def _proof(self, _handler, url, _body):
        nonce = urllib.parse.parse_qs(url.query)["nonce"][0]
        proof = hmac.new(self.token.encode(), nonce.encode(), hashlib.sha256).hexdigest()
        return 200, {"Content-Type": "application/json"}, json.dumps({"proof": proof}).encode()

    def _login_code(self, handler, _url, _body):
        authorised = handler.headers.get("Authorization") == f"Bearer {self.token}"
        return (200 if authorised else 401), {}, b'{"code": "c0de"}'

    def _download(self, handler, _url, _body):
        """Sends the start of a file and holds the rest back until the engine
        drops the connection: a download that is saved stays open; one that
        is cancelled ends at once, which sets `download_dropped`. The start is
        more than the engine reads before it looks at the type of a
        response."""
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Disposition", f'attachment; filename="{DOWNLOAD_NAME}"')
        handler.send_header("Content-Length", str(1 << 20))
        handler.end_headers()
        handler.wfile.write(b"must not be saved\n" * 512)
        handler.wfile.flush()
        handler.connection.settimeout(WAIT_LIMIT)
        try:
            dropped = handler.connection.recv(1) == b""
        except OSError as error:
            dropped = not isinstance(error, TimeoutError)
        if dropped:
            self.download_dropped.set()
        handler.close_connection = True
        return None

    def _report(self, _handler, _url, body):
        self.reports.append(json.loads(body))
        return 200, {}, b"{}"

    def _viewer_page(self):
        other = f"http://127.0.0.1:{self.other_port}"
        # Each step waits for the one before; a step that took the window
        # away would end the page before its last report.
        return f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<a id="direct" href="{other}/direct?x=1#code=c0de">elsewhere</a>
<a id="redirect" href="/redirect">elsewhere, by way of the daemon</a>
<a id="download" href="/download">a file</a>
<script>
  const report = (stage) => fetch('/report', {{method: 'POST', body: JSON.stringify({{
      stage, href: location.href, hash: location.hash}})}});
  const later = (ms) => new Promise((done) => setTimeout(done, ms));
  (async () => {{
    await report('loaded');
    for (const id of ['direct', 'redirect', 'download']) {{
      document.getElementById(id).click();
      await later(1500);
    }}
    await report('still here');
  }})();
</script>""".encode()

    def stages(self):
        return [report["stage"] for report in self.reports]

    def web_processes(self, korvel_pid):
        """The web engine's content processes among korvel's descendants."""
        parents = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    name_end = (stat := f.read()).rindex(")")
                parents[int(entry)] = (int(stat[name_end + 2:].split()[1]),
                                       stat[stat.index("(") + 1:name_end])
            except (OSError, ValueError):
                continue

        def descends(pid):
            while pid in parents and pid > 1:
                pid = parents[pid][0]
                if pid == korvel_pid:
                    return True
            return False
        return [pid for pid, (_, name) in parents.items()
                if name == WEB_PROCESS_NAME and descends(pid)]

    def test_the_window_stays_on_the_viewer_and_saves_nothing(self):
        self.start_korvel()
        wait_for(lambda: "still here" in self.stages(), f"the viewer page's last report "
                 f"({self.stages()})")
        # The page was never replaced: its only load was the first.
        self.assertEqual(self.stages(), ["loaded", "still here"])
        final = self.reports[-1]
        self.assertTrue(final["href"].startswith(f"http://127.0.0.1:{self.port}/"), final)

        other = f"http://127.0.0.1:{self.other_port}"
        opened = wait_for(lambda: len(self.opened()) >= 2 and self.opened(), "two browser opens")
        self.assertEqual(opened, [[f"{other}/direct?x=1"], [f"{other}/landing"]])
        # The window itself never loaded the other origin.
        self.assertEqual(self.other.RequestHandlerClass.requests, [])

        # The download reached the daemon, and the engine dropped it: from then
        # on nothing more of it can be saved.
        self.assertIn(("GET", "/download"), [(method, path) for method, path, _ in
                                            self.daemon.RequestHandlerClass.requests])
        self.assertTrue(self.download_dropped.wait(WAIT_LIMIT), "the download was never dropped")
        saved = [os.path.join(d, name) for d, _, names in os.walk(self.root) for name in names
                 if name.startswith(DOWNLOAD_NAME) or name.endswith(".wkdownload")]
        self.assertEqual(saved, [])

    def test_a_killed_web_process_brings_back_the_boot_page_then_the_viewer(self):
        korvel = self.start_korvel()
        wait_for(lambda: "still here" in self.stages(), "the viewer page's last report")
        codes_before = sum(1 for method, path, _ in self.daemon.RequestHandlerClass.requests
                           if path == "/api/login-code")
        [web_process] = wait_for(lambda: self.web_processes(korvel.pid), "the web process")
        os.kill(web_process, signal.SIGKILL)

        wait_for(lambda: CRASH_LINE in self.daemon_log(), f"the crash line in daemon.log:\n"
                 f"{self.daemon_log()}")
        # The boot page asked for a fresh code, and the viewer loaded again with it.
        wait_for(lambda: self.stages().count("loaded") == 2, f"the viewer again ({self.stages()})")
        codes_after = sum(1 for method, path, _ in self.daemon.RequestHandlerClass.requests
                          if path == "/api/login-code")
        self.assertEqual(codes_after, codes_before + 1)
        self.assertEqual(self.reports[-1]["hash"], "#code=c0de")
        self.assertEqual(self.daemon_log().count(CRASH_LINE), 1)
        self.assertIsNone(korvel.poll(), "korvel ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
