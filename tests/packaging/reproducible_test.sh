#!/usr/bin/env bash
# Two runs of scripts/package.sh on this source tree, into two build
# directories of different names and lengths, make the same bytes for each
# package asked for (deb, zip). Only what those packages need is built, two
# jobs at a time.
#
#   reproducible_test.sh SOURCE_DIR PACKAGE...
set -euo pipefail
source_dir=$1
shift
root=$(mktemp -d "${TMPDIR:-/tmp}/korvel-reproducible-XXXXXX")
trap 'rm -rf "$root"' EXIT
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
# What the build needs is installed already (the build tree running this test
# was made with it); a test installs nothing.
export KORVEL_NO_SETUP=1
# Without the repository's history package.sh would take the time of each
# run; the test is about the build folders, so it fixes one time for both.
if ! git -C "$source_dir" log -1 >/dev/null 2>&1; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
fi

builds=(one the-second-build)
for build in "${builds[@]}"; do
  if ! BUILD="$root/$build" BUILD_WIN="$root/$build" "$source_dir/scripts/package.sh" "$@" \
    >"$root/$build.log" 2>&1; then
    cat "$root/$build.log"
    exit 1
  fi
done

compared=0
failed=0
for first in "$root/${builds[0]}"/packages/*; do
  [[ -f "$first" ]] || continue
  name=$(basename "$first")
  second="$root/${builds[1]}/packages/$name"
  compared=$((compared + 1))
  if cmp -s "$first" "$second"; then
    echo "same bytes: $name"
    continue
  fi
  failed=1
  echo "DIFFERENT: $name"
  case $name in
    *.deb)
      diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") || true
      for member in $(ar t "$first"); do
        cmp -s <(ar p "$first" "$member") <(ar p "$second" "$member") || echo "  member $member differs"
      done
      ;;
    *.zip)
      diff <(unzip -lv "$first") <(unzip -lv "$second") || true
      ;;
  esac
done
if ((compared == 0)); then
  echo "no package was made"
  cat "$root/${builds[0]}.log"
  exit 1
fi
exit $failed
