#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each one for a bounded time, starting
# from its seed corpus in tests/fuzz/corpus/<target>/. A finding is saved in
# <build>/artifacts/<target>/ and fails the run.
#
#   tests/fuzz/run.sh [build-dir]      (default: build-fuzz in the repository)
#   FUZZ_SECONDS=N                     seconds per target (default 8)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:-$repo/build-fuzz}")
seconds=${FUZZ_SECONDS:-8}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${FUZZ_CC:-clang}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" >/dev/null
cmake --build "$build" --parallel >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
printf '%-18s %10s  %s\n' target runs result
for seeds in "$here"/corpus/*/; do
  target=$(basename "$seeds")
  # New inputs go to the build tree; the seeds in the repository stay as they are.
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  if "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    failed+=("$target")
  fi
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  printf '%-18s %10s  %s\n' "$target" "${runs:--}" "$result"
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}; inputs in $build/artifacts/" >&2
  for target in "${failed[@]}"; do tail -n 40 "$build/logs/$target.log" >&2; done
  exit 1
fi
