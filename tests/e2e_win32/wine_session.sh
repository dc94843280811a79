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

PRELUDE="$(dirname "$0")/wine_prelude.sh"
. "$PRELUDE"
wine_private_prefix

RECORDER=$(windows_path "$recorder")
export PRELUDE RECORDER WINE64="$wine64" TESTS="$tests"

# An X server of its own, on a display no other server has.
"$(dirname "$0")/../support/own_x_server.py" --screen 1600x1200x24 sh -c '
  set -e
  . "$PRELUDE"
  wine_prelude -v win10 http
  "$WINE64" "$TESTS" "$@" </dev/null
' sh "$@"
