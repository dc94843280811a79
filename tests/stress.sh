#!/usr/bin/env bash
# Runs the end-to-end and fault suites again and again while every core is
# kept busy by CPU-bound loops, and reports each run. A tool for finding tests
# that only fail on a loaded machine, not a part of the test command: a test
# that fails here has a wait tuned to an idle machine or a race, and the cure
# is a wait on the right condition, not a larger limit.
#
#   tests/stress.sh [-n RUNS] [-b BUILD] [-w BUILD_WIN] [-l LOOPS] [-j JOBS]
#                   [-R REGEX] [-E REGEX]
#
#   -n RUNS       rounds of every suite (default 10)
#   -b BUILD      Linux build tree with the tests (default build); "" skips it
#   -w BUILD_WIN  Windows build tree run under Wine (default build-win); "" skips it
#   -l LOOPS      CPU-bound loops (default: one per core)
#   -j JOBS       tests CTest runs at once (default 2, as scripts/test.sh)
#   -R / -E REGEX only / not the tests whose names match, as with CTest
#
# The Linux suites are the labels e2e and fault; the Windows ones the label
# windows. Each run's CTest output goes to <build>/stress/run-N-*.log.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=10
build=build
build_win=build-win
loops=$(nproc)
jobs=2
select=()
while getopts "n:b:w:l:j:R:E:" option; do
  case $option in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    w) build_win=$OPTARG ;;
    l) loops=$OPTARG ;;
    j) jobs=$OPTARG ;;
    R | E) select+=("-$option" "$OPTARG") ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
  esac
done
for tree in "$build" "$build_win"; do
  if [ -n "$tree" ] && [ ! -f "$tree/CTestTestfile.cmake" ]; then
    echo "stress: no tests in $tree; build it first or pass \"\" to skip it" >&2
    exit 2
  fi
done

load_pids=()
wine_root=""
stop_all() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  if [ -n "$wine_root" ]; then
    WINEPREFIX="$wine_root/prefix" wineserver -k 2>/dev/null
    rm -rf "$wine_root"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

for ((i = 0; i < loops; i++)); do
  (while :; do :; done) &
  load_pids+=($!)
done
echo "stress: $loops CPU-bound loops on $(nproc) cores; $runs runs"

# One CTest run of `labels` in `tree`; prints one line and returns its status.
run_suite() {
  local run=$1 name=$2 tree=$3 labels=$4 log
  log="$tree/stress/run-$run-$name.log"
  mkdir -p "$tree/stress"
  local started=$SECONDS status=0
  ctest --test-dir "$tree" -L "$labels" "${select[@]}" -j "$jobs" --timeout 300 --output-on-failure \
    >"$log" 2>&1 || status=$?
  local summary failed
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  failed=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|.*\))$/\1/p' "$log" |
    tr '\n' ' ')
  printf 'run %2d  %-8s %4ds  %s%s\n' "$run" "$name" $((SECONDS - started)) \
    "${summary:-no summary (status $status), see $log}" "${failed:+  failed: $failed}"
  return "$status"
}

# The Windows suites need one Wine prefix for the run, started the way
# scripts/test.sh starts it.
run_windows() {
  local run=$1 status=0
  wine_root=$(mktemp -d)
  (
    export WINEPREFIX="$wine_root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY
    mkdir -p "$WINEPREFIX"
    wineserver -p
    "$(command -v wine64 || echo /usr/lib/wine/wine64)" cmd /c exit </dev/null >/dev/null 2>&1
    run_suite "$run" windows "$build_win" windows
  ) || status=$?
  WINEPREFIX="$wine_root/prefix" wineserver -k 2>/dev/null
  rm -rf "$wine_root"
  wine_root=""
  return "$status"
}

passed=0
for ((run = 1; run <= runs; run++)); do
  ok=1
  if [ -n "$build" ]; then
    run_suite "$run" linux "$build" 'e2e|fault' || ok=0
  fi
  if [ -n "$build_win" ]; then
    run_windows "$run" || ok=0
  fi
  passed=$((passed + ok))
done
echo "stress: $passed of $runs runs passed every suite"
[ "$passed" -eq "$runs" ]
