#!/usr/bin/env bash
# Builds every package on a Debian 12 machine: from the Windows cross build
# the portable zip and the per-user installer, from the Linux build the
# Debian package. They are left in build-win/packages/ and build/packages/
# (BUILD_WIN and BUILD name other build directories).
set -euo pipefail
cd "$(dirname "$0")/.."
build_win=${BUILD_WIN:-build-win}
build=${BUILD:-build}
scripts/setup.sh test

cmake -S . -B "$build_win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build "$build_win" --target korvel korvel_daemon korvel_node_runtime korvel_installer
(cd "$build_win" && cpack -G ZIP)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target korvel korvel_daemon
(cd "$build" && cpack -G DEB)

echo "packages:"
ls -1 "$build_win"/packages/*.zip "$build_win"/packages/*-setup.exe "$build"/packages/*.deb
