#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
# The Windows target is built first: a Linux test reads the resources of its
# executable.
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-win
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2 --timeout 300

# ---- Windows stage: the cross-built suites under Wine -----------------------
# A throwaway prefix per run, so no test sees another run's registry or files.
wine_root="$(mktemp -d)"
export WINEPREFIX="$wine_root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64="$(command -v wine64 || echo /usr/lib/wine/wine64)"
cleanup_wine() {
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_root"
}
trap cleanup_wine EXIT
(
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  # One server for the whole run instead of one per test.
  wineserver -p
  # Creates the prefix and starts Wine's own services once, detached from our
  # output: a service left holding CTest's pipe would stall every test.
  "$wine64" cmd /c exit </dev/null >/dev/null 2>&1
  # Wine now and then drops a browser hand-off of its own (its ShellExecute
  # under load) before our URL recorder runs: a failed suite is run once more,
  # its first failure still printed, and a second failure fails the run.
  ctest --test-dir build-win --output-on-failure -j2 --timeout 300 --repeat until-pass:2
)
