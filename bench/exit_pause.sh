#!/usr/bin/env bash
# Whole-process time of the command-line actions a station script runs (`/S /D`, `/S /T`, `/S /I`)
# on the bundled simulated station, with the pause after the "ErroCode" line (the default) and
# without it (NVL_NO_EXIT_PAUSE=1): the median of RUNS process runs each (default 9).
# Needs build/bin/nvl7310-mptool (scripts/build plain).
# Usage: bench/exit_pause.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
station=$(mktemp -d /tmp/nvl-bench-pause-XXXXXX)
trap 'rm -rf "$station"' EXIT
cp build/bin/nvl7310-mptool examples/NVL7310MPTool.ini examples/station.json "$station/"
export NVLIO_STATION="$station/station.json" NVL_EVENTLOG_DB="$station/eventlog.db"

# measure VALUE ARGS...: the median wall time of the runs with NVL_NO_EXIT_PAUSE=VALUE, in ms.
measure() {
  local value=$1
  shift
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    NVL_NO_EXIT_PAUSE=$value "$station/nvl7310-mptool" "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)] / 1000}'
}

echo "whole process, median of $runs runs: pause on | pause off (NVL_NO_EXIT_PAUSE=1)"
for action in "/S /D" "/S /T 221004_00_01_0A" "/S /I 5301/1e7c"; do
  # shellcheck disable=SC2086 # the action's words are its arguments
  echo "$action: $(measure 0 $action) ms | $(measure 1 $action) ms"
done
