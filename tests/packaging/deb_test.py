"""The Debian package, made afresh with CPack from the Linux build: lintian
finds no error, its fields and files are those of an installed Korvel, and
its contents, extracted into a temporary root whose /usr/bin/node is the
system's Node.js, run end to end: start, the viewer signed in, quit.

Run under `xvfb-run -a dbus-run-session` with KORVEL_BUILD_DIR and KORVEL_CPACK.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from korvel_e2e import pid_alive  # noqa: E402
from tray_test import MENU_TEXTS, TrayTestCase, pump_until  # noqa: E402

BUILD_DIR = os.environ["KORVEL_BUILD_DIR"]
CPACK = os.environ.get("KORVEL_CPACK", "cpack")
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

    def test_lintian_finds_no_error(self):
        run = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0",
                              package()], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("E: ", run.stdout)

    def test_fields_and_files_are_those_of_an_installed_korvel(self):
        fields = dict(line.split(": ", 1) for line in dpkg_deb("--field").splitlines()
                      if ": " in line and not line.startswith(" "))
        self.assertEqual(fields["Package"], "korvel")
        self.assertEqual(fields["Version"], "0.1.0-1")
        self.assertFalse(fields["Description"].lower().startswith("korvel"))
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        # Node.js, and the libraries the program links, as dpkg-shlibdeps found them.
        for needed in ("nodejs", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6"):
            self.assertIn(needed, depends)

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


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        if _package:
            shutil.rmtree(os.path.dirname(_package), ignore_errors=True)
