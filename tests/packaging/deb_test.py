"""The Debian package, made afresh with CPack from the Linux build: lintian
finds nothing at warning level, its fields and files are those of an
installed Korvel, its desktop entry validates and its manual page renders;
its contents, extracted into a temporary root whose /usr/bin/node is the
system's Node.js, run end to end: start, the viewer signed in, quit. Run as
root, it also installs the package with apt-get, runs /usr/bin/korvel and
purges the package again.

Run under `xvfb-run -a dbus-run-session` with KORVEL_BUILD_DIR, KORVEL_CPACK
and KORVEL_VERSION.
"""

import fcntl
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from korvel_e2e import pid_alive, skip_needing_root  # noqa: E402
from tray_test import MENU_TEXTS, TrayTestCase, pump_until  # noqa: E402

BUILD_DIR = os.environ["KORVEL_BUILD_DIR"]
CPACK = os.environ.get("KORVEL_CPACK", "cpack")
VERSION = os.environ["KORVEL_VERSION"]
# Two runs of this test on one machine (two build trees) take turns at the
# system's package database.
INSTALL_LOCK = "/tmp/korvel-deb-install.lock"
QUIT = MENU_TEXTS[2]
SHUTDOWN_HONOURED = "korvel daemon stopping (shutdown requested)"

_package = None


def package():
    """The .deb, made once for the whole run."""
    global _package
    if _package is None:
        out = tempfile.mkdtemp(prefix="korvel-deb-")
        subprocess.run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                        "-G", "DEB", "-B", out], check=True, stdout=subprocess.DEVNULL)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        _package = os.path.join(out, debs[0])
    return _package


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args, package()], capture_output=True, text=True,
                          check=True).stdout


class DebianPackage(unittest.TestCase):

    def test_lintian_finds_nothing_at_warning_level(self):
        run = subprocess.run(["lintian", "--fail-on", "warning", "--tag-display-limit", "0",
                              package()], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for level in ("E: ", "W: "):
            self.assertNotIn(level, run.stdout)

    def test_desktop_entry_validates_and_the_manual_page_renders(self):
        root = tempfile.mkdtemp(prefix="korvel-deb-files-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", package(), root], check=True)

        entry = os.path.join(root, "usr", "share", "applications", "korvel.desktop")
        run = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        # Not even a hint.
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

        page = os.path.join(root, "usr", "share", "man", "man1", "korvel.1.gz")
        run = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                             env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="",
                                      MANPAGER="cat", PAGER="cat"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        text = " ".join(run.stdout.split())
        for said in ("--autostarted", "--action=", "Loomstead", "daemon.log", "config.json",
                     "viewer-token", "daemon.pid", "korvel.desktop", "Show viewer",
                     "Open viewer in browser", "Quit Korvel (ends all sessions)", VERSION):
            self.assertIn(said, text, said)

    def test_fields_and_files_are_those_of_an_installed_korvel(self):
        fields = dict(line.split(": ", 1) for line in dpkg_deb("--field").splitlines()
                      if ": " in line and not line.startswith(" "))
        self.assertEqual(fields["Package"], "korvel")
        self.assertEqual(fields["Version"], f"{VERSION}-1")
        self.assertFalse(fields["Description"].lower().startswith("korvel"))
        depends = {d.strip().split(" ")[0]: d.strip() for d in fields["Depends"].split(",")}
        # Node.js, and the libraries the program links, as dpkg-shlibdeps found them.
        for needed in ("nodejs", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6"):
            self.assertIn(needed, depends)
        # The oldest Node.js the daemon's script runs on, and one this system meets.
        self.assertEqual(depends["nodejs"], "nodejs (>= 14.14)")
        self.assertEqual(subprocess.run(["dpkg", "--compare-versions",
                                         subprocess.run(["node", "--version"], capture_output=True,
                                                        text=True).stdout.strip().lstrip("v"),
                                         "ge", "14.14"]).returncode, 0)

        listing = {}
        for line in dpkg_deb("--contents").splitlines():
            mode, _, _, _, _, name = line.split(None, 5)
            target = None
            if " -> " in name:
                name, target = name.split(" -> ")
            listing[name.lstrip(".")] = (mode[0], target)
        expected = {
            "/usr/lib/korvel/korvel": ("-", None),
            "/usr/lib/korvel/daemon/daemon.mjs": ("-", None),
            "/usr/lib/korvel/daemon/node": ("l", "../../../bin/node"),
            "/usr/bin/korvel": ("l", "../lib/korvel/korvel"),
            "/usr/share/applications/korvel.desktop": ("-", None),
            "/usr/share/metainfo/app.korvel.desktop.metainfo.xml": ("-", None),
            "/usr/share/icons/hicolor/128x128/apps/korvel.png": ("-", None),
            "/usr/share/doc/korvel/copyright": ("-", None),
            "/usr/share/doc/korvel/changelog.Debian.gz": ("-", None),
            "/usr/share/man/man1/korvel.1.gz": ("-", None),
        }
        for name, entry in expected.items():
            self.assertEqual(listing.get(name), entry, name)
        # Nothing of the build machine's own: no Node.js binary, no other prefix.
        self.assertEqual([n for n in listing if not n.startswith("/usr/")], [])


class ExtractedPackage(TrayTestCase):
    """The package's files in a temporary root, run as the system would run
    the installed program."""

    def setUp(self):
        super().setUp()
        self.system = os.path.join(self.root, "system")
        subprocess.run(["dpkg-deb", "-x", package(), self.system], check=True)
        # What the nodejs dependency gives the installed system.
        os.makedirs(os.path.join(self.system, "usr", "bin"), exist_ok=True)
        os.symlink(os.path.realpath(shutil.which("node")),
                   os.path.join(self.system, "usr", "bin", "node"))

    def test_starts_signs_the_viewer_in_and_quits(self):
        self.watcher.start()
        korvel = self.start_korvel_at(os.path.join(self.system, "usr", "bin", "korvel"))
        item = self.wait_for_item(korvel)
        pump_until(lambda: self.redeemed_count() >= 1,
                   f"the viewer to sign in; daemon.log:\n{self.daemon_log()}")
        pid = self.daemon_pid()
        self.assertTrue(pid)
        # The daemon runs from the package's daemon directory.
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        self.assertIn(os.path.join(self.system, "usr", "lib", "korvel", "daemon",
                                   "daemon.mjs").encode(), argv)

        self.choose(item, QUIT)
        self.assertEqual(self.wait_for_exit(korvel), 0)
        self.assertIn(SHUTDOWN_HONOURED, self.daemon_log())
        self.assertFalse(pid_alive(pid))


def dpkg_status():
    """The package's status in the system's database; empty when it has none."""
    run = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "korvel"], capture_output=True,
                         text=True)
    if run.returncode != 0 or run.stdout.endswith(" not-installed"):
        return ""
    return run.stdout


