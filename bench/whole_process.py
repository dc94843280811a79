#!/usr/bin/python3
"""Whole-process benchmarks of Korvel, each side by side with its floor.

Run by bench/run.sh on an X display and a D-Bus session of its own. Every run
uses a fresh private HOME and a free daemon port; nothing of the user's is
touched. Prints one table: figure, Korvel median, spread (min-max), floor
median and the ratio Korvel / floor.

Figures:
  painted  exec of korvel -> the reference viewer page reports, two animation
         frames after it showed "Signed in", that it has painted (cold: no
         daemon running; warm: a healthy one already there). Floors:
         MiniBrowser in the engine's default mode and in its fastest
         (WEBKIT_DISABLE_COMPOSITING_MODE=1) on the same page; a cold floor
         starts the reference daemon, waits for a probe to prove it, then the
         browser. Korvel made to composite is measured beside them. Every
         side is started once per round, so the rounds interleave.
  cold   exec of korvel with no daemon running -> the daemon logs that the
         viewer redeemed its login code. Floor: the reference daemon started
         directly until a probe proves it, then MiniBrowser loading the viewer
         address with a login code until the same line, one after the other.
  warm   the same with a healthy daemon already running.
  idle   CPU seconds and peak RSS (VmHWM) over the idle period with the
         window hidden, of korvel and separately of its web engine
         processes; floor: MiniBrowser hidden on the same viewer page.
  recovery  SIGKILL of the daemon, at a random point of the watchdog's sleep,
         -> a new daemon proves itself; SIGSTOP ->
         the frozen one killed and a new one proving itself, with korvel's
         real 15 s watchdog period.
"""

import argparse
import ctypes
import hashlib
import hmac
import json
import os
import random
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
# The engine's own switch for drawing without compositing: its fastest mode
# on a machine that renders in software only.
FASTEST_MODE = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
# Korvel made to composite as the engine does by default, whatever the
# machine: what it would do without its choice of the rendering path.
KORVEL_COMPOSITED = {"KORVEL_HARDWARE_ACCELERATION": "always"}
# The line Korvel logs when it draws without compositing.
NON_COMPOSITED_LINE = "viewer window drawn without compositing: "
REDEEMED = b"viewer signed in with login code"
REQUEST_LOG_PRELOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "request_log.cjs")
POLL = 0.005  # seconds between two looks while timing
# How long the viewer stays on screen, on both sides, before its window is
# hidden for the idle period: the window must have drawn the viewer, or the
# memory of showing a page would be missing from the figures. (MiniBrowser
# redeems the code before it first draws; hidden at once, it never would.)
SHOWN_SECONDS = 3.0
# MiniBrowser's window when its page is as large as Korvel's viewer window
# (1280 x 860): its toolbar takes 38 pixels above the page.
MINIBROWSER_AT_VIEWER_SIZE = (1280, 860 + 38)
OBSERVED_RUNS = 3  # of each start whose phases are shown


def wait_until(condition, what, limit=120.0, step=POLL):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the daemon, seen from outside -------------------------------------------

def http(port, method, path, token=None, timeout=2.0):
    """(status, body) of one request, or None when nothing answers."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()
    except OSError:
        return None


def proven_pid(port, data_dir):
    """The pid of the daemon when it proves itself with this HOME's token."""
    token = read_token(data_dir)
    if not token:
        return None
    nonce = secrets.token_hex(16)
    answer = http(port, "GET", f"/healthz?nonce={nonce}")
    if not answer or answer[0] != 200:
        return None
    try:
        body = json.loads(answer[1])
    except ValueError:
        return None
    expected = hmac.new(token.encode(), nonce.encode(), hashlib.sha256).hexdigest()
    if body.get("proof") != expected:
        return None
    return body.get("pid") or True


def read_token(data_dir):
    try:
        with open(os.path.join(data_dir, "viewer-token"), encoding="utf-8") as f:
            token = f.read().strip()
    except OSError:
        return None
    return token if len(token) >= 32 else None


def login_code(port, data_dir):
    status, body = http(port, "POST", "/api/login-code", read_token(data_dir))
    if status != 200:
        raise RuntimeError(f"login code refused ({status})")
    return json.loads(body)["code"]


def contains(path, needle):
    try:
        with open(path, "rb") as f:
            return needle in f.read()
    except OSError:
        return False


# --- processes ----------------------------------------------------------------

