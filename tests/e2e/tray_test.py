"""The tray of the real program.

Plays the desktop's StatusNotifierWatcher on the test's session bus, drives
the item and its menu over D-Bus as a panel does, and lets korvel supervise
the reference daemon. Run under `xvfb-run -a dbus-run-session`.
"""

import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import WAIT_LIMIT, KorvelTestCase, port_open, request_close, xwininfo  # noqa: E402

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_PATH = "/StatusNotifierItem"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
MENU_TEXTS = ["Show viewer", "Open viewer in browser", "Quit Korvel (ends all sessions)"]
TOOLTIP = "Korvel — sessions keep running while hidden"
SHUTDOWN_HONOURED = "korvel daemon stopping (shutdown requested)"
NO_TRAY_LINE = "no tray shows Korvel's icon"
# How long korvel gives a panel to show its icon before it says none does.
TRAY_GRACE = 5.0

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
"""


def pump(seconds):
    """Runs this process's main context for a while: the watcher's name is
    owned and given up there."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        time.sleep(0.02)


def pump_until(condition, what, limit=WAIT_LIMIT):
    """Polls `condition`, running the main context meanwhile, and returns its value."""
    deadline = time.monotonic() + limit
    while True:
        pump(0.05)
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")


_bus = None


def session_bus():
    # Held for the whole run: the last reference going away would close the
    # connection, and the watcher's name and object with it.
    global _bus
    if _bus is None:
        _bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return _bus


def name_has_owner(name):
    reply = session_bus().call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0]


