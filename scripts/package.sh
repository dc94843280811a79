#!/usr/bin/env bash
# Builds every package on a Debian 12 machine: from the Windows cross build
# the portable zip and the per-user installer, from the Linux build the
# Debian package. They are left in build-win/packages/ and build/packages/
# (BUILD_WIN and BUILD name other build directories). Name some of them
# (`zip`, `setup`, `deb`) to make only those.
#
# Two runs on the same commit make the same bytes, wherever the build
# directories are: the archives' times are SOURCE_DATE_EPOCH, by default the
# time of the last commit. KORVEL_NO_SETUP=1 leaves out the installation of
# what the build needs (the tests do: they never install packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build_win=${BUILD_WIN:-build-win}
build=${BUILD:-build}
wanted=("$@")
((${#wanted[@]})) || wanted=(zip setup deb)
wants() { [[ " ${wanted[*]} " == *" $1 "* ]]; }
for kind in "${wanted[@]}"; do
  case $kind in zip | setup | deb) ;; *) echo "package.sh: no package named $kind" >&2; exit 2 ;; esac
done
[[ "${KORVEL_NO_SETUP:-}" == 1 ]] || scripts/setup.sh test

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

if wants zip || wants setup; then
  cmake -S . -B "$build_win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
  targets=(korvel korvel_daemon korvel_node_runtime)
  if wants setup; then
    targets+=(korvel_installer)
  fi
  cmake --build "$build_win" --target "${targets[@]}"
  if wants zip; then
    (cd "$build_win" && cpack -G ZIP)
  fi
fi

if wants deb; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target korvel korvel_daemon
  (cd "$build" && cpack -G DEB)
fi

echo "packages:"
if wants zip; then ls -1 "$build_win"/packages/*.zip; fi
if wants setup; then ls -1 "$build_win"/packages/*-setup.exe; fi
if wants deb; then ls -1 "$build"/packages/*.deb; fi
