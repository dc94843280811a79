#!/usr/bin/env bash
# Builds Korvel with its benchmarks and runs them all: the micro benchmarks
# (Google Benchmark), then the whole program against its floor on an X
# display and D-Bus session of its own. Prints the machine and the tables.
#
#   bench/run.sh [--runs N] [--idle-seconds S] [--kills N] [--stops N]
#   KORVEL_BENCH_BUILD=dir   build tree (default: build-bench in the repository)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KORVEL_BENCH_BUILD:-$repo/build-bench}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" >/dev/null

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)," \
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory," \
  "load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo
echo "## Micro benchmarks"
"$build/bench/korvel_micro_bench" --benchmark_min_time=0.5 2>/dev/null | sed -n '/^-\{10,\}/,$p'

echo
echo "## Whole program against its floor"
report="$build/whole_process.txt"
whole=(/usr/bin/python3 "$repo/bench/whole_process.py" --korvel "$build/korvel" --report "$report" "$@")
# Their own display and session bus, so nothing of the desktop's interferes.
# Everything the programs print goes to a file; progress lines to stderr.
chatter="$build/whole_process.log"
rm -f "$report"
: >"$chatter"
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "${whole[@]}" \
  >>"$chatter" 2> >(tee -a "$chatter" | grep --line-buffered '^bench: ' >&2) || {
  echo "whole-process benchmark failed; see $chatter" >&2
  tail -n 20 "$chatter" >&2
  exit 1
}
cat "$report"
