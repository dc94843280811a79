"""The portable Windows zip: made afresh with CPack from the Windows build,
it holds Korvel, Node.js for Windows beside the daemon, and the licences,
in one folder; unpacked, that folder runs Korvel on the real daemon under
Wine (the real-daemon test, pointed at it).

    zip_test.py CPACK BUILD_DIR WINE_SESSION WINE64 REAL_DAEMON_TEST URL_RECORDER
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

CPACK, BUILD_DIR, WINE_SESSION, WINE64, REAL_DAEMON_TEST, URL_RECORDER = sys.argv[1:7]


class PortableZip(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="korvel-zip-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def make_zip(self):
        out = os.path.join(self.root, "out")
        subprocess.run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                        "-G", "ZIP", "-B", out], check=True, stdout=subprocess.DEVNULL)
        zips = [name for name in os.listdir(out) if name.endswith(".zip")]
        self.assertEqual(len(zips), 1, zips)
        return os.path.join(out, zips[0])

    def test_holds_korvel_with_node_and_runs_where_unpacked(self):
        path = self.make_zip()
        folder = os.path.basename(path)[:-len(".zip")]
        # The WebView2 loader always ships beside korvel.exe, with the SDK's
        # licence.
        expected = {"korvel.exe", "WebView2Loader.dll", "LICENSE.txt", "LICENSE-WebView2.txt",
                    "daemon/node.exe", "daemon/daemon.mjs", "daemon/LICENSE-node.txt"}
        with zipfile.ZipFile(path) as archive:
            files = {name for name in archive.namelist() if not name.endswith("/")}
            self.assertEqual(files, {f"{folder}/{name}" for name in expected})
            with open(os.path.join(BUILD_DIR, "daemon", "node.exe"), "rb") as built:
                self.assertEqual(archive.read(f"{folder}/daemon/node.exe"), built.read())
            self.assertIn(b"Node.js is licensed", archive.read(f"{folder}/daemon/LICENSE-node.txt"))
            self.assertIn(b"Copyright (C) Microsoft Corporation",
                          archive.read(f"{folder}/LICENSE-WebView2.txt"))
            archive.extractall(os.path.join(self.root, "unpacked"))

        env = dict(os.environ, KORVEL_BUILD_DIR=os.path.join(self.root, "unpacked", folder))
        run = subprocess.run([WINE_SESSION, WINE64, REAL_DAEMON_TEST, URL_RECORDER], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace")
        self.assertEqual(run.returncode, 0, run.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
