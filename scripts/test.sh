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
  status=0
  ctest --test-dir build-win --output-on-failure -j2 --timeout 300 || status=$?
  if ((status != 0)); then
    # A browser hand-off through Wine's shell (rundll32 url.dll, then its
    # ShellExecute) has been seen to never reach the stand-in browser on a
    # loaded machine, in runs where nothing of Korvel's failed; it has not
    # been caught with Wine's debug channels yet (30 hand-offs at once under
    # +process,+exec all arrived). Only a suite whose failures include a
    # missed hand-off ("[browser hand-off missing]") runs once more, its first
    # failure printed above; any other failure fails the run at once.
    rerun=()
    while IFS=: read -r _ name; do
      if awk -v name="$name" '$0 ~ "^[0-9]+/[0-9]+ Test: " name "$" {inside = 1}
                              inside && /^<end of output>/ {exit}
                              inside && /\[browser hand-off missing\]/ {found = 1; exit}
                              END {exit !found}' build-win/Testing/Temporary/LastTest.log; then
        rerun+=("$name")
      else
        echo "test.sh: $name failed for a reason of its own" >&2
        exit "$status"
      fi
    done <build-win/Testing/Temporary/LastTestsFailed.log
    echo "test.sh: running again for a missed browser hand-off: ${rerun[*]}"
    pattern=$(printf '^%s$|' "${rerun[@]}")
    ctest --test-dir build-win --output-on-failure -j2 --timeout 300 -R "${pattern%|}"
  fi
)
