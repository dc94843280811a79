"""Shared fixture of the end-to-end tests: the built korvel binary with the
reference daemon beside it, run on the display (X, or a Wayland compositor)
and D-Bus session the test runs in, with a private HOME and a free daemon
port.

The tests observe the program from outside only: X windows (xdotool,
xwininfo, screenshots) or the Wayland compositor, the daemon's log and
process, exit statuses.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

from stand_ins import ForeignServer, RecordingServer, StandInDaemon  # noqa: E402

BUILD_DIR = os.environ.get("KORVEL_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
KORVEL = os.path.join(BUILD_DIR, "korvel")
# The test build of the program: the same code, whose intervals a test may
# shorten through KORVEL_TEST_PROBE_PERIOD_MS.
KORVEL_TESTING = os.path.join(BUILD_DIR, "korvel-testing")
WINDOW_TITLE = "Korvel"
REDEEMED_LINE = "viewer signed in with login code"
# Generous: a cold WebKit start on a loaded machine takes a few seconds.
WAIT_LIMIT = 45.0


DESKTOP_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "manifest",
                            "korvel.desktop")


def desktop_action(action):
    """The name and the arguments of the desktop entry's action `action`, as
    the desktop shows it and runs the program with it."""
    entry = GLib.KeyFile()
    entry.load_from_file(DESKTOP_FILE, GLib.KeyFileFlags.NONE)
    group = f"Desktop Action {action}"
    argv = GLib.shell_parse_argv(entry.get_string(group, "Exec"))[1]
    if argv[0] != "korvel":
        raise AssertionError(f"the action {action} runs {argv[0]}, not korvel")
    return entry.get_string(group, "Name"), argv[1:]


def wait_for(condition, what, limit=WAIT_LIMIT, step=0.1):
    """Polls `condition` until it returns something truthy and returns that."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def skip_needing_root(test, why):
    """Skips `test`, which needs root where it has none. Under CI (CI=true),
    which runs the tests as root, it fails instead: there a skip would hide
    that the test never ran."""
    if os.environ.get("CI") == "true":
        test.fail(f"{why}, and CI runs as root")
    test.skipTest(why)


def skip_security_test(test, why):
    """Skips a test of what a secret may leave behind where this machine
    cannot run it; under CI (CI=true) fails instead, as a skipped security
    test there would pass for one that ran."""
    if os.environ.get("CI") == "true":
        test.fail(f"{why}: a security test may not be skipped under CI")
    test.skipTest(why)


def shorten_watchdog_period(env, period_ms):
    """The program to start with `env` for its watchdog to probe every
    `period_ms`: the test build, told so through `env`."""
    env.update(KORVEL_TEST_PROBE_PERIOD_MS=str(period_ms))
    return KORVEL_TESTING


# The ports this process has picked, each held by its name until the process
# ends (see free_port).
_held_ports = []


def claim_name(port):
    """The abstract socket name that claims `port`: padded with NULs to the
    whole address, the form Node.js gives such a name, so that the daemon
    tests' picks and these meet."""
    return f"\0korvel-test-port-{port}".encode().ljust(108, b"\0")


def free_port():
    """A port of 127.0.0.1 that nothing listens on, and that no other test on
    this machine picks while this process lives.

    The kernel may hand a just-closed port out again at once, so two tests
    started together (or two test runs on one machine) could each give the
    same port to a daemon. A test claims its port by binding an abstract
    socket named after it, which other tests' picks respect and which goes
    with the process."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(claim_name(port))
        except OSError:
            claim.close()
            continue
        _held_ports.append(claim)
        return port


def port_open(port):
    """Whether something accepts connections on the port of 127.0.0.1."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie is dead for our purposes.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_of_test(root):
    """Pids of this user's processes that belong to the test in `root`: they
    work in a directory there, or their HOME is there (every korvel the test
    started, also one a launcher started for it, and its daemons)."""
    inside = root.rstrip("/") + "/"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        homes = [v[5:].decode(errors="replace") for v in environ if v.startswith(b"HOME=")]
        if (cwd.removesuffix(" (deleted)").startswith(inside)
                or any(home.startswith(inside) for home in homes)):
            found.append(int(entry))
    return found


