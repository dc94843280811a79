#!/bin/sh
# Runs the Windows shell tests in a Wine prefix of their own on a private X
# server. The prefix's wineserver and desktop start inside the X session, so
# the windows and the tray have a display; the registry entries of the run
# (the program's Run entry, the stand-in browser) go away with the prefix.
#   run.sh WINE64 TESTS.exe KORVEL.exe URL_RECORDER.exe
set -eu
wine64=$1
tests=$2
korvel=$3
recorder=$4

PRELUDE="$(dirname "$0")/wine_prelude.sh"
. "$PRELUDE"
wine_private_prefix

KORVEL_EXE=$(windows_path "$korvel")
RECORDER=$(windows_path "$recorder")
export PRELUDE KORVEL_EXE RECORDER WINE64="$wine64" TESTS="$tests"

# Without a display the program cannot make its windows: it says so on
# standard error and ends with status 101, before any of its start-up ran.
(
  unset DISPLAY
  wine_step "$wine64" cmd /c exit
  status=0
  "$wine64" "$korvel" --autostarted </dev/null >"$root/no-display.txt" 2>&1 || status=$?
  # Writes the registry out; a server that has already ended wrote it.
  wineserver -k 2>/dev/null || true
  if [ "$status" != 101 ] || ! grep -q '^error while running Korvel desktop: ' "$root/no-display.txt" ||
    grep -q '"Korvel"' "$WINEPREFIX/user.reg"; then
    echo "no display: expected status 101, the message and no Run entry; got status $status:"
    cat "$root/no-display.txt"
    exit 1
  fi
)

# An X server of its own, on a display no other server has.
"$(dirname "$0")/../support/own_x_server.py" --screen 1600x1200x24 sh -c '
  set -e
  . "$PRELUDE"
  # The stand-in browser: the handler of http: and https: addresses, and of
  # the protocol of another program, so that an address of it handed over shows.
  wine_prelude http https ms-settings
  "$WINE64" "$TESTS" </dev/null
'
