#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Korvel and runs it with the
# reference daemon. Without a display it runs under Xvfb and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=OFF
cmake --build build
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: running Korvel under Xvfb"
  shot="$PWD/build/korvel-screenshot.png"
  # A moment for the daemon to start and the viewer to load, then one picture.
  exec xvfb-run -a dbus-run-session -- bash -c '
    shot=$1; shift
    build/korvel "$@" &
    korvel=$!
    sleep 8
    import -window root "$shot" && echo "Screenshot of the Korvel window: $shot"
    wait "$korvel"' run.sh "$shot" "$@"
fi
exec build/korvel "$@"
