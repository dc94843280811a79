"""Where the real program keeps its data, played by another local account
and by names that are not UTF-8: a data directory in a folder others may
write is not used (Korvel says why and takes the default), nothing reaches
the other account's daemon, a daemon.log that is a link is never written
through; and a name that the web engine, Node.js or a desktop entry cannot
take is refused for that part, never replaced by some other place (the
desktop entry's refusal is the unit tests': a copy in the test's folder
under /tmp is refused the entry before its name is looked at).

As root the other account's files belong to another uid (nobody's); without
root they are the user's own, which the folder open to everyone already
makes unsafe.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (KORVEL, KorvelTestCase, free_port, processes_of_test,  # noqa: E402
                        shorten_watchdog_period, wait_for)
from stand_ins import StandInDaemon  # noqa: E402

PROBE_PERIOD_MS = 300
# Probes the watchdog gets to make after the swap: enough to have followed
# the swapped directory, had it been in use.
PROBES_AFTER_SWAP = 10
OTHER_UID = 65534
REPLACEMENT = "\N{REPLACEMENT CHARACTER}"


def copy_of_korvel(directory, source=KORVEL):
    """The program (`source`) with its daemon directory beside it, as an
    install has it."""
    os.makedirs(directory, exist_ok=True)
    program = os.path.join(directory, b"korvel" if isinstance(directory, bytes) else "korvel")
    shutil.copy2(source, program)
    daemon_dir = os.path.join(os.path.dirname(os.path.realpath(KORVEL)), "daemon")
    os.symlink(daemon_dir, os.path.join(directory, b"daemon" if isinstance(directory, bytes)
                                        else "daemon"))
    return program


def give_to_other_account(top):
    """Hands `top` and what it holds to another uid, links included."""
    for folder, dirs, files in os.walk(top):
        for name in [*dirs, *files]:
            os.lchown(os.path.join(folder, name), OTHER_UID, OTHER_UID)
    os.lchown(top, OTHER_UID, OTHER_UID)


def runs_a_daemon(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"daemon.mjs" in f.read()
    except OSError:
        return False


def as_text(path):
    """A file name as Korvel writes it in a line: UTF-8, what is not valid
    UTF-8 replaced."""
    return os.fsencode(path).decode("utf-8", errors="replace")


class DataDirTest(KorvelTestCase):

    def run_copy(self, program, cwd=None, env=None):
        output_path = os.path.join(self.root, f"korvel-{len(self.processes)}.out")
        with open(output_path, "wb") as output:
            process = subprocess.Popen([program], env=env or self.env, cwd=cwd,
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=output)
        self.processes.append(process)
        return process, output_path

    def test_a_data_directory_another_account_could_swap_is_not_used(self):
        shared = os.path.join(self.home, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        program = copy_of_korvel(os.path.join(shared, "app"),
                                 shorten_watchdog_period(self.env, PROBE_PERIOD_MS))
        # What an earlier run beside this install left: the user's own.
        beside = os.path.join(shared, "Loomstead")
        os.makedirs(beside, mode=0o700)
        bashrc = os.path.join(self.home, ".bashrc")
        with open(bashrc, "w") as f:
            f.write("# the user's own\n")

        korvel, output = self.run_copy(program)
        self.wait_for_redeemed()

        # The other account moves the directory away and makes its own in
        # its place, with its port and token, its daemon on that port and a
        # daemon.log that leads to the user's .bashrc.
        os.rename(beside, beside + ".moved")
        os.makedirs(beside)
        their_port = free_port()
        with open(os.path.join(beside, "config.json"), "w") as f:
            json.dump({"port": their_port}, f)
        theirs = self._closed_after_test(StandInDaemon(beside, their_port, token="o" * 64))
        os.symlink(bashrc, os.path.join(beside, "daemon.log"))
        if os.getuid() == 0:
            give_to_other_account(beside)
        time.sleep(PROBES_AFTER_SWAP * PROBE_PERIOD_MS / 1000)

        self.assertIsNone(korvel.poll(), "korvel ended")
        self.assertEqual(theirs.requests, [], "the other account's daemon was asked")
        with open(bashrc) as f:
            self.assertEqual(f.read(), "# the user's own\n")
        why = (f"not using data directory {beside}: {shared} can be changed by other users; "
               f"using {self.data_dir} instead")
        with open(output, errors="replace") as f:
            self.assertIn(f"korvel: {why}\n", f.read())
        self.assertEqual(self.daemon_log().count(why), 1, self.daemon_log())
        # Korvel's own daemon runs in the default directory.
        self.assert_running(korvel)

    def test_engine_folders_whose_names_are_not_utf8_keep_nothing_on_disk(self):
        """The web engine would take such a name for an empty one: the
        folder it was started in."""
        started_in = os.path.join(self.root, "started-in")
        os.makedirs(started_in)
        cache = os.path.join(os.fsencode(self.root), b"cache\xff")
        env = {os.fsencode(k): os.fsencode(v) for k, v in self.env.items()}
        env[b"XDG_CACHE_HOME"] = cache
        korvel, output = self.run_copy(KORVEL, cwd=started_in, env=env)
        # The viewer works all the same, with nothing kept.
        self.wait_for_redeemed()
        self.assertEqual(os.listdir(started_in), [])
        # Other libraries keep their caches there, under the name as it is.
        self.assertFalse(os.path.exists(os.path.join(cache, b"korvel")))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local", "share", "korvel")))
        line = (f"the web engine keeps nothing on disk in this run: {as_text(cache)}/korvel "
                "cannot be handed to it as the name it has on disk")
        with open(output, errors="replace") as f:
            self.assertEqual(f.read().count(f"korvel: {line}\n"), 1)
        self.assertEqual(self.daemon_log().count(line), 1, self.daemon_log())
        self.assertIsNone(korvel.poll(), "korvel ended")

    def test_an_install_whose_path_is_not_utf8_starts_no_daemon(self):
        place = os.path.join(os.fsencode(self.home), b"caf\xe9")
        program = copy_of_korvel(os.path.join(place, b"app"))
        # Beside the install, as an earlier run made it.
        data_dir = os.path.join(place, b"Loomstead")
        os.makedirs(data_dir, mode=0o700)
        log_path = os.path.join(data_dir, b"daemon.log")

        def log():
            try:
                with open(log_path, errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        korvel, _ = self.run_copy(program)
        script = as_text(os.path.join(place, b"app", b"daemon", b"daemon.mjs"))
        refused = f"not starting the daemon: Node.js cannot open {script}, whose name is not UTF-8"
        wait_for(lambda: refused in log(), f"the launch to be refused; daemon.log:\n{log()}")
        # A few more attempts: still said once, and no daemon ever ran.
        time.sleep(2)
        self.assertEqual(log().count(refused), 1, log())
        self.assertNotIn("started daemon", log())
        self.assertEqual([pid for pid in processes_of_test(self.root) if runs_a_daemon(pid)], [])
        # Nothing was made under the name with U+FFFD in it.
        self.assertNotIn(f"caf{REPLACEMENT}", os.listdir(self.home))
        self.assertIsNone(korvel.poll(), "korvel ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