class Watcher:
    """The desktop's StatusNotifierWatcher, recording every registration.

    It answers from a thread and main loop of its own, as a panel answers
    whatever the test is doing: a test busy with calls of its own would
    otherwise keep korvel's question about the tray host waiting, past the
    grace korvel gives a panel on a loaded machine."""

    _exported = None

    @classmethod
    def fresh(cls):
        """The one watcher object of this process, with no registrations yet."""
        if cls._exported is None:
            cls._exported = cls()
            exported = threading.Event()

            def serve():
                # Calls for an object come to the main context that was the
                # thread's default when it was registered.
                context = GLib.MainContext.new()
                context.push_thread_default()
                info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
                session_bus().register_object(WATCHER_PATH, info, cls._exported._on_call,
                                              cls._exported._on_get, None)
                exported.set()
                GLib.MainLoop.new(context, False).run()

            threading.Thread(target=serve, name="watcher", daemon=True).start()
            exported.wait()
        cls._exported.registrations = []
        cls._exported.registered_at = []
        cls._exported.host = True
        return cls._exported

    def __init__(self):
        self.registrations = []
        self.registered_at = []
        # Whether a tray host (a panel) shows the registered items.
        self.host = True
        self.owner_id = 0

    def _on_call(self, _bus, sender, _path, _interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            self.registrations.append((parameters.unpack()[0], sender))
            # Read no earlier than korvel made the call, so never too early.
            self.registered_at.append(time.monotonic())
        invocation.return_value(None)

    def _on_get(self, _bus, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [service for service, _ in self.registrations])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        return GLib.Variant("i", 0)

    def start(self):
        self.owner_id = Gio.bus_own_name_on_connection(
            session_bus(), WATCHER_NAME, Gio.BusNameOwnerFlags.NONE, None, None)
        pump_until(lambda: name_has_owner(WATCHER_NAME), "the watcher name")

    def stop(self):
        Gio.bus_unown_name(self.owner_id)
        self.owner_id = 0
        pump_until(lambda: not name_has_owner(WATCHER_NAME), "the watcher name to go")


class TrayTestCase(KorvelTestCase):
    """Adds the desktop's watcher and a browser opener that only records."""

    def setUp(self):
        super().setUp()
        self.config_home = self.env["XDG_CONFIG_HOME"]
        os.makedirs(self.config_home, exist_ok=True)
        self.install_browser_recorder()
        self.watcher = Watcher.fresh()
        self.addCleanup(self._show_output_on_failure)
        self.addCleanup(lambda: self.watcher.owner_id and self.watcher.stop())

    def run(self, result=None):
        self._result = result
        return super().run(result)

    def _show_output_on_failure(self):
        failed = self._result is not None and any(
            test is self for test, _ in self._result.failures + self._result.errors)
        if not (failed or os.environ.get("KORVEL_TEST_SHOW_LOGS")):
            return
        for output in sorted(glob.glob(os.path.join(self.root, "korvel-*.out"))):
            with open(output, errors="replace") as f:
                sys.stderr.write(f"--- {os.path.basename(output)}:\n{f.read()}")
        sys.stderr.write(f"--- daemon.log:\n{self.daemon_log()}")

    def start_korvel_at(self, program, *args):
        output_path = os.path.join(self.root, f"korvel-{len(self.processes)}.out")
        with open(output_path, "wb") as output:
            process = subprocess.Popen([program, *args], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=output)
        self.processes.append(process)
        return process

    def item_name(self, process):
        return f"org.kde.StatusNotifierItem-{process.pid}-1"

    def wait_for_item(self, process):
        name = self.item_name(process)
        pump_until(lambda: process.poll() is not None or name_has_owner(name), "the tray item")
        self.assertIsNone(process.poll(), "korvel ended early")
        return name

    def wait_for_exit(self, process):
        return pump_until(lambda: process.poll() is not None and [process.returncode],
                          "korvel to exit")[0]

    def wait_for_daemon(self):
        def healthy():
            try:
                url = f"http://127.0.0.1:{self.port}/healthz?nonce=00"
                with urllib.request.urlopen(url, timeout=2) as answer:
                    return answer.status == 200
            except OSError:
                return False
        pump_until(healthy, "the daemon to answer")

    # --- the desktop's side of the item

    def call(self, name, path, interface, method, args=None, signature=None):
        reply = session_bus().call_sync(
            name, path, interface, method, GLib.Variant(signature, args) if signature else None,
            None, Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack() if reply is not None else None

    def item_property(self, name, prop):
        return self.call(name, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                         (ITEM_INTERFACE, prop), "(ss)")[0]

    def menu_items(self, name):
        menu_path = self.item_property(name, "Menu")
        _, (_, _, children) = self.call(name, menu_path, MENU_INTERFACE, "GetLayout",
                                        (0, -1, []), "(iias)")
        return menu_path, [(item_id, props) for item_id, props, _ in children]

    def choose(self, name, text):
        menu_path, items = self.menu_items(name)
        item_id = next(item_id for item_id, props in items if props.get("label") == text)
        self.call(name, menu_path, MENU_INTERFACE, "Event",
                  (item_id, "clicked", GLib.Variant("s", ""), 0), "(isvu)")

    def click(self, name, method="Activate"):
        args = (0, "vertical") if method == "Scroll" else (0, 0)
        self.call(name, ITEM_PATH, ITEM_INTERFACE, method, args,
                  "(is)" if method == "Scroll" else "(ii)")

    # --- the screen

    def x_windows(self, wm_class):
        tree = xwininfo("-root", "-tree")
        if tree is None:
            raise AssertionError("xwininfo cannot read the root window")
        return re.findall(r"^\s*(0x[0-9a-f]+) .*\(\"" + re.escape(wm_class) + r"\" ", tree,
                          re.MULTILINE)

    # By class: the stand-in tray icon carries the window title too.
    def shown_viewer(self):
        for window in self.x_windows("korvel"):
            # None: the window went away since the tree was read.
            if "Map State: IsViewable" in (xwininfo("-id", window) or ""):
                return window
        return None

    def wait_out_tray_grace(self, name):
        """Returns once korvel's grace for a panel to show its icon is over
        and its end has been handled. The grace starts before the item
        registers and its timer may fire up to a second late; once that is
        past, two round trips through korvel's main loop come after the timer
        has run. The case without a tray host pins TRAY_GRACE to korvel's."""
        pump(max(0.0, self.watcher.registered_at[0] + TRAY_GRACE + 1 - time.monotonic()))
        self.settle(name)

    def settle(self, name):
        """Returns once korvel's main loop has handled every call made so far
        and sent what they drew: two round trips that its main loop answers,
        each in a later pass than the one before."""
        for _ in range(2):
            self.item_property(name, "Id")


def system_data_without_hicolor(root, system="/usr/share"):
    """A data directory that is the system's but for the hicolor theme's icons
    (its index only): a Korvel package installed meanwhile (the package test
    of any build tree on this machine installs one) puts its icon there."""
    data = os.path.join(root, "system-data")
    icons = os.path.join(data, "icons")
    os.makedirs(os.path.join(icons, "hicolor"))
    for entry in os.listdir(system):
        if entry != "icons":
            os.symlink(os.path.join(system, entry), os.path.join(data, entry))
    for theme in os.listdir(os.path.join(system, "icons")):
        if theme != "hicolor":
            os.symlink(os.path.join(system, "icons", theme), os.path.join(icons, theme))
    index = os.path.join(system, "icons", "hicolor", "index.theme")
    if os.path.exists(index):
        os.symlink(index, os.path.join(icons, "hicolor", "index.theme"))
    return data


class TrayItem(TrayTestCase):

    def test_registers_and_describes_itself(self):
        self.env["XDG_DATA_DIRS"] = system_data_without_hicolor(self.root)
        self.watcher.start()
        korvel = self.start_korvel("--autostarted")
        name = self.wait_for_item(korvel)
        pump_until(lambda: self.watcher.registrations, "a registration")
        service, sender = self.watcher.registrations[0]
        self.assertEqual(service, name)
        self.assertEqual(sender, self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetNameOwner", (name,),
                                           "(s)")[0])

        self.assertEqual(self.item_property(name, "Id"), "korvel-tray")
        self.assertEqual(self.item_property(name, "Title"), "Korvel")
        self.assertEqual(self.item_property(name, "Status"), "Active")
        self.assertEqual(self.item_property(name, "Category"), "ApplicationStatus")
        self.assertIs(self.item_property(name, "ItemIsMenu"), False)
        self.assertEqual(self.item_property(name, "ToolTip")[2], TOOLTIP)
        # Every size of the icon set, so a panel at any scale draws it sharp;
        # no icon name, since no theme has Korvel's icon here.
        pixmaps = self.item_property(name, "IconPixmap")
        self.assertEqual([(w, h) for w, h, _ in pixmaps],
                         [(s, s) for s in (16, 24, 32, 48, 64, 128, 256)])
        for width, height, argb in pixmaps:
            self.assertEqual(len(argb), width * height * 4)
            self.assertTrue(any(argb[i] != 0 for i in range(0, len(argb), 4)), "all transparent")
        self.assertEqual(self.item_property(name, "IconName"), "")

        _, items = self.menu_items(name)
        self.assertEqual([props.get("label") for _, props in items], MENU_TEXTS)
        self.assertTrue(all(props.get("enabled", True) for _, props in items))
        # A panel shows the item: nothing to say about a missing tray.
        self.wait_out_tray_grace(name)
        self.assertNotIn(NO_TRAY_LINE, self.daemon_log())

    def test_names_the_installed_icon_of_the_hicolor_theme(self):
        icon_dir = os.path.join(self.home, ".local", "share", "icons", "hicolor", "128x128", "apps")
        os.makedirs(icon_dir)
        shutil.copy(os.path.join(SOURCE_DIR, "icons", "128x128.png"),
                    os.path.join(icon_dir, "korvel.png"))
        self.watcher.start()
        name = self.wait_for_item(self.start_korvel("--autostarted"))
        self.assertEqual(self.item_property(name, "IconName"), "korvel")
        self.assertEqual(len(self.item_property(name, "IconPixmap")), 7)

    def test_a_watcher_without_a_tray_host_counts_as_no_tray(self):
        self.watcher.host = False
        self.watcher.start()
        started = time.monotonic()
        korvel = self.start_korvel("--autostarted")
        name = self.wait_for_item(korvel)
        pump_until(lambda: self.watcher.registrations, "a registration")
        pump_until(lambda: self.x_windows("korvel-tray"), "the stand-in tray icon")
        # The line comes once korvel's grace is over, and no later than the
        # wait that the case with a tray host relies on: TRAY_GRACE is
        # korvel's own. (GLib may end a timer of whole seconds up to a quarter
        # of a second early.)
        deadline = self.watcher.registered_at[0] + TRAY_GRACE + 1
        said_at = pump_until(lambda: (NO_TRAY_LINE in self.daemon_log() and time.monotonic())
                             or time.monotonic() >= deadline, "the grace to pass")
        if NO_TRAY_LINE not in self.daemon_log():
            self.settle(name)
            said_at = time.monotonic()
        self.assertIn(NO_TRAY_LINE, self.daemon_log(), f"nothing said {TRAY_GRACE + 1} s after "
                      "the item registered: korvel's grace is longer than TRAY_GRACE")
        self.assertGreaterEqual(said_at - started, TRAY_GRACE - 0.25,
                                "korvel's grace is shorter than TRAY_GRACE")

    def test_only_a_left_click_shows_the_hidden_window(self):
        self.watcher.start()
        korvel = self.start_korvel("--autostarted")
        name = self.wait_for_item(korvel)
        for method in ("SecondaryActivate", "ContextMenu", "Scroll"):
            self.click(name, method)
        self.settle(name)
        self.assertFalse(self.shown_viewer())
        self.click(name, "Activate")
        pump_until(self.shown_viewer, "the window to show")

    def test_show_viewer_item_brings_back_a_closed_window(self):
        self.watcher.start()
        korvel = self.start_korvel()
        name = self.wait_for_item(korvel)
        window = pump_until(self.shown_viewer, "the window to show")
        request_close(int(window, 16))
        pump_until(lambda: not self.shown_viewer(), "the window to hide")
        self.choose(name, "Show viewer")
        self.assertEqual(pump_until(self.shown_viewer, "the window to show again"), window)

    def test_registers_again_whenever_a_watcher_appears(self):
        korvel = self.start_korvel("--autostarted")
        name = self.wait_for_item(korvel)
        self.watcher.start()
        pump_until(lambda: len(self.watcher.registrations) == 1, "a registration")
        self.watcher.stop()
        self.watcher.start()
        pump_until(lambda: len(self.watcher.registrations) == 2, "a second registration")
        self.assertEqual([service for service, _ in self.watcher.registrations], [name, name])

    def test_without_a_watcher_the_program_runs_with_a_stand_in_icon(self):
        korvel = self.start_korvel("--autostarted")
        name = self.wait_for_item(korvel)
        pump_until(lambda: self.x_windows("korvel-tray"), "the stand-in tray icon")
        self.click(name, "Activate")
        pump_until(self.shown_viewer, "the window to show")
        self.assertIsNone(korvel.poll())


class TrayActions(TrayTestCase):

    def test_quit_chosen_twice_ends_daemon_and_program_once(self):
        self.watcher.start()
        korvel = self.start_korvel()
        name = self.wait_for_item(korvel)
        self.wait_for_daemon()
        self.choose(name, "Quit Korvel (ends all sessions)")
        try:
            self.choose(name, "Quit Korvel (ends all sessions)")
        except GLib.Error as error:
            # Only a korvel that has already exited may leave the second
            # choice unanswered (also only one quit); a call that timed out
            # met one that hangs.
            self.assertIn(Gio.DBusError.get_remote_error(error),
                          ("org.freedesktop.DBus.Error.ServiceUnknown",
                           "org.freedesktop.DBus.Error.NoReply"), error.message)
            self.assertFalse(name_has_owner(name), error.message)
        self.assertEqual(self.wait_for_exit(korvel), 0)
        self.assertFalse(port_open(self.port))
        log = self.daemon_log()
        self.assertEqual(log.count(SHUTDOWN_HONOURED), 1, log)
        # The launch that started the daemon may itself see it gone and drop
        # its record before the quit gets there; never more than one kill.
        self.assertLessEqual(log.count("killing daemon (pid"), 1, log)

    def code_on_page(self, argument):
        """The login code on the private page the browser was handed."""
        self.assertTrue(argument.startswith("file://"), argument)
        page = urllib.parse.unquote(argument[len("file://"):])
        self.assertEqual(stat.S_IMODE(os.stat(page).st_mode), 0o600)
        with open(page, encoding="utf-8") as f:
            content = f.read()
        prefix = f"http://127.0.0.1:{self.port}/#code="
        code = re.search(re.escape(prefix) + r"([^\"'<>&\s]+)", content).group(1)
        self.assertNotIn(code, argument)
        return code

    def test_browser_gets_a_private_page_leading_to_the_viewer(self):
        self.watcher.start()
        korvel = self.start_korvel("--autostarted")
        name = self.wait_for_item(korvel)
        self.wait_for_daemon()
        self.choose(name, "Open viewer in browser")
        [[argument]] = pump_until(self.opened, "the browser to be opened")
        code = self.code_on_page(argument)
        # The daemon issued it and nobody used it yet.
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/api/redeem", method="POST",
            data=json.dumps({"code": code}).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as answer:
            self.assertEqual(answer.status, 200)

        # Chosen again, the item opens one more browser with a code of its
        # own. A second browser for the first choice would have started well
        # before this one, so it shows up here as a third.
        self.choose(name, "Open viewer in browser")
        opened = pump_until(lambda: len(self.opened()) >= 2 and self.opened(),
                            "the browser to be opened again")
        self.assertEqual(len(opened), 2, opened)
        self.assertNotEqual(self.code_on_page(opened[1][0]), code)

    def test_browser_is_never_opened_on_a_foreign_server(self):
        foreign = self.foreign_server()
        self.watcher.start()
        korvel = self.start_korvel("--autostarted")
        name = self.wait_for_item(korvel)
        refusal = f"port {self.port} is held by a program that isn't"
        pump_until(lambda: self.daemon_log().count(refusal) >= 1, "the watchdog to refuse the port")
        before = self.daemon_log().count(refusal)
        self.choose(name, "Open viewer in browser")
        pump_until(lambda: self.daemon_log().count(refusal) > before, "the browser action to give up")
        self.assertEqual(foreign.api_requests(), [])

        # With the port free, the same item starts the daemon and opens the
        # browser on it. A browser for the first choice would have started
        # before that one, so it would show up here as well.
        foreign.close()
        self.choose(name, "Open viewer in browser")
        [[argument]] = pump_until(self.opened, "the browser to be opened on the daemon")
        self.code_on_page(argument)
        self.assertTrue(self.daemon_pid())


if __name__ == "__main__":
    unittest.main(verbosity=2)
