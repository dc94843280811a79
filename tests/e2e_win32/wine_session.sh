#!/bin/sh
# Runs one Windows test program in a Wine prefix of its own that reports
# Windows 10 (Node.js refuses older versions), on a private X server, with
# the stand-in browser as the handler of http: addresses. Variables the
# caller sets in the environment (KORVEL_*) reach the test program.
#   wine_session.sh WINE64 TESTS.exe URL_RECORDER.exe [ARGUMENTS...]
set -eu
wine64=$1
tests=$2
recorder=$3
shift 3

root=$(mktemp -d)
export WINEPREFIX="$root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"

# Wine shows the whole Linux file system as drive Z:.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
RECORDER=$(windows_path "$recorder")
export RECORDER WINE64="$wine64" TESTS="$tests"

# -n: a display range of its own, clear of the other end-to-end tests.
xvfb-run -a -n 170 -s "-screen 0 1600x1200x24" sh -c '
  set -e
  # On a busy machine the X server may not accept clients yet; a program
  # started before it does fails as if by its own fault. Bounded, and says so.
  tries=0
  until xdpyinfo >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
      echo "the X display $DISPLAY did not answer within 60 s" >&2
      exit 1
    fi
    sleep 0.2
  done
  wineserver -p
  # Creates the prefix, detached from our output: a service left holding
  # the pipe would stall the run.
  "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1
  "$WINE64" winecfg -v win10 </dev/null >/dev/null 2>&1
  # This Wine reads protocol handlers from the machine part of the registry only.
  "$WINE64" reg add "HKLM\\Software\\Classes\\http\\shell\\open\\command" /ve \
    /d "\"$RECORDER\" \"%1\"" /f </dev/null >/dev/null 2>&1
  "$WINE64" "$TESTS" "$@" </dev/null
' sh "$@"
