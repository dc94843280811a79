#!/usr/bin/env bash
# Two runs of scripts/package.sh on this source tree, into two build
# directories of different names and lengths on two file systems (a tmpfs
# and the disk: each lists a folder's files in an order of its own), make the
# same bytes for each package asked for (deb, zip, setup). Only what those
# packages need is built, two jobs at a time.
#
#   reproducible_test.sh SOURCE_DIR PACKAGE...
set -euo pipefail
source_dir=$1
shift
roots=()
trap 'rm -rf "${roots[@]}"' EXIT
roots+=("$(mktemp -d "${TMPDIR:-/tmp}/korvel-reproducible-XXXXXX")")
if [[ -d /dev/shm && -w /dev/shm ]]; then
  roots+=("$(mktemp -d /dev/shm/korvel-reproducible-XXXXXX)")
else
  roots+=("${roots[0]}")
fi
for root in "${roots[@]}"; do
  echo "building in $root ($(stat -f -c %T "$root"))"
done
if [[ "$(stat -c %d "${roots[0]}")" == "$(stat -c %d "${roots[1]}")" ]]; then
  # Still a test of the folder names, not of the order of entries.
  echo "note: both builds are on one file system"
  [[ "${CI:-}" != true ]] || { echo "CI needs a tmpfs at /dev/shm for this test"; exit 1; }
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
# What the build needs is installed already (the build tree running this test
# was made with it); a test installs nothing.
export KORVEL_NO_SETUP=1
# package.sh takes the time of the last commit (without the repository's
# history, the time of each run); the test is about the build folders and
# file systems, so it fixes one time for both runs, a commit made meanwhile
# included.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1700000000)
  export SOURCE_DATE_EPOCH
fi

builds=("${roots[0]}/one" "${roots[1]}/the-second-build")
for build in "${builds[@]}"; do
  if ! BUILD="$build" BUILD_WIN="$build" "$source_dir/scripts/package.sh" "$@" \
    >"$build.log" 2>&1; then
    cat "$build.log"
    exit 1
  fi
done

compared=0
failed=0
for first in "${builds[0]}"/packages/*; do
  [[ -f "$first" ]] || continue
  name=$(basename "$first")
  second="${builds[1]}/packages/$name"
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
    *.exe)
      echo "  $(cmp -l "$first" "$second" | wc -l) bytes differ, the first at $(cmp "$first" "$second" | awk '{print $5}')"
      ;;
  esac
done
if ((compared == 0)); then
  echo "no package was made"
  cat "${builds[0]}.log"
  exit 1
fi
exit $failed