class InstalledPackage(TrayTestCase):
    """The package installed as a user installs it, run from /usr/bin/korvel,
    and purged. Needs root; leaves the system as it found it."""

    def setUp(self):
        if os.geteuid() != 0:
            skip_needing_root(self, "installing the package system-wide needs root")
        lock = open(INSTALL_LOCK, "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        if dpkg_status():
            self.skipTest(f"a korvel package is on this system already ({dpkg_status()}); "
                          "it is not this test's to replace")
        # Purged after the test's own clean-up has ended every Korvel it started.
        self.addCleanup(self.purge)
        super().setUp()

    def dpkg(self, *args):
        return subprocess.run(["dpkg", *args], capture_output=True, text=True)

    def purge(self):
        if dpkg_status():
            self.dpkg("--purge", "korvel")

    def test_installs_runs_from_usr_bin_and_purges_to_nothing(self):
        run = subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                              "-o", "DPkg::Lock::Timeout=300", package()],
                             capture_output=True, text=True,
                             env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(dpkg_status(), "install ok installed")
        files = self.dpkg("-L", "korvel").stdout.splitlines()
        self.assertIn("/usr/bin/korvel", files)

        self.watcher.start()
        korvel = self.start_korvel_at("/usr/bin/korvel")
        item = self.wait_for_item(korvel)
        pump_until(lambda: self.redeemed_count() >= 1,
                   f"the viewer to sign in; daemon.log:\n{self.daemon_log()}")
        pid = self.daemon_pid()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertIn(b"/usr/lib/korvel/daemon/daemon.mjs", f.read().split(b"\0"))
        # The login entry it writes validates, and names the program to try.
        entry = os.path.join(self.config_home, "autostart", "korvel.desktop")
        run = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
        with open(entry) as f:
            self.assertIn("\nTryExec=/usr/lib/korvel/korvel\n", f.read())
        self.choose(item, QUIT)
        self.assertEqual(self.wait_for_exit(korvel), 0)
        self.assertFalse(pid_alive(pid))

        run = self.dpkg("--purge", "korvel")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(dpkg_status(), "")
        left = [name for name in files
                if os.path.lexists(name) and not os.path.isdir(name)]
        left += [name for name in ("/usr/lib/korvel", "/usr/share/doc/korvel")
                 if os.path.lexists(name)]
        left += glob.glob("/var/lib/dpkg/info/korvel.*")
        self.assertEqual(left, [])


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        if _package:
            shutil.rmtree(os.path.dirname(_package), ignore_errors=True)
