#!/bin/sh
# Runs one Windows test program under Wine, its output passed on through a
# file once the program has ended.
#   wine_test.sh WINE64 PROGRAM.exe [ARGUMENTS...]
# Wine gives its own standard error to every Windows process the program
# starts, and one of them can outlive the program: a console host whose
# program was ended while it was still starting stays until the server
# ends. Holding CTest's pipe, it would keep CTest waiting for the test's end
# until the test's time ran out; holding this file, it holds nothing up.
set -u
out=$(mktemp) || exit 1
# Opened twice and removed at once, so that no file is left behind however
# the run ends: written through 3, read back from the start through 4.
exec 3>"$out" 4<"$out"
rm -f "$out"
status=0
"$@" >&3 2>&3 3>&- 4<&- || status=$?
exec 3>&-
cat <&4
exit "$status"
