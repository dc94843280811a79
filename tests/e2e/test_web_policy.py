"""What the viewer window's web content may do: it stays on the daemon's
origin, hands other addresses to the browser without a login code (only
those a person sent it to, by a real click), saves no download, and comes back
through the boot page when its web process dies, after a pause when it
dies again soon. And what the web engine keeps: no page for a way back, no
memory-pressure monitor, and no switch of its own in korvel's children.

A stand-in daemon (it proves itself with the viewer token) serves a viewer
page that tries each of these; a second server on another port plays the
rest of the web.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import WAIT_LIMIT, KorvelTestCase, free_port, wait_for  # noqa: E402
from stand_ins import STAND_IN_CODE, html  # noqa: E402

WEB_PROCESS_NAME = "WebKitWebProces"  # the kernel keeps 15 characters
CRASH_LINE = (
    "the viewer window's web page process ended (crashed); loading the boot page again"
)
DOWNLOAD_NAME = "korvel-download-probe.txt"
# What the engine calls its memory-pressure monitor's thread (the kernel
# keeps the last 15 characters), and the switch that keeps it from starting.
MEMORY_MONITOR_THREAD = "PressureMonitor"
MEMORY_MONITOR_SWITCH = b"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR="
# A viewer page that goes on to a second page of the daemon's, which goes
# back to it: each says how it was shown.
FIRST_PAGE = """<!doctype html><meta charset="utf-8"><title>viewer</title><script>
  addEventListener('pageshow', (event) => {
    fetch('/report', {method: 'POST', body: JSON.stringify({
        stage: 'first', persisted: event.persisted})}).then(() => {
      if (sessionStorage.getItem('went')) return;
      sessionStorage.setItem('went', 'yes');
      location.assign('/second');
    });
  });
</script>"""
SECOND_PAGE = """<!doctype html><meta charset="utf-8"><title>viewer</title><script>
  fetch('/report', {method: 'POST', body: JSON.stringify({stage: 'second'})})
      .then(() => history.back());
