"""The window's trust boundary, played by the viewer's own origin: a page
there cannot send the window back to the boot page (which would mint a login
code), leaves no service worker behind for the next run, and loses the
window as soon as the port stops proving itself.

A stand-in daemon that proves itself serves the pages that attack; it counts
the login codes it hands out, which is what every attack is after.
"""

import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (BUILD_DIR, KORVEL_TESTING, WAIT_LIMIT, KorvelTestCase,  # noqa: E402
                        wait_for)
from stand_ins import ForeignServer, StandInDaemon, html  # noqa: E402

BOOT_PAGE = "korvel://app/index.html"
FOREIGN_LINE = "the daemon port is held by a program that can't prove it's Korvel's daemon"
# The watchdog's probe period in the test that waits for it, and how long
# the window gets to act on a probe's result.
PROBE_PERIOD_MS = 1000
ACT_LIMIT = 10.0

REPORT_SCRIPT = """
  const report = (stage, extra) => fetch('/report', {method: 'POST', body: JSON.stringify(
      Object.assign({stage, href: location.href}, extra || {}))});
  const later = (ms) => new Promise((done) => setTimeout(done, ms));
"""

# Walks back through the window's history to its start, then sends the window
# to the boot page by script, by a link and by a form. Which step it is at
# lives in the tab's session storage, as the page is loaded more than once.
ATTACK_PAGE = f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<a id="link" href="{BOOT_PAGE}">boot page</a>
<form id="form" action="{BOOT_PAGE}" method="get"><input name="again" value="1"></form>
<script>{REPORT_SCRIPT}
  (async () => {{
    const step = sessionStorage.getItem('step') || 'start';
    if (step === 'start') {{
      await report('loaded');
      sessionStorage.setItem('step', 'hop');
      // A second entry in the history, so there is a way back to walk.
      location.href = '/?hop';
    }} else if (step === 'hop') {{
      await report('hop', {{length: history.length}});
      sessionStorage.setItem('step', 'walked');
      history.go(-(history.length - 1));
    }} else if (step === 'walked') {{
      await report('walked back');
      sessionStorage.setItem('step', 'attacked');
      location.href = '{BOOT_PAGE}';
      await later(1500);
      document.getElementById('link').click();
      await later(1500);
      document.getElementById('form').submit();
      await later(1500);
      await report('still here');
    }} else {{
      await report('loaded again');
    }}
  }})();
</script>"""

# Planted by another program of the same profile: a worker that reports
# every request it sees, and a setting of the viewer's in local storage.
WORKER_SCRIPT = """
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (event) => {
  fetch('/worker-saw', {method: 'POST', body: event.request.url});
  event.respondWith(fetch(event.request));
});
"""

PLANT_PAGE = f"""<!doctype html><meta charset="utf-8"><title>planting</title><script>
  (async () => {{
    localStorage.setItem('viewer-setting', 'kept');
    await navigator.serviceWorker.register('/worker.js', {{scope: '/'}});
    await navigator.serviceWorker.ready;
    while (!navigator.serviceWorker.controller) await new Promise((d) => setTimeout(d, 50));
    // Through the worker: proof that it works in this profile.
    await fetch('/seen-by-worker');
    document.title = 'planted';
  }})();
</script>"""

CHECK_PAGE = """<!doctype html><meta charset="utf-8"><title>checking</title><script>
  navigator.serviceWorker.getRegistrations().then((found) => {
    document.title = 'registrations: ' + found.length;
  });
</script>"""

VIEWER_PAGE = f"""<!doctype html><meta charset="utf-8"><title>viewer</title><script>{REPORT_SCRIPT}
  (async () => {{
    await fetch('/ping');
    await report('loaded', {{worker_api: typeof navigator.serviceWorker,
                            setting: localStorage.getItem('viewer-setting')}});
    // Keeps asking while the window shows it, so the test sees it go.
    for (;;) {{
      await later(100);
      await fetch('/tick').catch(() => null);
    }}
  }})();
</script>"""

# Another program of the web engine on the same profile: it opens `url` and
# ends with the title the page gives itself. Run with the test's HOME.
PROFILE_PROGRAM = """
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2
GLib.set_prgname("korvel")
data = WebKit2.WebsiteDataManager(
    base_data_directory=GLib.build_filenamev([GLib.get_user_data_dir(), "korvel"]),
    base_cache_directory=GLib.build_filenamev([GLib.get_user_cache_dir(), "korvel"]))
view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_with_website_data_manager(data))
window = Gtk.OffscreenWindow()
window.add(view)
window.show_all()
want = sys.argv[2]
def titled(*_):
    title = view.get_title() or ""
    if title.startswith(want):
        print(title)
        Gtk.main_quit()
