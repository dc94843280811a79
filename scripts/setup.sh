#!/usr/bin/env bash
# Installs the Debian 12 packages Korvel needs to build, run and test, skipping
# those already present. Pass "test" to add what the test suites need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libegl-dev
  nlohmann-json3-dev libssl-dev
  xvfb xauth dbus dbus-x11 x11-utils imagemagick
)
if [[ "${1:-}" == "test" ]]; then
  # clang with its runtime libraries builds the fuzz targets (libFuzzer).
  packages+=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev)
  # The tray tests play the desktop's tray host over D-Bus from Python.
  packages+=(python3-gi gir1.2-glib-2.0)
  # A second program of the web engine plants what a page may leave in
  # Korvel's profile.
  packages+=(gir1.2-gtk-3.0 gir1.2-webkit2-4.1)
  # The window tests drive and watch the program's X window.
  packages+=(python3 xdotool)
  # The viewer's tests read the boot page through the accessibility bus, as
  # a screen reader does.
  packages+=(python3-pyatspi at-spi2-core)
  # The same essentials on Wayland, on a headless Weston watched through its
  # debug protocol.
  packages+=(weston)
  # The Windows target: the mingw-w64 cross compiler, and Wine to run its tests.
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine)
  # The packages: the Windows installer (NSIS) and the checks of the .deb
  # (lintian, its desktop entry, its manual page).
  packages+=(nsis lintian desktop-file-utils man-db)
  # hardening-check, which reads the Linux program's hardening back.
  packages+=(devscripts)
  # The Windows build fetches Node.js for Windows with npm, and the viewer's
  # tests a terminal page (xterm.js).
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
# Node.js runs the reference daemon; any installed node will do.
command -v node >/dev/null 2>&1 || packages+=(nodejs)

# A package whose triggers are still to run (another dpkg run is processing
# them right now) is installed: asking apt for it again would only wait for
# that run's lock.
installed() {
  case $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) in
    "install ok installed" | "install ok triggers-pending" | "install ok triggers-awaited") return 0 ;;
    *) return 1 ;;
  esac
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  # Another package manager may hold the lock (an upgrade, a second set-up):
  # wait for it as apt can, for a while, and say so plainly when it stays held.
  lock_wait=${KORVEL_APT_LOCK_TIMEOUT:-600}
  apt_log=$(mktemp)
  trap 'rm -f "$apt_log"' EXIT
  apt() {
    local status=0
    # Shown as it comes (apt says while it waits), and kept to tell why it failed.
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get \
      -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1 | tee "$apt_log" || status=${PIPESTATUS[0]}
    if ((status != 0)); then
      if grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock" \
        "$apt_log"; then
        echo "setup: another package manager held the package lock for more than ${lock_wait} s;" \
          "run scripts/setup.sh again when it has finished" >&2
      fi
      exit "$status"
    fi
  }
  apt update -qq
  apt install -y -qq --no-install-recommends "${missing[@]}"
fi
