"""The login autostart entry of the real program: written for a program that
no other user can replace, from any path; refused, with one log line, for a
program that lives where others may write.

A safe place for a copy of the program is a private directory under a
root-owned one, which only root can make; without root those cases skip,
but fail under CI, which runs as root.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvel_e2e import (KORVEL, KorvelTestCase, skip_needing_root,  # noqa: E402
                        visible_korvel_windows, wait_for)

REGISTERED = "registered Korvel to start at login"
REFUSED = "not registering Korvel to start at login: "
SAFE_BASES = ("/var/lib", "/opt", "/srv", "/usr/local")


def closed_to_others(path):
    """True when root owns `path` and every directory above it, and no one
    else may write to any of them."""
    while True:
        info = os.lstat(path)
        if info.st_uid != 0 or stat.S_ISLNK(info.st_mode) or info.st_mode & 0o022:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


class AutostartTest(KorvelTestCase):

    def setUp(self):
        super().setUp()
        self.desktop_file = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart",
                                         "korvel.desktop")

    def safe_place(self):
        if os.getuid() != 0:
            skip_needing_root(self, "a place no other user can change needs root to make")
        for base in SAFE_BASES:
            if os.path.isdir(base) and closed_to_others(base):
                place = tempfile.mkdtemp(prefix="korvel-e2e-", dir=base)
                self.addCleanup(shutil.rmtree, place, True)
                return place
        skip_needing_root(self, "no root-owned directory closed to others")

    def copy_of_korvel(self, directory):
        """The program with its daemon directory beside it, as an install has it."""
        os.makedirs(directory, exist_ok=True)
        program = os.path.join(directory, "korvel")
        shutil.copy2(KORVEL, program)
        os.symlink(os.path.join(os.path.dirname(os.path.realpath(KORVEL)), "daemon"),
                   os.path.join(directory, "daemon"))
        return program

    def start_and_set_up(self, program):
        """Starts `program` and waits until its set-up has shown the window,
        which comes after the autostart registration."""
        output_path = os.path.join(self.root, f"korvel-{len(self.processes)}.out")
        with open(output_path, "wb") as output:
            process = subprocess.Popen([program], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=output)
        self.processes.append(process)
        try:
            self.wait_for_visible_window()
        except AssertionError as error:
            with open(output_path, errors="replace") as output:
                raise AssertionError(f"{error}; exit status {process.poll()}; output:\n"
                                     f"{output.read()}daemon.log:\n{self.daemon_log()}")
        return process

    def stop(self, process):
        process.terminate()
        process.wait(timeout=30)
        wait_for(lambda: not visible_korvel_windows(), "the window to go")

    def launcher_argv(self):
        entry = GLib.KeyFile()
        entry.load_from_file(self.desktop_file, GLib.KeyFileFlags.NONE)
        exec_value = entry.get_string("Desktop Entry", "Exec")
        # No field codes but %% are expected; expand them as a launcher does.
        return GLib.shell_parse_argv(exec_value.replace("%%", "%"))[1]

    def test_entry_starts_this_program_from_any_safe_path_once(self):
        place = self.safe_place()
        odd_dir = os.path.join(place, "my \"odd\" $HOME `dir` 100% back\\slash ü")
        program = self.copy_of_korvel(odd_dir)

        first = self.start_and_set_up(program)
        self.assertEqual(self.launcher_argv(), [os.path.realpath(program), "--autostarted"])
        self.assertEqual(self.daemon_log().count(REGISTERED), 1)
        self.stop(first)

        second = self.start_and_set_up(program)
        self.assertEqual(self.daemon_log().count(REGISTERED), 1)
        self.stop(second)

        # Started from another place: the entry follows.
        moved = self.copy_of_korvel(os.path.join(place, "moved"))
        self.start_and_set_up(moved)
        self.assertEqual(self.launcher_argv(), [os.path.realpath(moved), "--autostarted"])
        self.assertEqual(self.daemon_log().count(REGISTERED), 2)
        self.assertNotIn(REFUSED, self.daemon_log())

    def test_program_where_others_may_write_is_not_registered(self):
        # An unpacked archive in a shared temporary directory: after a clean-up,
        # anyone could put a program of their own at this path.
        shared = os.path.join(self.root, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        program = self.copy_of_korvel(os.path.join(shared, "korvel-1.0"))
        os.makedirs(os.path.dirname(self.desktop_file))
        earlier = "[Desktop Entry]\nExec=\"/opt/korvel/korvel\" --autostarted\nHidden=true\n"
        with open(self.desktop_file, "w") as f:
            f.write(earlier)

        self.start_and_set_up(program)
        with open(self.desktop_file) as f:
            self.assertEqual(f.read(), earlier)
        log = self.daemon_log()
        self.assertEqual(log.count(REFUSED), 1, log)
        self.assertIn("can be changed by other users", log)
        self.assertNotIn(REGISTERED, log)

    def test_unwritable_autostart_directory_leaves_the_start_alone(self):
        program = self.copy_of_korvel(os.path.join(self.safe_place(), "lib"))
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.dirname(self.desktop_file), "w") as f:
            f.write("in the way")
        korvel = self.start_and_set_up(program)
        self.assertNotIn("autostart", self.daemon_log())
        self.assertNotIn(REFUSED, self.daemon_log())
        self.assertIsNone(korvel.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