# What the X server says of a window destroyed while a tool looks at it.
_WINDOW_GONE = ("BadWindow", "Bad Window", "BadDrawable", "Bad Drawable", "No such window")


def xdotool(*args):
    """The words xdotool printed. A search that finds nothing is the empty
    list; any other failure of the tool fails the test, so that "no window"
    is never what a broken tool looks like."""
    for _ in range(3):
        result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split()
        if result.returncode == 1 and args[0] == "search" and not result.stderr.strip():
            return []
        # A window that went away while the tool looked at it: look again.
        if not any(text in result.stderr for text in _WINDOW_GONE):
            break
    raise AssertionError(f"xdotool {' '.join(args)} failed with status {result.returncode}: "
                         f"{result.stderr.strip()}")


def xwininfo(*args):
    """xwininfo's output, or None for a window that no longer exists; any other
    failure of the tool fails the test. A walk of the whole tree (-root) that
    meets a window going away on the way is walked again."""
    for _ in range(5):
        result = subprocess.run(["xwininfo", *args], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout
        if not any(text in result.stderr for text in _WINDOW_GONE):
            break
        if "-root" not in args:
            return None
    raise AssertionError(f"xwininfo {' '.join(args)} failed with status {result.returncode}: "
                         f"{result.stderr.strip()}")


def visible_korvel_windows():
    return xdotool("search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$")


def is_viewable(window_id):
    return "Map State: IsViewable" in (xwininfo("-id", str(window_id)) or "")


def window_size(window_id):
    info = xwininfo("-id", str(window_id))
    if info is None:
        raise AssertionError(f"window {window_id} is gone")
    fields = dict(line.strip().split(":", 1) for line in info.splitlines()
                  if line.strip().startswith(("Width:", "Height:")))
    return int(fields["Width"]), int(fields["Height"])


def window_property(window_id, name):
    return subprocess.run(["xprop", "-id", str(window_id), name], capture_output=True,
                          text=True).stdout


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def request_close(window_id):
    """Sends WM_DELETE_WINDOW, what a window manager sends for the title bar's
    close button or Alt+F4."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window_id)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, int(window_id), 0, 0, ctypes.byref(event))
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)


def window_pixels(window_id):
    """The window's content as (width, height, RGB bytes)."""
    ppm = subprocess.run(["import", "-window", str(window_id), "-depth", "8", "ppm:-"],
                         capture_output=True, check=True).stdout
    # P6 header: magic, width, height, maxval, each followed by whitespace.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    return width, height, ppm[pos + 1:pos + 1 + width * height * 3]


def colour_rows(window_id, rgb):
    """For each pixel row of the window, the x positions of pixels of colour `rgb`."""
    width, height, data = window_pixels(window_id)
    target = bytes(rgb)
    rows = []
    for y in range(height):
        line = data[y * width * 3:(y + 1) * width * 3]
        xs, start = [], line.find(target)
        while start != -1:
            if start % 3 == 0:
                xs.append(start // 3)
                start = line.find(target, start + 3)
            else:
                start = line.find(target, start + 1)
        rows.append(xs)
    return rows


# How long the X server and the session bus get to answer before the first
# program starts; a loaded machine can be slow to bring them up.
SESSION_LIMIT = 60.0
_session_checked = False


def _display_answers():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if display:
        x11.XCloseDisplay(display)
    return bool(display)


def _session_bus_answers():
    result = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"],
        capture_output=True, text=True)
    return result.returncode == 0


def ensure_session():
    """Waits, once per run, until the X display (if any) and the D-Bus session
    bus the test runs in accept a client, and fails naming the one that did not.
    Started by xvfb-run and dbus-run-session, they may still be coming up on
    a busy machine when the test begins, and a program started before they
    answer fails in ways that look like its own fault."""
    global _session_checked
    if _session_checked:
        return
    # A Wayland run has no X display, and its compositor is its own to check.
    display = ([(f"the X display {os.environ.get('DISPLAY')!r}", _display_answers)]
               if os.environ.get("DISPLAY") else [])
    for what, answers in (*display,
                          ("the D-Bus session bus "
                           f"{os.environ.get('DBUS_SESSION_BUS_ADDRESS')!r}",
                           _session_bus_answers)):
        deadline = time.monotonic() + SESSION_LIMIT
        while not answers():
            if time.monotonic() >= deadline:
                raise AssertionError(f"{what} did not answer within {SESSION_LIMIT:.0f} s")
            time.sleep(0.2)
    _session_checked = True


class KorvelTestCase(unittest.TestCase):
    """A private HOME with a free daemon port in config.json; every korvel
    process and the daemon are ended after the test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ensure_session()

    def setUp(self):
        if not os.access(KORVEL, os.X_OK):
            self.fail(f"no built program at {KORVEL}")
        self.root = tempfile.mkdtemp(prefix="korvel-e2e-")
        self.home = os.path.join(self.root, "home")
        self.data_dir = os.path.join(self.home, ".local", "share", "Loomstead")
        os.makedirs(self.data_dir)
        self.port = free_port()
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump({"port": self.port}, f)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            # The accessibility bus is off on purpose: nothing here tests it,
            # and GTK would otherwise start it through the session bus on the
            # program's first window, a start that can stall a loaded machine
            # for seconds.
            "NO_AT_BRIDGE": "1",
        })
        if self.env.get("DISPLAY"):
            # On the test's X server only: GTK would take a Wayland session of
            # the caller's first and open the program there.
            self.env.pop("WAYLAND_DISPLAY", None)
            self.env["GDK_BACKEND"] = "x11"
        self.processes = []
        self.addCleanup(self._clean_up)

    def _clean_up(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        # Every program and daemon of the test, also a daemon started too late
        # to write daemon.pid. Left running, a daemon would outlive its data
        # directory and take the default port.
        pids = {self.daemon_pid()} | set(processes_of_test(self.root))
        for pid in pids - {None, os.getpid()}:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def start_korvel(self, *args, env=None, program=KORVEL):
        """Starts korvel (or its test build) in the background, its output
        going to a file."""
        output_path = os.path.join(self.root, f"korvel-{len(self.processes)}.out")
        with open(output_path, "wb") as output:
            process = subprocess.Popen([program, *args], env=env or self.env,
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=output)
        self.processes.append(process)
        return process

    def run_korvel(self, *args, env=None):
        """Runs korvel to its end and returns (status, stderr)."""
        process = subprocess.Popen([KORVEL, *args], env=env or self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.processes.append(process)
        try:
            _, stderr = process.communicate(timeout=WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"korvel {' '.join(args)} did not end")
        return process.returncode, stderr.decode(errors="replace")

    def _closed_after_test(self, server):
        self.addCleanup(server.close)
        return server

    def serve(self, port, routes):
        """A RecordingServer on `port`, closed after the test."""
        return self._closed_after_test(RecordingServer(port, routes))

    def stand_in_daemon(self, routes=()):
        """A StandInDaemon on the test's daemon port, closed after the test."""
        return self._closed_after_test(StandInDaemon(self.data_dir, self.port, routes))

    def foreign_server(self):
        """A ForeignServer on the test's daemon port, closed after the test."""
        return self._closed_after_test(ForeignServer(self.port))

    def install_browser_recorder(self):
        """The browser: a recorder on the test's PATH in place of xdg-open, so
        that nothing opens a real browser. opened() reads back what it got."""
        self.opened_log = os.path.join(self.root, "xdg-open.log")
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, sys\n"
                    f"with open({self.opened_log!r}, 'a') as log:\n"
                    "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n")
        os.chmod(opener, 0o755)
        self.env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    def opened(self):
        """The argument lists the browser recorder was run with, in order."""
        try:
            with open(self.opened_log) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def daemon_log(self):
        try:
            with open(os.path.join(self.data_dir, "daemon.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def daemon_pid(self):
        try:
            with open(os.path.join(self.data_dir, "daemon.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def redeemed_count(self):
        return self.daemon_log().count(REDEEMED_LINE)

    def wait_for_redeemed(self, count=1):
        wait_for(lambda: self.redeemed_count() >= count,
                 f"the viewer to redeem login code #{count}; daemon.log:\n{self.daemon_log()}")

    def wait_for_visible_window(self):
        return wait_for(visible_korvel_windows, "a visible window titled Korvel")[0]

    def assert_running(self, process):
        self.assertIsNone(process.poll(), "korvel ended")
        pid = self.daemon_pid()
        self.assertTrue(pid and pid_alive(pid), "the daemon is not running")
