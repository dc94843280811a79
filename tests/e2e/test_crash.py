"""A crash of the real program leaves one line in daemon.log and still ends
the process by its signal, so core dumps and the desktop's crash reporting
see it. The faults are real ones inside korvel, made by a library preloaded
for the test (tests/fixtures/fault_trigger.cpp), with GTK and the web engine
loaded and their own handlers in place.
"""

import os
import re
import resource
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import BUILD_DIR, KorvelTestCase, wait_for  # noqa: E402

FAULT_TRIGGER = os.environ.get("KORVEL_FAULT_TRIGGER_LIBRARY") or os.path.join(
    BUILD_DIR, "tests", "e2e", "libkorvel_fault_trigger.so")
CRASH_LINE = re.compile(
    r"^\[korvel-app @\d+\] korvel crashed: signal (\d+) \((\w+)\) at 0x[0-9a-f]+ in (\S+)\+0x[0-9a-f]+$",
    re.MULTILINE)


class CrashTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        # The crashes are on purpose: no core files from them.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        self.trigger = os.path.join(self.root, "fault")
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

    def assert_crash_line(self, crash, number, module):
        """The line of crash number `crash` of the test, and no other since."""
        lines = CRASH_LINE.findall(self.daemon_log())
        self.assertEqual(len(lines), crash, self.daemon_log())
        self.assertEqual(lines[-1][:2], (str(number), signal.Signals(number).name))
        self.assertTrue(lines[-1][2].endswith(module), lines[-1][2])

    def test_faults_leave_a_line_and_end_the_process_by_their_signal(self):
        cases = [
            # word, signal, where the faulting instruction is
            ("segv", signal.SIGSEGV, "libkorvel_fault_trigger.so"),
            ("abort", signal.SIGABRT, ".so.6"),  # in the C library
        ]
        for crash, (word, number, module) in enumerate(cases, start=1):
            with self.subTest(word):
                korvel = self.start_and_sign_in(crash)
                self.fault(word)
                wait_for(lambda: korvel.poll() is not None, f"korvel to end on {word}")
                self.assertEqual(korvel.returncode, -number)
                self.assert_crash_line(crash, number, module)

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
        self.assert_crash_line(1, signal.SIGSEGV, "libkorvel_fault_trigger.so")


if __name__ == "__main__":
    unittest.main(verbosity=2)
