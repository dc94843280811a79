#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Korvel and runs it with the
# reference daemon. Without a display it runs under Xvfb and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=OFF
cmake --build build
exec build/korvel "$@"
