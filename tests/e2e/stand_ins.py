"""Servers the end-to-end tests put on a port in place of the daemon or of the
rest of the web: a stand-in daemon that proves itself with the viewer token
as this user's daemon does, a foreign program that answers everything but
proves nothing, and the plain recording server both are made of.

Each records every request it gets, so a test can count what korvel or a
page asked for, not only what it saw come back.
"""

import hashlib
import hmac
import http.server
import json
import os
import threading
import time
import urllib.parse

# What the stand-in daemon issues as a login code; the viewer gets it in its
# address's fragment.
STAND_IN_CODE = "c0de"
STAND_IN_TOKEN = "t" * 64


class RecordingServer(http.server.ThreadingHTTPServer):
    """An HTTP server on 127.0.0.1:`port`, serving from a thread of its own.

    `routes` maps a path (without the query) to (status, headers, body), or to
    a callable (handler, url, body) returning that, or None when it answered
    by itself. Other paths get `otherwise`. Every request is recorded, with
    the monotonic time it came at, before it is answered.
    """

    def __init__(self, port, routes, otherwise=(404, {}, b"{}")):
        self.routes = dict(routes)
        self.otherwise = otherwise
        self._arrived = []  # (time, method, path with query, body)
        self._closed = False
        super().__init__(("127.0.0.1", port), _RoutedHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def requests(self):
        """Every request so far as (method, path with query, body), in order."""
        return [(method, target, body) for _, method, target, body in list(self._arrived)]

    def times(self, path):
        """When each request for `path` (without the query) came, in order."""
        return [at for at, _, target, _ in list(self._arrived)
                if urllib.parse.urlsplit(target).path == path]

    def count(self, path):
        """How many requests came for `path` (without the query)."""
        return len(self.times(path))

    def close(self):
        """Stops serving and frees the port; later calls do nothing."""
        if not self._closed:
            self._closed = True
            self.shutdown()
            self.server_close()


class _RoutedHandler(http.server.BaseHTTPRequestHandler):

    def _answer(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server._arrived.append((time.monotonic(), self.command, self.path, body))
        route = self.server.routes.get(url.path, self.server.otherwise)
        answer = route(self, url, body) if callable(route) else route
        if answer is None:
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


def html(page):
    """A route answering with the HTML `page` (text or bytes)."""
    return (200, {"Content-Type": "text/html; charset=utf-8"},
            page.encode() if isinstance(page, str) else page)


# A viewer page that reports once it has loaded, from a task after its load
# event: by then the engine has told korvel that the page finished loading,
# so whatever korvel does about that is under way.
LOADED_VIEWER_PAGE = html("""<!doctype html><meta charset="utf-8"><title>viewer</title><script>
  addEventListener('load', () => setTimeout(() => fetch('/report', {method: 'POST', body:
      JSON.stringify({stage: 'loaded', hash: location.hash})})));
</script>""")


class StandInDaemon(RecordingServer):
    """This user's daemon as far as korvel can tell, on the daemon port of the
    test's data directory.

    It writes its viewer token there, answers /healthz with the proof of that
    token for the nonce asked, issues STAND_IN_CODE on /api/login-code to a
    caller that presents the token (401 to any other), and keeps the JSON
    that pages POST to /report in `reports`. `routes` adds the pages a test
    serves as the viewer, or replaces one of these.
    """

    def __init__(self, data_dir, port, routes=(), token=STAND_IN_TOKEN):
        self.token = token
        self.reports = []
        with open(os.path.join(data_dir, "viewer-token"), "w") as f:
            f.write(token)
        super().__init__(port, {
            "/healthz": self._proof,
            "/api/login-code": self._login_code,
            "/report": self._report,
            **dict(routes),
        })

    def _proof(self, _handler, url, _body):
        nonce = urllib.parse.parse_qs(url.query)["nonce"][0]
        proof = hmac.new(self.token.encode(), nonce.encode(), hashlib.sha256).hexdigest()
        return 200, {"Content-Type": "application/json"}, json.dumps({"proof": proof}).encode()

    def _login_code(self, handler, _url, _body):
        authorised = handler.headers.get("Authorization") == f"Bearer {self.token}"
        return ((200 if authorised else 401), {"Content-Type": "application/json"},
                json.dumps({"code": STAND_IN_CODE}).encode())

    def _report(self, _handler, _url, body):
        self.reports.append(json.loads(body))
        return 200, {}, b"{}"

    def stages(self):
        """The "stage" of each report, in order."""
        return [report.get("stage") for report in self.reports]


class ForeignServer(RecordingServer):
    """Some other program holding the daemon port: every request gets 200
    with JSON that looks like a daemon's answer but carries a proof of
    nothing and a code no daemon issued."""

    def __init__(self, port):
        super().__init__(port, {}, otherwise=(200, {"Content-Type": "application/json"},
                                              b'{"proof": "0000", "code": "foreign"}'))

    def api_requests(self):
        """The requests for the daemon's API: only a program that took this
        server for the daemon would make one (a login code, a shutdown)."""
        return [request for request in self.requests if request[1].startswith("/api/")]