def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def thread_cpu_seconds(pid):
    """{thread id: (name, seconds on a CPU)} from the scheduler's own count,
    which is exact, where the tick-sampled utime and stime of /proc/PID/stat
    are too coarse for a process that wakes a few times a minute."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                nanoseconds = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            if tid == str(pid):
                name += " (main thread)"
        except (OSError, ValueError, IndexError):
            continue
        threads[tid] = (name, nanoseconds / 1e9)
    return threads


def cpu_used(before, after):
    """Seconds on a CPU between two thread_cpu_seconds() readings, per thread name."""
    used = {}
    for tid, (name, seconds) in after.items():
        used[name] = used.get(name, 0.0) + seconds - before.get(tid, (name, 0.0))[1]
    return used


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def descendants(pid):
    """Every process below `pid`, as {pid: command name}."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(stat_fields(entry)[1])
            except (OSError, IndexError):
                pass
    found, frontier = {}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent and child not in found:
                try:
                    with open(f"/proc/{child}/comm") as f:
                        found[child] = f.read().strip()
                except OSError:
                    continue
                frontier.append(child)
    return found


def web_engine_processes(pid):
    return [p for p, name in descendants(pid).items() if name.startswith("WebKit")]


def has_web_process(pid):
    """Whether `pid` has started a web content process yet; cheap enough to
    ask every few milliseconds (the kernel's own list of children)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        return False
    for child in children:
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return True
        except OSError:
            continue
    return False


# The viewer page's own steps (its report's names) and the phase each ends.
PAGE_STEPS = {
    "requested": "viewer requested (page)",
    "script": "viewer script started",
    "redeemed": "code redeemed (page)",
    "shown": "\"Signed in\" shown",
    "painted": "viewer painted",
}


class Start:
    """One timed start: seconds to the viewer painted and to the daemon's
    redemption line, and the phases."""

    def __init__(self, painted, redeemed, phases):
        self.painted, self.redeemed, self.phases = painted, redeemed, phases


# The daemon requests of a start, in the order a start makes them, each with
# the name of the phase it ends.
REQUEST_PHASES = (
    ("POST /api/login-code", "login code issued"),
    ("GET /", "viewer page requested"),
    ("POST /api/redeem", "code redeemed"),
)


def request_phases(requests, wall_start):
    """Seconds after `wall_start` of the first request of each kind in
    REQUEST_PHASES, and of the first probe."""
    phases = {}
    for when, what in requests:
        if what == "GET /healthz" and "first probe" not in phases:
            phases["first probe"] = when - wall_start
        for request, phase in REQUEST_PHASES:
            if what == request and phase not in phases:
                phases[phase] = when - wall_start
    return phases


def end_process_group(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


def end_processes_in(directory):
    """Kills every process working in `directory`: a daemon started in a HOME
    of ours works in its data directory, whether or not it wrote daemon.pid."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if cwd == directory or cwd.startswith(directory + os.sep):
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass


# --- the X display, read through Xlib ----------------------------------------

class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XClassHint(ctypes.Structure):
    # Pointers, not c_char_p: Xlib owns the strings and they go back to XFree.
    _fields_ = [("res_name", ctypes.c_void_p), ("res_class", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class Screen:
    """The top-level windows of the display (no window manager runs, so
    applications' windows are children of the root)."""

    IS_VIEWABLE = 2

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                           ctypes.POINTER(_XWindowAttributes)]
        x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XClassHint)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(_XEvent)]
        x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        # Windows come and go while we look: an error about one that just went
        # away is no reason to end, as Xlib's default handler would.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._ignore_errors = handler_type(lambda display, event: 0)
        x.XSetErrorHandler.argtypes = [handler_type]
        x.XSetErrorHandler(self._ignore_errors)
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = x.XDefaultRootWindow(self.display)

    def shown_windows(self, wm_class):
        """Viewable top-level windows of `wm_class` larger than an icon."""
        x = self.x
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                            ctypes.byref(children), ctypes.byref(count)):
            return []
        found = []
        for i in range(count.value):
            window = children[i]
            attributes = _XWindowAttributes()
            if not x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
                continue
            if attributes.map_state != self.IS_VIEWABLE or attributes.width < 100:
                continue
            hint = _XClassHint()
            if x.XGetClassHint(self.display, window, ctypes.byref(hint)):
                name = ctypes.string_at(hint.res_class) if hint.res_class else b""
                for pointer in (hint.res_name, hint.res_class):
                    if pointer:
                        x.XFree(pointer)
                if name == wm_class.encode():
                    found.append(window)
        if children:
            x.XFree(children)
        return found

    def request_close(self, window):
        """What a window manager sends for the title bar's close button."""
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x.XSync(self.display, 0)

    def resize(self, window, width, height):
        self.x.XResizeWindow(self.display, window, width, height)
        self.x.XSync(self.display, 0)

    def hide(self, window):
        self.x.XUnmapWindow(self.display, window)
        self.x.XSync(self.display, 0)


