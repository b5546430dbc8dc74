#!/usr/bin/env bash
# Whole-process time of `nvl7310-mptool /S /D` on the bundled simulated station, with the pause
# after the "ErroCode" line (the default) and without it (NVL_NO_EXIT_PAUSE=1): the median of
# RUNS process runs each (default 9).  Needs build/bin/nvl7310-mptool (scripts/build plain).
# Usage: bench/exit_pause.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
station=$(mktemp -d /tmp/nvl-bench-pause-XXXXXX)
trap 'rm -rf "$station"' EXIT
cp build/bin/nvl7310-mptool examples/NVL7310MPTool.ini examples/station.json "$station/"
export NVLIO_STATION="$station/station.json" NVL_EVENTLOG_DB="$station/eventlog.db"

# measure VALUE: the median wall time of the runs with NVL_NO_EXIT_PAUSE=VALUE, in milliseconds.
measure() {
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    NVL_NO_EXIT_PAUSE=$1 "$station/nvl7310-mptool" /S /D >/dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)] / 1000}'
}

on=$(measure 0)
off=$(measure 1)
echo "/S /D, whole process, median of $runs runs: pause on $on ms, pause off (NVL_NO_EXIT_PAUSE=1) $off ms"
