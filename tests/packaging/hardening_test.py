"""The hardening the programs are built with, read back from what was built.

  hardening_test.py linux KORVEL CPACK_CONFIG CPACK
      Debian's hardening-check passes the program; each of its own compile
      units names the stack-clash and control-flow protection; neither build
      folder appears in it; and lintian finds no hardening tag on a .deb made
      from it.
  hardening_test.py windows KORVEL_EXE NM
      The PE optional header asks for ASLR with high entropy and DEP, the
      image carries no time stamp, and the stack protector's runtime is
      linked in.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

MODE = sys.argv[1] if len(sys.argv) > 1 else ""
ARGS = sys.argv[2:]

# IMAGE_DLLCHARACTERISTICS_*
HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, errors="replace")


def units_from_debug_information(program):
    """Each compile unit's name (as the build maps it, ./src/...) and the
    producer line naming its flags; None when the program has no debug
    information."""
    dump = run("readelf", "--debug-dump=info", program)
    if dump.returncode != 0:
        raise AssertionError(dump.stderr)
    units = {}
    producer = None
    for line in dump.stdout.splitlines():
        if "DW_AT_producer" in line:
            producer = line
        elif "DW_AT_name" in line and producer is not None:
            units[line.rsplit(": ", 1)[-1]] = producer
            producer = None
    return units or None


def units_from_compile_commands(build_dir):
    """The same from the compile commands Ninja runs for the program, named
    the way the debug information names them; None without a Ninja tree."""
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        return None
    commands = run("ninja", "-C", build_dir, "-t", "commands", "korvel")
    if commands.returncode != 0:
        raise AssertionError(commands.stdout + commands.stderr)
    source_dir = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    units = {}
    for line in commands.stdout.splitlines():
        words = line.split()
        if "-c" not in words:
            continue
        source = os.path.abspath(os.path.join(build_dir, words[words.index("-c") + 1]))
        if source.startswith(source_dir + os.sep):
            # The compiler records a bare -fcf-protection as what it means.
            flags = " ".join("-fcf-protection=full" if word == "-fcf-protection" else word
                             for word in words)
            units["./" + os.path.relpath(source, source_dir)] = flags
    return units or None


@unittest.skipUnless(MODE == "linux", "the Linux program")
class LinuxProgram(unittest.TestCase):

    def test_hardening_check_passes(self):
        # Control-flow protection is looked for in the program's property
        # note, which the linker writes only when every object has it, and
        # Debian 12's own start files (crt1.o, crti.o) do not: no program on
        # it gets the note. The compile units' flags are checked below.
        check = run("hardening-check", "--nocfprotection", ARGS[0])
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        for line in ("Position Independent Executable: yes", "Stack protected: yes",
                     "Fortify Source functions: yes", "Read-only relocations: yes",
                     "Immediate binding: yes"):
            self.assertIn(line, check.stdout)

    def test_every_compile_unit_has_stack_clash_and_control_flow_protection(self):
        # The flags each unit was compiled with: from the debug information
        # where the build has it, otherwise (a Release build) from the build
        # tree's own compile commands, which every build type has.
        units = units_from_debug_information(ARGS[0])
        if units is None:
            units = units_from_compile_commands(os.path.dirname(os.path.abspath(ARGS[1])))
        if units is None:
            self.skipTest("the program has no debug information and its build tree no "
                          "Ninja compile commands: nothing tells its units' flags")
        ours = {name: flags for name, flags in units.items() if name.startswith("./src/")}
        self.assertGreater(len(ours), 20, sorted(units))
        for name, flags in ours.items():
            for flag in ("-fstack-protector-strong", "-fstack-clash-protection",
                         "-fcf-protection=full"):
                self.assertIn(flag, flags, name)
            # Fortification works with the optimiser only: -O2 (RelWithDebInfo)
            # or -O3 (Release).
            self.assertRegex(flags, r"(^|\s)-O[23](\s|$)", name)

    def test_no_build_folder_in_the_program(self):
        with open(ARGS[0], "rb") as program:
            content = program.read()
        for folder in (os.path.dirname(os.path.abspath(ARGS[0])),
                       os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))):
            self.assertNotIn(folder.encode(), content)

    def test_lintian_finds_no_hardening_tag(self):
        out = tempfile.mkdtemp(prefix="korvel-hardening-deb-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        subprocess.run([ARGS[2], "--config", ARGS[1], "-G", "DEB", "-B", out], check=True,
                       stdout=subprocess.DEVNULL)
        debs = [os.path.join(out, name) for name in os.listdir(out) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        lintian = run("lintian", "--display-info", "--tag-display-limit", "0", debs[0])
        self.assertEqual(re.findall(r"^\w: korvel: hardening-.*$", lintian.stdout, re.M), [],
                         lintian.stdout)


@unittest.skipUnless(MODE == "windows", "the Windows program")
class WindowsProgram(unittest.TestCase):

    def optional_header(self):
        with open(ARGS[0], "rb") as image:
            content = image.read()
        pe = struct.unpack_from("<I", content, 0x3C)[0]
        self.assertEqual(content[pe:pe + 4], b"PE\0\0")
        file_header = pe + 4
        time_stamp = struct.unpack_from("<I", content, file_header + 4)[0]
        optional = file_header + 20
        self.assertEqual(struct.unpack_from("<H", content, optional)[0], 0x20B, "not PE32+")
        characteristics = struct.unpack_from("<H", content, optional + 70)[0]
        return time_stamp, characteristics

    def test_aslr_with_high_entropy_and_dep(self):
        _, characteristics = self.optional_header()
        for name, bit in (("HIGH_ENTROPY_VA", HIGH_ENTROPY_VA), ("DYNAMIC_BASE", DYNAMIC_BASE),
                          ("NX_COMPAT", NX_COMPAT)):
            self.assertTrue(characteristics & bit, f"{name} missing: {characteristics:#06x}")

    def test_no_time_stamp(self):
        time_stamp, _ = self.optional_header()
        self.assertEqual(time_stamp, 0)

    def test_stack_protector_runtime_linked(self):
        symbols = run(ARGS[1], ARGS[0])
        self.assertEqual(symbols.returncode, 0, symbols.stderr)
        names = {line.split()[-1] for line in symbols.stdout.splitlines() if line.strip()}
        self.assertIn("__stack_chk_fail", names)
        self.assertIn("__stack_chk_guard", names)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