# --- one private HOME ---------------------------------------------------------

class Home:
    def __init__(self, scratch, cache):
        self.root = tempfile.mkdtemp(prefix="run-", dir=scratch)
        home = os.path.join(self.root, "home")
        self.data_dir = os.path.join(home, ".local", "share", "Loomstead")
        os.makedirs(self.data_dir)
        self.port = free_port()
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump({"port": self.port}, f)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            # Kept from one start of a side to the next, as a person's is:
            # the GL driver's shader cache and the engine's caches live
            # there, and a fresh one makes every start a first start.
            "XDG_CACHE_HOME": cache,
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        })
        self.daemon_log = os.path.join(self.data_dir, "daemon.log")
        self.daemon_output = os.path.join(self.root, "daemon.out")
        self.request_log = os.path.join(self.root, "requests.log")
        # The reference daemon's viewer page reports its steps here, the
        # last one two frames after it showed "Signed in"; a daemon that
        # Korvel starts inherits the variable too.
        self.timings = os.path.join(self.root, "viewer-timings.jsonl")
        self.env["KORVEL_VIEWER_TIMINGS"] = self.timings
        self.processes = []
        self.daemon = None

    def start(self, argv, name, extra_env=None):
        with open(os.path.join(self.root, f"{name}.out"), "wb") as output:
            process = subprocess.Popen(argv, env=dict(self.env, **(extra_env or {})),
                                       stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=output, start_new_session=True)
        self.processes.append(process)
        return process

    def start_daemon(self, daemon_dir):
        """The reference daemon started directly, its output in daemon.out and
        every request it gets in requests.log."""
        env = dict(self.env, LOOMSTEAD_HOME=self.data_dir, KORVEL_BENCH_REQUEST_LOG=self.request_log)
        with open(self.daemon_output, "ab") as output:
            self.daemon = subprocess.Popen(
                [os.path.join(daemon_dir, "node"), "-r", REQUEST_LOG_PRELOAD,
                 os.path.join(daemon_dir, "daemon.mjs")],
                env=env, cwd=self.data_dir, stdin=subprocess.DEVNULL, stdout=output,
                stderr=output, start_new_session=True)
        self.processes.append(self.daemon)

    def requests(self):
        """[(wall-clock seconds, "METHOD /path")] the daemon started by
        start_daemon has received so far."""
        try:
            with open(self.request_log) as f:
                lines = [line.split(" ", 1) for line in f.read().splitlines()]
        except OSError:
            return []
        return [(float(when), what) for when, what in lines]

    def redeemed(self):
        return contains(self.daemon_log, REDEEMED) or contains(self.daemon_output, REDEEMED)

    def page_timings(self):
        """The viewer page's report of its steps once it has painted its
        sign-in, in wall-clock seconds; None before that."""
        try:
            with open(self.timings) as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        for line in lines:
            try:
                report = json.loads(line)
            except ValueError:
                continue  # a line still being written
            if report.get("signed_in") and "painted" in report:
                return {name: report[name] / 1000 for name in PAGE_STEPS if name in report}
        return None

    def rendering_path(self):
        """What Korvel's log says of how its window draws."""
        try:
            with open(self.daemon_log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if NON_COMPOSITED_LINE in line:
                        return "non-composited (" + line.split(NON_COMPOSITED_LINE, 1)[1].strip() + ")"
        except OSError:
            pass
        return "composited (the engine's default)"

    def close(self):
        for process in self.processes:
            end_process_group(process)
        end_processes_in(self.root)
        shutil.rmtree(self.root, ignore_errors=True)


# --- the runs -----------------------------------------------------------------

class Bench:
    def __init__(self, korvel, daemon_dir, scratch):
        self.korvel = korvel
        self.daemon_dir = daemon_dir
        self.scratch = scratch
        self.screen = Screen()
        self.korvel_rendering = None

    def home(self, side):
        """A fresh HOME whose cache folder is the one `side` keeps."""
        cache = os.path.join(self.scratch, f"cache-{side}")
        os.makedirs(cache, exist_ok=True)
        return Home(self.scratch, cache)

    def wait_for_proof(self, home, not_pid=None, step=POLL):
        return wait_until(lambda: (pid := proven_pid(home.port, home.data_dir)) and pid != not_pid
                          and pid, "the daemon to prove itself", step=step)

    def open_minibrowser(self, home, extra_env=None):
        url = f"http://127.0.0.1:{home.port}/#code={login_code(home.port, home.data_dir)}"
        return home.start([MINIBROWSER, url], "minibrowser", extra_env)

    # Time to viewer ----------------------------------------------------------

    def watch_start(self, home, start, pid, wm_class, observe, watch_proof=False):
        """Waits for the viewer to sign in; when observed, also notes when the
        window maps, the web engine starts and (`watch_proof`) the daemon
        proves itself. The phases, in seconds after `start`."""
        phases = {}
        while not home.redeemed():
            if observe:
                now = time.monotonic() - start
                if "window mapped" not in phases and self.screen.shown_windows(wm_class):
                    phases["window mapped"] = now
                if "web engine started" not in phases and has_web_process(pid):
                    phases["web engine started"] = now
                if (watch_proof and "daemon proved" not in phases
                        and proven_pid(home.port, home.data_dir)):
                    phases["daemon proved"] = now
            if time.monotonic() - start > 120:
                raise RuntimeError(f"{wm_class} never showed the viewer")
            time.sleep(POLL)
        phases["viewer signed in"] = time.monotonic() - start
        return phases

    @staticmethod
    def painted(home, wall_start, phases, wm_class):
        """Waits for the viewer page's report and adds its steps to `phases`
        (seconds after `wall_start`); the time to the viewer painted."""
        report = wait_until(home.page_timings, f"{wm_class}'s viewer page to report its paint",
                            limit=60)
        for step, phase in PAGE_STEPS.items():
            if step in report:
                phases[phase] = report[step] - wall_start
        return phases["viewer painted"]

    def korvel_to_viewer(self, warm, observe=False, extra_env=None, side="korvel"):
        """Seconds from exec to the viewer painted and to the redemption line,
        and the phases (the page's own steps always, the rest when observed)."""
        home = self.home(side)
        try:
            if warm:
                home.start_daemon(self.daemon_dir)
                self.wait_for_proof(home)
            phases = {}
            wall_start = time.time()
            start = time.monotonic()
            korvel = home.start([self.korvel], "korvel", extra_env)
            phases["process started"] = time.monotonic() - start
            # A warm start's daemon tells when each request came in.
            phases.update(self.watch_start(home, start, korvel.pid, "Korvel", observe,
                                           watch_proof=not warm))
            if warm:
                phases.update(request_phases(home.requests(), wall_start))
            painted = self.painted(home, wall_start, phases, "Korvel")
            if not extra_env:
                self.korvel_rendering = home.rendering_path()
            return Start(painted, phases["viewer signed in"], phases)
        finally:
            home.close()

    def floor_to_viewer(self, warm, observe=False, extra_env=None, side="floor"):
        """The same for the floor: MiniBrowser in the engine's default mode,
        or with `extra_env` (FASTEST_MODE) in its fastest."""
        home = self.home(side)
        try:
            if warm:
                home.start_daemon(self.daemon_dir)
                self.wait_for_proof(home)
            phases = {}
            wall_start = time.time()
            start = time.monotonic()
            if not warm:
                home.start_daemon(self.daemon_dir)
            self.wait_for_proof(home)
            browser = self.open_minibrowser(home, extra_env)
            phases["process started"] = time.monotonic() - start
            phases.update(self.watch_start(home, start, browser.pid, "MiniBrowser", observe))
            if observe:
                phases.update(request_phases(home.requests(), wall_start))
            return Start(self.painted(home, wall_start, phases, "MiniBrowser"),
                         phases["viewer signed in"], phases)
        finally:
            home.close()

    # Idle cost ---------------------------------------------------------------

    def measure_idle(self, main_pid, seconds):
        engines = web_engine_processes(main_pid)
        pids = [main_pid, *engines]
        before = {pid: thread_cpu_seconds(pid) for pid in pids}
        # Read again every second, keeping each thread's last figure: a
        # thread that ends within the period (a scavenger that winds down)
        # still counts for what it used.
        last = {pid: dict(before[pid]) for pid in pids}
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            time.sleep(min(1.0, left))
            for pid in pids:
                try:
                    last[pid].update(thread_cpu_seconds(pid))
                except OSError:
                    pass
        alive = [pid for pid in engines if os.path.exists(f"/proc/{pid}")]
        used = {pid: cpu_used(before[pid], last[pid]) for pid in [main_pid, *alive]}
        return {
            "cpu": sum(used[main_pid].values()) / seconds,
            "threads": sorted(used[main_pid].items(), key=lambda item: -item[1]),
            "engine_cpu": sum(sum(used[p].values()) for p in alive) / seconds,
            "rss": peak_rss_mib(main_pid),
            "engine_rss": sum(peak_rss_mib(p) for p in alive),
        }

    def korvel_idle_then_recovery(self, seconds, kills, stops):
        home = self.home("korvel")
        try:
            home.start([self.korvel], "korvel")
            korvel = home.processes[-1]
            wait_until(home.redeemed, "korvel to show the viewer")
            time.sleep(SHOWN_SECONDS)
            for window in self.screen.shown_windows("Korvel"):
                self.screen.request_close(window)
            wait_until(lambda: not self.screen.shown_windows("Korvel"), "the window to hide")
            time.sleep(2)  # let the page settle after it was hidden
            idle = self.measure_idle(korvel.pid, seconds)

            recovery = {"SIGKILL": [], "SIGSTOP": []}
            phase = random.Random(15)
            for name, count in (("SIGKILL", kills), ("SIGSTOP", stops)):
                for _ in range(count):
                    pid = self.wait_for_proof(home, step=0.05)
                    # Strike at a random point of the watchdog's 15 s sleep, and
                    # never while its relaunch still waits for the new daemon.
                    time.sleep(phase.uniform(1.0, 16.0))
                    start = time.monotonic()
                    os.kill(pid, getattr(signal, name))
                    self.wait_for_proof(home, not_pid=pid, step=0.05)
                    recovery[name].append(time.monotonic() - start)
                    wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
                               stat_fields(pid)[0] == "Z", "the old daemon to end", limit=30)
            return idle, recovery
        finally:
            home.close()

    def floor_idle(self, seconds, viewer_size=False):
        """MiniBrowser's idle cost, in its own window size or, with
        `viewer_size`, with its page as large as Korvel's (1280 x 860)."""
        home = self.home("floor")
        try:
            home.start_daemon(self.daemon_dir)
            self.wait_for_proof(home)
            browser = self.open_minibrowser(home)
            if viewer_size:
                windows = wait_until(lambda: self.screen.shown_windows("MiniBrowser"),
                                     "MiniBrowser's window")
                for window in windows:
                    self.screen.resize(window, *MINIBROWSER_AT_VIEWER_SIZE)
            wait_until(home.redeemed, "MiniBrowser to redeem its code")
            time.sleep(SHOWN_SECONDS)
            for window in self.screen.shown_windows("MiniBrowser"):
                self.screen.hide(window)
            time.sleep(2)
            return self.measure_idle(browser.pid, seconds)
        finally:
            home.close()


