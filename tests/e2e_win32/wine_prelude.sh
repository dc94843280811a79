# What the Wine test runs (run.sh, wine_session.sh) do before their test
# program: sourced by the script, and again inside its X session.

# A Wine prefix of the run's own below $root, removed with its wineserver
# when the script ends.
wine_private_prefix() {
  root=$(mktemp -d)
  export WINEPREFIX="$root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A run that ends early says with what status, whatever step it was in.
  trap 'status=$?; [ "$status" = 0 ] || echo "$0: ended with status $status" >&2
        wineserver -k 2>/dev/null || true; rm -rf "$root"' EXIT
  mkdir -p "$WINEPREFIX"
}

# Runs a Wine step whose output matters only when it fails: detached from our
# output (a Wine service left holding a pipe would stall the run), and shown
# with the step and its status when it does fail.
wine_step() {
  step_log=$(mktemp)
  step_status=0
  "$@" </dev/null >"$step_log" 2>&1 || step_status=$?
  if [ "$step_status" != 0 ]; then
    echo "failed with status $step_status: $*" >&2
    cat "$step_log" >&2
  fi
  rm -f "$step_log"
  return "$step_status"
}

# Wine shows the whole Linux file system as drive Z:.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# In the X session: WINE64 is the wine64 program and RECORDER the Windows
# path of the stand-in browser.
#   wine_prelude [-v WINDOWS_VERSION] SCHEME...
# Starts the prefix's wineserver on this display, lets the prefix report
# WINDOWS_VERSION if given, and makes the stand-in browser the handler of
# each SCHEME's addresses.
wine_prelude() {
  version=
  if [ "${1-}" = -v ]; then
    version=$2
    shift 2
  fi
  # On a busy machine the X server may not accept clients yet; a program
  # started before it does fails as if by its own fault. Bounded, and says so.
  tries=0
  until xdpyinfo >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
      echo "the X display $DISPLAY did not answer within 60 s" >&2
      return 1
    fi
    sleep 0.2
  done
  wine_step wineserver -p
  # Creates the prefix.
  wine_step "$WINE64" cmd /c exit
  if [ -n "$version" ]; then
    wine_step "$WINE64" winecfg -v "$version"
  fi
  # This Wine reads protocol handlers from the machine part of the registry only.
  for scheme in "$@"; do
    wine_step "$WINE64" reg add "HKLM\\Software\\Classes\\$scheme\\shell\\open\\command" /ve \
      /d "\"$RECORDER\" \"%1\"" /f
  done
}