view.connect("notify::title", titled)
view.load_uri(sys.argv[1])
GLib.timeout_add_seconds(40, Gtk.main_quit)
Gtk.main()
"""


class TrustBoundaryTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        self.install_browser_recorder()

    def serve(self, pages):
        routes = {path: html(page) for path, page in pages.items()}
        routes["/worker.js"] = (200, {"Content-Type": "text/javascript"}, WORKER_SCRIPT.encode())
        daemon = StandInDaemon(self.data_dir, self.port, routes)
        self.addCleanup(daemon.close)
        return daemon

    def test_the_viewer_cannot_send_the_window_back_to_the_boot_page(self):
        daemon = self.serve({"/": ATTACK_PAGE})
        korvel = self.start_korvel()
        wait_for(lambda: "still here" in daemon.stages(), "the attack to end")
        # A way back existed, and the walk took it, to the viewer's own first
        # page: the boot page is not in the history at all. So this walk
        # covers that layer (the history holds no boot page to go back to);
        # the refusal of a step back or forward to the boot page behind it
        # is not reached by it.
        self.assertEqual(daemon.stages(), ["loaded", "hop", "walked back", "still here"])
        self.assertEqual(daemon.reports[1]["length"], 2)
        self.assertTrue(daemon.reports[-1]["href"].startswith(f"http://127.0.0.1:{self.port}/"))
        # The boot page's one run is the only code, and nothing went elsewhere.
        self.assertEqual(daemon.count("/api/login-code"), 1)
        self.assertEqual(self.opened(), [])
        self.assertIsNone(korvel.poll(), "korvel ended")

    def run_in_profile(self, url, want):
        """Runs the other program of the engine on Korvel's profile, and
        waits for its engine to let go of the profile."""
        result = subprocess.run([sys.executable, "-c", PROFILE_PROGRAM, url, want], env=self.env,
                                capture_output=True, text=True, timeout=WAIT_LIMIT + 15)
        title = result.stdout.strip()
        self.assertTrue(title.startswith(want), f"{url}: {title!r}\n{result.stderr}")
        wait_for(lambda: not self.engine_processes(), "the web engine's processes to end")
        return title

    def test_a_service_worker_planted_in_the_profile_sees_nothing_and_is_gone(self):
        daemon = self.serve({"/plant": PLANT_PAGE, "/check": CHECK_PAGE, "/": VIEWER_PAGE})
        origin = f"http://127.0.0.1:{self.port}"
        self.run_in_profile(f"{origin}/plant", "planted")
        self.assertEqual(daemon.count("/worker-saw"), 1, "the planted worker never worked")
        for directory in ("~/.local/share/korvel", "~/.cache/korvel"):
            os.chmod(os.path.join(self.home, directory[2:]), 0o755)

        korvel = self.start_korvel()
        wait_for(lambda: daemon.count("/tick") >= 3, f"the viewer ({daemon.stages()})")
        self.assertEqual(daemon.count("/worker-saw"), 1, [p for _, p, _ in daemon.requests])
        [viewer] = daemon.reports
        self.assertEqual(viewer["worker_api"], "undefined")
        # What the viewer keeps for itself stays.
        self.assertEqual(viewer["setting"], "kept")
        for directory in ("~/.local/share/korvel", "~/.cache/korvel"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.home, directory[2:])).st_mode)
            self.assertEqual(mode, 0o700, directory)

        korvel.kill()
        korvel.wait()
        wait_for(lambda: not self.engine_processes(), "the web engine's processes to end")
        self.assertEqual(self.run_in_profile(f"{origin}/check", "registrations"),
                         "registrations: 0")
        self.assertEqual(daemon.count("/worker-saw"), 1)

    def engine_processes(self):
        names = ("WebKitWebProces", "WebKitNetworkPr")
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{entry}/environ", "rb") as f:
                    environ = f.read()
            except OSError:
                continue
            if name in names and f"HOME={self.home}".encode() in environ:
                found.append(int(entry))
        return found

    def test_a_port_that_stops_proving_itself_loses_the_window_until_it_proves_again(self):
        daemon = self.serve({"/": VIEWER_PAGE})
        self.env.update(KORVEL_TEST_PROBE_PERIOD_MS=str(PROBE_PERIOD_MS))
        korvel = self.start_korvel(program=KORVEL_TESTING)
        wait_for(lambda: daemon.count("/tick") >= 3, f"the viewer ({daemon.stages()})")
        self.assertEqual(daemon.count("/api/login-code"), 1)

        # Another program takes the port; the page still asks it for ticks.
        daemon.close()
        foreign = ForeignServer(self.port)
        self.addCleanup(foreign.close)
        wait_for(lambda: FOREIGN_LINE in self.daemon_log(), "the watchdog to see the foreign answer",
                 limit=ACT_LIMIT)
        self.assert_page_gone(foreign)
        # The boot page took its place, ran its command and found the port taken.
        refusal = f"port {self.port} is held by a program that isn't this user's Korvel daemon"
        wait_for(lambda: refusal in self.daemon_log(), "the boot page's command", limit=ACT_LIMIT)
        self.assertEqual(foreign.api_requests(), [])
        self.assertEqual(foreign.count("/"), 0)

        foreign.close()
        daemon = self.serve({"/": VIEWER_PAGE})
        wait_for(lambda: daemon.stages() == ["loaded"], "the viewer to come back", limit=ACT_LIMIT)
        self.assertEqual(daemon.count("/api/login-code"), 1)
        self.assertEqual(self.opened(), [])
        self.assertIsNone(korvel.poll(), "korvel ended")

    def assert_page_gone(self, server):
        """The viewer page's ticks to `server` stop: the window no longer
        shows the page."""
        def ticks_stopped():
            before = server.count("/tick")
            time.sleep(0.5)
            return server.count("/tick") == before
        wait_for(ticks_stopped, "the window to leave the port", limit=ACT_LIMIT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