# --- the table ----------------------------------------------------------------

def summary(values):
    return statistics.median(values), min(values), max(values)


def row(figure, korvel, floor, unit, scale=1.0, digits=2):
    k_median, k_low, k_high = summary([v * scale for v in korvel])
    spread = f"{k_low:.{digits}f}-{k_high:.{digits}f}" if len(korvel) > 1 else "-"
    if floor:
        f_median = statistics.median([v * scale for v in floor])
        floor_text = f"{f_median:.{digits}f}"
        ratio = f"{k_median / f_median:.2f}" if f_median else "-"
    else:
        floor_text, ratio = "-", "-"
    return [f"{figure} ({unit})", f"{k_median:.{digits}f}", spread, floor_text, ratio]


def print_table(rows, out, header=None):
    header = header or ["figure", "Korvel median", "spread (min-max)", "floor median", "ratio"]
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for r in [header, ["-" * w for w in widths], *rows]:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |", file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korvel", required=True)
    parser.add_argument("--runs", type=int, default=5, help="runs of each time to viewer")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--kills", type=int, default=5, help="SIGKILL recoveries")
    parser.add_argument("--stops", type=int, default=3, help="SIGSTOP recoveries")
    parser.add_argument("--report", help="write the tables here instead of to stdout")
    args = parser.parse_args()

    korvel = os.path.abspath(args.korvel)
    daemon_dir = os.path.join(os.path.dirname(korvel), "daemon")
    for path in (korvel, MINIBROWSER, os.path.join(daemon_dir, "node")):
        if not os.access(path, os.X_OK):
            sys.exit(f"whole_process: {path} is missing")

    scratch = tempfile.mkdtemp(prefix="korvel-bench-")
    try:
        bench = Bench(korvel, daemon_dir, scratch)
        log = lambda text: print(f"bench: {text}", file=sys.stderr, flush=True)  # noqa: E731

        # Each round starts every side once, one after the other, so that
        # the load of the shared machine falls on all of them alike.
        sides = {
            "korvel": lambda warm: bench.korvel_to_viewer(warm),
            "floor": lambda warm: bench.floor_to_viewer(warm),
            "fastest": lambda warm: bench.floor_to_viewer(warm, extra_env=FASTEST_MODE,
                                                          side="fastest"),
            "composited": lambda warm: bench.korvel_to_viewer(warm, extra_env=KORVEL_COMPOSITED,
                                                              side="composited"),
        }
        # One unmeasured run of each side first: it starts the session's
        # services (accessibility bus, portals), fills the page cache and the
        # side's own cache folder (the GL driver's shaders among them).
        log("warming up")
        first = {side: run(False).painted for side, run in sides.items()}
        starts = {(side, warm): [] for side in sides for warm in (False, True)}
        loads = [load_average()]
        for warm in (False, True):
            for i in range(args.runs):
                log(f"{'warm' if warm else 'cold'} round {i + 1}/{args.runs}")
                for side, run in sides.items():
                    starts[(side, warm)].append(run(warm))
                loads.append(load_average())
        times = {key: [start.redeemed for start in runs] for key, runs in starts.items()}

        phases = {"cold": [], "warm": [], "floor warm": []}
        for i in range(OBSERVED_RUNS):
            log(f"observed runs {i + 1}/{OBSERVED_RUNS}")
            phases["cold"].append(bench.korvel_to_viewer(warm=False, observe=True).phases)
            phases["warm"].append(bench.korvel_to_viewer(warm=True, observe=True).phases)
            phases["floor warm"].append(bench.floor_to_viewer(warm=True, observe=True).phases)
            loads.append(load_average())

        log(f"idle {args.idle_seconds:.0f} s, then {args.kills} kills and {args.stops} freezes")
        korvel_idle, recovery = bench.korvel_idle_then_recovery(args.idle_seconds, args.kills,
                                                                args.stops)
        log(f"floor idle {args.idle_seconds:.0f} s")
        floor_idle = bench.floor_idle(args.idle_seconds, viewer_size=True)
        log(f"floor idle {args.idle_seconds:.0f} s, MiniBrowser's own window size")
        floor_own_size = bench.floor_idle(args.idle_seconds)
        loads.append(load_average())
    finally:
        end_processes_in(scratch)
        shutil.rmtree(scratch, ignore_errors=True)

    with open(args.report, "w") if args.report else sys.stdout as out:
        report(out, starts, times, phases, korvel_idle, floor_idle, floor_own_size, recovery,
               loads, bench.korvel_rendering, first)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def report(out, starts, times, phases, korvel_idle, floor_idle, floor_own_size, recovery, loads,
           rendering, first):
    painted = {key: [start.painted for start in runs] for key, runs in starts.items()}
    print(f"Korvel's window on this machine: {rendering}. Load average (1 min) during the run:"
          f" {min(loads):.1f}-{max(loads):.1f} (median {statistics.median(loads):.1f}), taken"
          f" {len(loads)} times.", file=out)
    print("\nTo the viewer painted: the reference viewer page's report, two animation frames"
          " after it shows \"Signed in\". Floors: MiniBrowser in the engine's default mode and in"
          " its fastest (WEBKIT_DISABLE_COMPOSITING_MODE=1); a cold floor starts the daemon, waits"
          " for its proof, then the browser.\n", file=out)
    painted_rows = []
    for warm in (False, True):
        kind = "warm" if warm else "cold"
        korvel = painted[("korvel", warm)]
        painted_rows.append(row(f"{kind} time to viewer painted", korvel, painted[("floor", warm)],
                                "s") + row("", korvel, painted[("fastest", warm)], "s")[3:])
    print_table(painted_rows, out, ["figure", "Korvel median", "spread (min-max)",
                                    "default floor", "ratio", "fastest floor", "ratio"])
    for warm in (False, True):
        kind = "warm" if warm else "cold"
        composited = painted[("composited", warm)]
        print(f"  Korvel made to composite ({' '.join(f'{k}={v}' for k, v in KORVEL_COMPOSITED.items())}),"
              f" {kind}: {statistics.median(composited):.2f} s"
              f" ({min(composited):.2f}-{max(composited):.2f}), ratio to the default floor"
              f" {statistics.median(composited) / statistics.median(painted[('floor', warm)]):.2f}",
              file=out)
    print("  First start of each side (cold, its cache folder still empty; one run each):"
          f" Korvel {first['korvel']:.2f} s, default floor {first['floor']:.2f} s, fastest floor"
          f" {first['fastest']:.2f} s, Korvel made to composite {first['composited']:.2f} s",
          file=out)
    print_page_steps(out, starts)
    print("", file=out)
    rows = [
        row("cold time to viewer redeemed", times[("korvel", False)], times[("floor", False)], "s"),
        row("warm time to viewer redeemed", times[("korvel", True)], times[("floor", True)], "s"),
        row("idle CPU, main process", [korvel_idle["cpu"]], [floor_idle["cpu"]], "% of a core",
            100, 3),
        row("idle CPU, web engine processes", [korvel_idle["engine_cpu"]],
            [floor_idle["engine_cpu"]], "% of a core", 100, 3),
        row("peak RSS, main process", [korvel_idle["rss"]], [floor_idle["rss"]], "MiB", 1, 1),
        row("peak RSS, web engine processes, summed", [korvel_idle["engine_rss"]],
            [floor_idle["engine_rss"]], "MiB", 1, 1),
    ]
    if recovery["SIGKILL"]:
        rows.append(row("recovery after SIGKILL", recovery["SIGKILL"], None, "s"))
    if recovery["SIGSTOP"]:
        rows.append(row("recovery after SIGSTOP", recovery["SIGSTOP"], None, "s"))
    print_table(rows, out)
    print("\nThe floor's idle figures are of MiniBrowser with its page as large as Korvel's"
          " window (1280 x 860). In its own window size (a 1024 x 730 page) it measured:"
          f" main process {floor_own_size['rss']:.1f} MiB, web engine processes"
          f" {floor_own_size['engine_rss']:.1f} MiB, idle CPU {floor_own_size['cpu'] * 100:.3f} %"
          f" and {floor_own_size['engine_cpu'] * 100:.3f} % of a core.", file=out)

    print_phases(out, phases)

    print("\nKorvel's idle CPU by thread (s on a CPU over the idle period):", file=out)
    for name, seconds in korvel_idle["threads"][:5]:
        print(f"  {name:<18} {seconds:8.4f}", file=out)

    print_goals(out, times, painted, korvel_idle, floor_idle)
    print("\nTried, and left out because it did not help:", file=out)
    for line in TRIED_WITHOUT_EFFECT:
        print(f"  - {line}", file=out)


