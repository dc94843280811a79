"""The viewer window as people use it: a link clicked in a real terminal page
(xterm.js with its web-links add-on) opens in the browser, a viewer that
fails to load comes back through the boot page, and the boot page's failed
state read through the accessibility bus, as a screen reader reads it.

A stand-in daemon (it proves itself with the viewer token) serves the pages;
a second server on another port plays the rest of the web.
"""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (KorvelTestCase, colour_rows, free_port, wait_for,  # noqa: E402
                        window_pixels)
from stand_ins import LOADED_VIEWER_PAGE, STAND_IN_CODE, html  # noqa: E402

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


def terminal_page(other):
    """A viewer page with a real terminal that shows one link. The page first
    tries to open windows by script on its own, the way add-ons do and
    straight to an address; then it reports where the link is drawn, and
    again a moment after each click."""
    link = f"{other}/docs?page=1#code={STAND_IN_CODE}"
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


class TerminalLinkTest(KorvelTestCase):

    def test_a_link_clicked_in_the_terminal_opens_in_the_browser_and_nothing_else(self):
        other = self.serve(free_port(), {})
        link, page = terminal_page(f"http://127.0.0.1:{other.server_port}")
        routes = {"/": html(page)}
        for path, (name, content_type) in TERMINAL_FILES.items():
            with open(os.path.join(TERMINAL_PAGE_DIR, name), "rb") as f:
                routes[path] = (200, {"Content-Type": content_type}, f.read())
        daemon = self.stand_in_daemon(routes)
        self.install_browser_recorder()
        # Off the page until the test moves it there.
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        ready = wait_for(lambda: daemon.reports and daemon.reports[0], "the terminal page")
        # A script on its own got no window, neither empty nor with an address.
        # This is the engine's own default (scripts may not open windows by
        # themselves) and is checked as the user meets it; Korvel's check of
        # the user's gesture behind it is never reached here.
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
        self.assertEqual(daemon.reports[-1]["href"],
                         f"http://127.0.0.1:{self.port}/#code={STAND_IN_CODE}")
        # Nothing loaded the link or anything of the other server's in a window.
        self.assertEqual(other.requests, [])
        self.assertIsNone(korvel.poll(), "korvel ended")


def links_page(links):
    """A viewer page with a real terminal that shows `links`, a row each,
    made links by the web-links add-on whatever their scheme (its own
    handler opens them, as it opens web links); it reports the middle of
    each row."""
    rows = "\\r\\n".join(links)
    return f"""<!doctype html><meta charset="utf-8"><title>viewer</title>
<link rel="stylesheet" href="/xterm/xterm.css">
<style>html, body {{ margin: 0; background: #000; }}</style>
<div id="terminal"></div>
<script src="/xterm/xterm.js"></script>
<script src="/xterm/addon-web-links.js"></script>
<script>
  const term = new Terminal({{cols: 100, rows: 8, fontSize: 16}});
  term.loadAddon(new WebLinksAddon.WebLinksAddon(undefined,
      {{urlRegex: /(?:https?|file|korvel-test):[/][/][^\\s]*/}}));
  term.open(document.getElementById('terminal'));
  // Measured once the rows are drawn, a frame after the write.
  term.write('{rows}\\r\\n$ ', () => requestAnimationFrame(() => setTimeout(() => {{
    const rows = [...document.querySelector('.xterm-rows').children].slice(0, {len(links)});
    const middles = rows.map((row) => {{
      const range = document.createRange();
      range.selectNodeContents(row);
      const box = range.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    }});
    fetch('/report', {{method: 'POST', body: JSON.stringify({{stage: 'ready', middles}})}});
  }}, 100)));
</script>""".encode()


class CaughtLinkSchemeTest(KorvelTestCase):

    def test_a_link_that_is_no_web_address_reaches_nothing(self):
        other = self.serve(free_port(), {})
        sentinel = f"http://127.0.0.1:{other.server_port}/sentinel"
        links = ["file:///etc/hostname", "korvel-test://open/thing", sentinel]
        routes = {"/": html(links_page(links))}
        for path, (name, content_type) in TERMINAL_FILES.items():
            with open(os.path.join(TERMINAL_PAGE_DIR, name), "rb") as f:
                routes[path] = (200, {"Content-Type": content_type}, f.read())
        daemon = self.stand_in_daemon(routes)
        self.install_browser_recorder()
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        korvel = self.start_korvel()
        window = self.wait_for_visible_window()
        ready = wait_for(lambda: daemon.reports and daemon.reports[0], "the terminal page")
        # Each link clicked as a person clicks it; the web address last, so
        # that once it reached the browser the others had their turn. (The
        # engine itself keeps a page of the web from a file: address; the
        # other scheme is Korvel's to stop.)
        for x, y in ready["middles"]:
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y)],
                           check=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y + 1),
                            "click", "1"], check=True)
            time.sleep(0.5)
        wait_for(lambda: [sentinel] in self.opened(), "the web link to reach the browser")
        self.assertEqual(self.opened(), [[sentinel]])
        self.assertEqual(other.requests, [])
        self.assertIsNone(korvel.poll(), "korvel ended")


class LoadFailureTest(KorvelTestCase):

    def test_a_viewer_that_fails_to_load_comes_back_through_the_boot_page(self):
        # The daemon stays and keeps proving itself; only the viewer's first
        # load fails, its connection dropped without an answer. Nothing here
        # waits on timing: the failure is the load's own.
        dropped = []

        def drop_first_then_serve(handler, url, body):
            if not dropped:
                dropped.append(handler.path)
                handler.close_connection = True
                return None
            return LOADED_VIEWER_PAGE

        daemon = self.stand_in_daemon({"/": drop_first_then_serve})
        korvel = self.start_korvel()
        wait_for(lambda: "loaded" in daemon.stages(), "the viewer to load again")
        log = self.daemon_log()
        self.assertEqual(log.count(RELOAD_LINE), 1, log)
        self.assertIn("the viewer did not load in the viewer window (", log)
        # The boot page found the daemon it had and signed the viewer in again.
        self.assertNotIn("started daemon", log)
        self.assertEqual(daemon.count("/"), 2)
        self.assertEqual(daemon.count("/api/login-code"), 2)
        self.assertEqual(daemon.stages(), ["loaded"])
        self.assertIsNone(korvel.poll(), "korvel ended")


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
        self.foreign_server()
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