</script>"""
# A web process that dies again within this many seconds of the last time
# gets a pause of this many before the boot page comes back.
QUICK_CRASH_WINDOW = 10.0
QUICK_CRASH_PAUSE = 3.0


class WebPolicyTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        self.download_dropped = threading.Event()
        self.other_port = free_port()
        self.other = self.serve(self.other_port, {
            "/direct": html("<title>elsewhere</title>"),
            "/landing": html("<title>elsewhere</title>"),
        })
        # The viewer page; a test may put another in its place before korvel starts.
        self.viewer_page = self._viewer_page()
        self.daemon = self.stand_in_daemon({
            "/": lambda *_: html(self.viewer_page),
            "/second": html(SECOND_PAGE),
            "/redirect": (302, {"Location": f"http://127.0.0.1:{self.other_port}/landing"}, b""),
            "/download": self._download,
        })
        self.install_browser_recorder()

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

    def _viewer_page(self):
        other = f"http://127.0.0.1:{self.other_port}"
        # One step every 1.5 s, each waiting for the one before; a step that
        # took the window away would end the page before its last report.
        # Every one is the script's alone: nobody asked to leave.
        steps = [
            "document.getElementById('direct').click()",
            "document.getElementById('redirect').click()",
            "document.getElementById('download').click()",
            f"location.assign('{other}/scripted')",
            "document.getElementById('sentinel').click()",
        ]
        actions = ", ".join(f"() => {step}" for step in steps)
        return f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<a id="direct" href="{other}/direct?x=1#code=c0de">elsewhere</a>
<a id="redirect" href="/redirect">elsewhere, by way of the daemon</a>
<a id="download" href="/download">a file</a>
<a id="sentinel" href="{other}/sentinel">the last step</a>
<script>
  const centre = (id) => {{
    const box = document.getElementById(id).getBoundingClientRect();
    return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
  }};
  const report = (stage) => fetch('/report', {{method: 'POST', body: JSON.stringify({{
      stage, href: location.href, hash: location.hash,
      direct: centre('direct'), redirect: centre('redirect'), sentinel: centre('sentinel')}})}});
  const later = (ms) => new Promise((done) => setTimeout(done, ms));
  (async () => {{
    await report('loaded');
    for (const step of [{actions}]) {{
      step();
      await later(1500);
    }}
    await report('still here');
  }})();
</script>"""

    def descendants(self, korvel_pid):
        """Korvel's descendants, pid -> process name."""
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
        return {pid: name for pid, (_, name) in parents.items() if descends(pid)}

    def web_processes(self, korvel_pid):
        """The web engine's content processes among korvel's descendants."""
        return [pid for pid, name in self.descendants(korvel_pid).items()
                if name == WEB_PROCESS_NAME]

    def click(self, window, point):
        """A person's click at `point` of the window."""
        x, y = str(point[0]), str(point[1])
        subprocess.run(["xdotool", "mousemove", "--window", window, x, y], check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "mousemove", "--window", window, x, y, "click", "1"],
                       check=True)

    def test_the_window_stays_on_the_viewer_and_saves_nothing(self):
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        self.start_korvel()
        window = self.wait_for_visible_window()
        wait_for(lambda: "still here" in self.daemon.stages(), f"the viewer page's last report "
                 f"({self.daemon.stages()})")
        # Nothing the script did by itself reached the browser.
        self.assertEqual(self.opened(), [])
        # The page was never replaced: its only load was the first.
        self.assertEqual(self.daemon.stages(), ["loaded", "still here"])
        final = self.daemon.reports[-1]
        self.assertTrue(final["href"].startswith(f"http://127.0.0.1:{self.port}/"), final)

        # A person's clicks do, each once, without the login code; the last
        # one's address comes after every step before it had its turn.
        other = f"http://127.0.0.1:{self.other_port}"
        sentinel = [f"{other}/sentinel"]
        for link in ("direct", "redirect", "sentinel"):
            self.click(window, final[link])
            time.sleep(1)
        opened = wait_for(lambda: sentinel in self.opened() and self.opened(),
                          "the browser to get the last click's address")
        self.assertEqual(opened, [[f"{other}/direct?x=1"], [f"{other}/landing"], sentinel])
        # The window itself never loaded the other origin.
        self.assertEqual(self.other.requests, [])

        # The download reached the daemon, and the engine dropped it: from then
        # on nothing more of it can be saved.
        self.assertIn(("GET", "/download"), [(method, path) for method, path, _ in
                                            self.daemon.requests])
        self.assertTrue(self.download_dropped.wait(WAIT_LIMIT), "the download was never dropped")
        saved = [os.path.join(d, name) for d, _, names in os.walk(self.root) for name in names
                 if name.startswith(DOWNLOAD_NAME) or name.endswith(".wkdownload")]
        self.assertEqual(saved, [])

    def test_the_engine_keeps_no_page_and_watches_no_memory_figures(self):
        self.viewer_page = FIRST_PAGE
        korvel = self.start_korvel()
        wait_for(lambda: len(self.daemon.reports) == 3, f"the way there and back "
                 f"({self.daemon.reports})")
        # Back on the first page, it was loaded afresh from the daemon: the
        # engine kept no page for a way back and no copy of it in memory.
        self.assertEqual([(report["stage"], report.get("persisted")) for report in
                          self.daemon.reports],
                         [("first", False), ("second", None), ("first", False)])
        self.assertEqual(self.daemon.count("/"), 2)

        # The engine's memory-pressure monitor, a thread that would wake every
        # few seconds, never started in korvel; and the switch that keeps it
        # off reached none of korvel's children, which would pass it on (a
        # browser of the same engine).
        threads = []
        for task in os.listdir(f"/proc/{korvel.pid}/task"):
            with open(f"/proc/{korvel.pid}/task/{task}/comm") as f:
                threads.append(f.read().strip())
        self.assertNotIn(MEMORY_MONITOR_THREAD, threads)
        children = self.descendants(korvel.pid)
        self.assertIn(WEB_PROCESS_NAME, children.values())
        for pid, name in children.items():
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
            self.assertEqual([v for v in environment if v.startswith(MEMORY_MONITOR_SWITCH)], [],
                             name)

    def test_a_killed_web_process_brings_back_the_boot_page_then_the_viewer(self):
        korvel = self.start_korvel()
        wait_for(lambda: "loaded" in self.daemon.stages(), "the viewer page")
        killed_at = []
        # The second crash comes soon after the first: its boot page waits
        # out a pause first, so that a page that kills its web process at
        # once cannot keep the machine busy.
        for crash in (1, 2):
            codes_before = self.daemon.count("/api/login-code")
            [web_process] = wait_for(lambda: self.web_processes(korvel.pid), "the web process")
            killed_at.append(time.monotonic())
            os.kill(web_process, signal.SIGKILL)

            wait_for(lambda: self.daemon_log().count(CRASH_LINE) == crash,
                     f"crash line #{crash} in daemon.log:\n{self.daemon_log()}")
            # The boot page asked for a fresh code, and the viewer loaded again with it.
            wait_for(lambda: self.daemon.stages().count("loaded") == crash + 1,
                     f"the viewer again ({self.daemon.stages()})")
            self.assertEqual(self.daemon.count("/api/login-code"), codes_before + 1)
            self.assertEqual(self.daemon.reports[-1]["hash"], f"#code={STAND_IN_CODE}")
        self.assertLess(killed_at[1] - killed_at[0], QUICK_CRASH_WINDOW,
                        "the viewer came back too slowly for a quick second crash")
        asked_at = self.daemon.times("/api/login-code")[-1]
        self.assertGreaterEqual(asked_at - killed_at[1], QUICK_CRASH_PAUSE,
                                "the boot page came back without a pause")
        self.assertEqual(self.daemon_log().count(CRASH_LINE), 2)
        self.assertIsNone(korvel.poll(), "korvel ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