PHASE_ORDER = ("process started", "first probe", "daemon proved", "window mapped",
               "web engine started", "login code issued", "viewer page requested", "code redeemed",
               "viewer signed in")


def print_phases(out, phases):
    """Median seconds after the start of each phase, one column per kind of start."""
    columns = [("Korvel cold", phases["cold"]), ("Korvel warm", phases["warm"]),
               ("floor warm", phases["floor warm"])]
    print(f"\nWhere the time to viewer goes (median of {OBSERVED_RUNS} observed runs, s after"
          " the start; the floor's start is its first probe, its process is MiniBrowser):",
          file=out)
    print(f"  {'':<22}" + "".join(f"{name:>13}" for name, _ in columns), file=out)
    for phase in PHASE_ORDER:
        cells = []
        for _, runs in columns:
            values = [run[phase] for run in runs if phase in run]
            cells.append(f"{statistics.median(values):13.3f}" if values else f"{'-':>13}")
        if any(cell.strip() != "-" for cell in cells):
            print(f"  {phase:<22}" + "".join(cells), file=out)


def print_page_steps(out, starts):
    """Median seconds after the start of each of the viewer page's steps, for
    every side, cold and warm, over all timed runs."""
    columns = [("Korvel", "korvel"), ("default", "floor"), ("fastest", "fastest"),
               ("composited", "composited")]
    print("\nWhere the time to viewer painted goes (the viewer page's own steps, median of"
          " every timed run, s after the start; the floors' start is the first probe;"
          " \"composited\" is Korvel made to composite):", file=out)
    header = [f"{kind} {name}" for kind in ("cold", "warm") for name, _ in columns]
    print(f"  {'':<24}" + "".join(f"{name:>16}" for name in header), file=out)
    for phase in ("viewer requested (page)", "viewer script started", "code redeemed (page)",
                  "\"Signed in\" shown", "viewer painted"):
        cells = []
        for warm in (False, True):
            for _, side in columns:
                values = [s.phases[phase] for s in starts[(side, warm)] if phase in s.phases]
                cells.append(f"{statistics.median(values):16.3f}" if values else f"{'-':>16}")
        print(f"  {phase:<24}" + "".join(cells), file=out)


