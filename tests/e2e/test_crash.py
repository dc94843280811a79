"""A crash of the real program leaves one line in daemon.log and still ends
the process by its signal, so core dumps and the desktop's crash reporting
see it. The faults are real ones inside korvel, made by a library preloaded
for the test (tests/fixtures/fault_trigger.cpp), with GTK and the web engine
loaded and their own handlers in place.
"""

import contextlib
import mmap
import os
import re
import resource
import secrets
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (BUILD_DIR, KORVEL, KorvelTestCase, shorten_watchdog_period,  # noqa: E402
                        skip_security_test, wait_for)
from stand_ins import StandInDaemon  # noqa: E402

FAULT_TRIGGER = os.environ.get("KORVEL_FAULT_TRIGGER_LIBRARY") or os.path.join(
    BUILD_DIR, "tests", "e2e", "libkorvel_fault_trigger.so")
CRASH_LINE = re.compile(
    r"^\[korvel-app @\d+\] korvel crashed: signal (\d+) \((\w+)\) at 0x[0-9a-f]+ in (\S+)\+0x[0-9a-f]+$",
    re.MULTILINE)
# A crash ends the process well within this, whatever stands in daemon.log's place.
CRASH_LIMIT = 5
# The watchdog's period where a test needs its probes to come quickly.
PROBE_PERIOD_MS = 300


class CrashTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        # The crashes are on purpose: no core files from them, but for the
        # test that reads one.
        self.core_limit = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, self.core_limit[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, self.core_limit)
        self.trigger = os.path.join(self.root, "fault")
        self.lines_before = 0
        self.env.update(LD_PRELOAD=FAULT_TRIGGER, KORVEL_FAULT_TRIGGER=self.trigger)

    def fault(self, word):
        with open(self.trigger + ".tmp", "w") as f:
            f.write(word)
        os.rename(self.trigger + ".tmp", self.trigger)

    def survived(self):
        try:
            with open(self.trigger + ".out") as f:
                return f.read().split("\n")
        except FileNotFoundError:
            return []

    def start_and_sign_in(self, start=1):
        korvel = self.start_korvel()
        self.wait_for_visible_window()
        self.wait_for_redeemed(start)
        return korvel

    @contextlib.contextmanager
    def case(self, name):
        """One case of a table: a korvel it leaves running (it failed) is
        ended, so the next case starts its own rather than a second instance."""
        with self.subTest(name):
            running = len(self.processes)
            self.lines_before = len(CRASH_LINE.findall(self.daemon_log()))
            try:
                yield
            finally:
                for process in self.processes[running:]:
                    if process.poll() is None:
                        process.kill()
                        process.wait()

    def assert_crash_line(self, number, module):
        """One line more than before the case, the crash's."""
        lines = CRASH_LINE.findall(self.daemon_log())
        self.assertEqual(len(lines), self.lines_before + 1, self.daemon_log())
        self.assertEqual(lines[-1][:2], (str(number), signal.Signals(number).name))
        self.assertTrue(lines[-1][2].endswith(module), lines[-1][2])

    def korvel_action(self, action):
        """`korvel --action=…` reaching the running instance, without the
        fault trigger (which would race the running one for the word)."""
        env = dict(self.env)
        env.pop("LD_PRELOAD")
        subprocess.run([KORVEL, f"--action={action}"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def test_faults_leave_a_line_and_end_the_process_by_their_signal(self):
        cases = [
            # word, signal, where the faulting instruction is
            ("segv", signal.SIGSEGV, "libkorvel_fault_trigger.so"),
            # A second thread faults while the first one's line is written.
            ("segv-twice", signal.SIGSEGV, "libkorvel_fault_trigger.so"),
            ("abort", signal.SIGABRT, ".so.6"),  # in the C library
            # Neither comes back by itself: only the handler's re-send ends
            # the process; without it Korvel would go on.
            ("trap", signal.SIGTRAP, "libkorvel_fault_trigger.so"),
            ("raise", signal.SIGFPE, ".so.6"),
            ("ill", signal.SIGILL, "libkorvel_fault_trigger.so"),
            ("bus", signal.SIGBUS, "libkorvel_fault_trigger.so"),
            # A refused system call resumes after it, as a trap does.
            ("sys", signal.SIGSYS, ".so.6"),
            # No stack left on the main thread: the handler runs on its own.
            ("overflow", signal.SIGSEGV, "libkorvel_fault_trigger.so"),
            # The same on a thread Korvel started: the browser action's
            # probe draws its nonce there.
            ("overflow-korvel", signal.SIGSEGV, "libkorvel_fault_trigger.so"),
        ]
        for crash, (word, number, module) in enumerate(cases, start=1):
            with self.case(word):
                korvel = self.start_and_sign_in(crash)
                self.fault(word)
                if word == "overflow-korvel":
                    wait_for(lambda: "overflow-korvel armed" in self.survived(), "armed")
                    self.korvel_action("browser")
                wait_for(lambda: korvel.poll() is not None, f"korvel to end on {word}",
                         limit=CRASH_LIMIT)
                self.assertEqual(korvel.returncode, -number)
                self.assert_crash_line(number, module)
                if word == "segv-twice":
                    self.assertIn("segv-twice second fault", self.survived())

    @staticmethod
    def put_back_log(log, kept):
        """A regular daemon.log again, with the lines it had."""
        if os.path.isdir(log) and not os.path.islink(log):
            os.rmdir(log)
        elif os.path.lexists(log):
            os.remove(log)
        os.rename(kept, log)

    def test_a_crash_writes_only_to_a_regular_daemon_log_and_never_waits(self):
        # What may stand in the log's place by the time of a crash. Opening a
        # FIFO that no one reads would wait for ever; a link is not followed.
        def regular(path):
            pass

        def fifo(path):
            os.mkfifo(path)

        def directory(path):
            os.mkdir(path)

        elsewhere = os.path.join(self.root, "elsewhere.log")

        def dangling_link(path):
            os.symlink(elsewhere, path)

        log = os.path.join(self.data_dir, "daemon.log")
        kept = os.path.join(self.data_dir, "daemon.log.kept")
        for crash, put in enumerate([regular, fifo, directory, dangling_link], start=1):
            with self.case(put.__name__):
                korvel = self.start_and_sign_in(crash)
                if put is regular:
                    self.crash_within_the_limit(korvel)
                    self.assert_crash_line(signal.SIGSEGV, "libkorvel_fault_trigger.so")
                    continue
                # The daemon goes on writing to the file it was given.
                os.rename(log, kept)
                put(log)
                try:
                    self.crash_within_the_limit(korvel)
                    with open(kept, errors="replace") as f:
                        self.assertEqual(len(CRASH_LINE.findall(f.read())), self.lines_before)
                    self.assertFalse(os.path.lexists(elsewhere))
                    if put is directory:
                        self.assertEqual(os.listdir(log), [])
                finally:
                    self.put_back_log(log, kept)

    def crash_within_the_limit(self, korvel):
        self.fault("segv")
        start = time.monotonic()
        wait_for(lambda: korvel.poll() is not None, "korvel to end", limit=CRASH_LIMIT)
        self.assertLess(time.monotonic() - start, CRASH_LIMIT)
        self.assertEqual(korvel.returncode, -signal.SIGSEGV)

    def core_pattern(self):
        """The name a core of the program gets in its working directory, or
        the test is skipped (failed under CI) where cores go elsewhere."""
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        # A pattern is the machine's, not a test's to change: a core piped to
        # a collector (systemd-coredump, apport) or written to a place of
        # its own is out of the test's reach.
        if pattern.startswith("|") or "/" in pattern or "%" in pattern:
            skip_security_test(self, f"cores go elsewhere on this machine ({pattern})")
        if self.core_limit[1] == 0:
            skip_security_test(self, "no cores allowed")
        resource.setrlimit(resource.RLIMIT_CORE, (self.core_limit[1], self.core_limit[1]))
        return pattern

    def start_in_work_directory(self, program=KORVEL):
        """Korvel started in a directory of the test's, where its core goes."""
        work = os.path.join(self.root, "work")
        os.mkdir(work)
        here = os.getcwd()
        os.chdir(work)
        try:
            return self.start_korvel(program=program), work
        finally:
            os.chdir(here)

    def core_after_crash(self, korvel, work, pattern):
        """Crashes `korvel` at once and maps the core it leaves."""
        self.fault("segv")
        wait_for(lambda: korvel.poll() is not None, "korvel to end", limit=CRASH_LIMIT)
        self.assertEqual(korvel.returncode, -signal.SIGSEGV)
        core = os.path.join(work, pattern)
        wait_for(lambda: os.path.exists(core), "the core")
        # Mapped, not read: the core of a web engine's process is large.
        f = open(core, "rb")
        self.addCleanup(f.close)
        memory = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self.addCleanup(memory.close)
        self.assertGreater(len(memory), 1 << 20)
        return memory

    def test_a_core_holds_neither_the_viewer_token_nor_a_login_code(self):
        pattern = self.core_pattern()
        korvel, work = self.start_in_work_directory()
        self.wait_for_visible_window()
        self.wait_for_redeemed()
        # A probe, and a login code for the browser, right before the crash.
        self.install_browser_recorder()
        page = os.path.join(self.data_dir, "open-viewer.html")
        self.korvel_action("browser")
        wait_for(lambda: os.path.exists(page), "the page with the login code")
        with open(page) as f:
            code = re.search(r"#code=([0-9a-f]+)", f.read()).group(1)
        with open(os.path.join(self.data_dir, "viewer-token")) as f:
            token = f.read().strip()
        memory = self.core_after_crash(korvel, work, pattern)
        # The half a freed copy keeps (below).
        self.assertEqual(memory.find(token[32:].encode()), -1, "the viewer token is in the core")
        at = memory.find(code.encode())
        self.assertEqual(at, -1, f"the login code is in the core: {memory[max(at - 200, 0):at + 100]!r}")

    def test_a_core_right_after_a_watchdog_probe_holds_no_viewer_token(self):
        # The watchdog's own probes, one every few hundred milliseconds, and a
        # crash as soon as two more have been answered: whatever a probe
        # left of the token is still in memory then.
        pattern = self.core_pattern()
        token = secrets.token_hex(32)
        daemon = self._closed_after_test(StandInDaemon(self.data_dir, self.port, token=token))
        program = shorten_watchdog_period(self.env, PROBE_PERIOD_MS)
        korvel, work = self.start_in_work_directory(program)
        wait_for(lambda: daemon.count("/api/login-code") >= 1, "the viewer's sign-in")
        probes = daemon.count("/healthz")
        wait_for(lambda: daemon.count("/healthz") >= probes + 2, "two watchdog probes")
        memory = self.core_after_crash(korvel, work, pattern)
        # Freed and not wiped, a copy keeps all but its first bytes, where
        # the allocator keeps its own list: the token's second half is what
        # is looked for.
        self.assertEqual(memory.find(token[32:].encode()), -1, "the viewer token is in the core")

    def test_the_web_engines_handlers_keep_their_own_faults(self):
        # A handler installed after Korvel's, as the engine installs its own,
        # mends its fault: no crash, no line. The next fault is not its own
        # and reaches Korvel's handler through it.
        korvel = self.start_and_sign_in()
        self.fault("engine-fault")
        wait_for(lambda: "engine-fault survived" in self.survived(), "the engine's fault mended")
        self.assert_running(korvel)
        self.assertNotIn("crashed", self.daemon_log())
        self.fault("segv")
        wait_for(lambda: korvel.poll() is not None, "korvel to end")
        self.assertEqual(korvel.returncode, -signal.SIGSEGV)
        self.assert_crash_line(signal.SIGSEGV, "libkorvel_fault_trigger.so")


if __name__ == "__main__":
    unittest.main(verbosity=2)