# The goals: (what, Korvel's figure, the limit, how the figure is shown).
def goals(times, painted, korvel_idle, floor_idle):
    ratio = lambda korvel, floor: korvel / floor if floor else float("inf")  # noqa: E731
    median = statistics.median
    return [
        ("cold time to viewer painted, ratio to the default floor",
         ratio(median(painted[("korvel", False)]), median(painted[("floor", False)])), 1.00,
         "{:.3f}"),
        ("warm time to viewer painted, ratio to the default floor",
         ratio(median(painted[("korvel", True)]), median(painted[("floor", True)])), 1.00,
         "{:.3f}"),
        ("warm time to viewer painted, ratio to the fastest floor (the aim)",
         ratio(median(painted[("korvel", True)]), median(painted[("fastest", True)])), 1.00,
         "{:.3f}"),
        ("cold time to viewer redeemed, ratio to the floor",
         ratio(median(times[("korvel", False)]), median(times[("floor", False)])), 1.00, "{:.3f}"),
        ("warm time to viewer redeemed, ratio to the floor",
         ratio(median(times[("korvel", True)]), median(times[("floor", True)])), 1.05, "{:.3f}"),
        ("idle CPU of the main process, % of a core", korvel_idle["cpu"] * 100, 0.030, "{:.3f}"),
        ("idle CPU of the web engine processes, ratio to the floor",
         ratio(korvel_idle["engine_cpu"], floor_idle["engine_cpu"]), 0.50, "{:.3f}"),
        ("peak RSS of the main process, ratio to the floor",
         ratio(korvel_idle["rss"], floor_idle["rss"]), 1.05, "{:.3f}"),
        ("peak RSS of the web engine processes, ratio to the floor",
         ratio(korvel_idle["engine_rss"], floor_idle["engine_rss"]), 1.05, "{:.3f}"),
    ]


def print_goals(out, times, painted, korvel_idle, floor_idle):
    print("\nGoals:", file=out)
    for what, figure, limit, shown in goals(times, painted, korvel_idle, floor_idle):
        verdict = "met" if figure <= limit else "NOT met"
        print(f"  {what} <= {shown.format(limit)}: {verdict} ({shown.format(figure)})", file=out)
    print("  (recovery has no floor: the 15 s probe period bounds a SIGKILL; a freeze takes"
          " three silent probes of 5 s each, the kill and a relaunch)", file=out)


TRIED_WITHOUT_EFFECT = (
    "the document-viewer cache model as the remedy for the web engine's memory: the viewer"
    " replaces the boot page in the same web process (no process swap), and the back-forward"
    " and memory caches held about 3 MiB of it (kept, as the app has no use for them)",
    "a boot page without its spinner animation (for measuring only; the page must have it):"
    " the web process's peak stayed the same within the run-to-run spread (255-262 MiB both"
    " ways)",
    "the engine's CPU painting (its WEBKIT_SKIA_ENABLE_CPU_RENDERING switch): without a GPU"
    " it takes away the stall between the viewer's request and its script (the shaders that"
    " the boot page's first paint makes the software GL driver compile), but it is a"
    " debugging switch of the engine and would paint the viewer on the CPU on machines that"
    " have a GPU; left out. What Korvel does instead: where the machine lists only a"
    " software renderer, it sets the engine's hardware-acceleration policy to never"
    " (no compositing) and the engine's own switch for it while its web context is made,"
    " and keeps the engine's default wherever a GPU is listed",
)


if __name__ == "__main__":
    main()
