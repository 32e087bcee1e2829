#!/usr/bin/env bash
# End-to-end ingestion benchmark. Builds the release configuration with the
# benchmarks, lays out a fresh program directory under /tmp with the shipped
# default database and one local directory source reading its "logs/"
# folder, generates a proxy log of LINES lines (default 1000000) into that
# folder and runs bench/mg_ingest_e2e_bench on it: the server ingests the log and
# the lines per second from its start to the last hour flushed and its peak
# memory are printed. When goaccess is on the PATH (this script installs
# nothing) it is run on the same log and its rate and the ratio are printed.
#
# With DAYS=N the folder gets N logs instead, one file per UTC day from
# 2024-05-01, each of LINES lines spread over its whole day (12 lines a
# second for the million): DAYS=1 and DAYS=7 give the peak memory of a day
# and of a week read as a site's daily files are, which the memory the
# server keeps should not multiply.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench_layout.sh
lines=${LINES:-1000000}
days=${DAYS:-}
build=${BUILD:-build/rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMG_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target vmtally vmtstartup mg_make_proxy_log mg_ingest_e2e_bench

program=$(mktemp -d /tmp/vmt_ingest_bench_XXXXXX)
bench_layout "$program" "$build"

# The log is written elsewhere and moved in whole, as a log shipper does,
# and is on disk before the server starts: the system writing back the
# generated log would otherwise compete with the server's own syncs.
logs=()
make_log() {  # <name> <seed> [start time, lines per second]
  "$build/bench/mg_make_proxy_log" "$program/$1.tmp" "$lines" "${@:2}"
  touch -d '-1 minute' "$program/$1.tmp"
  mv "$program/$1.tmp" "$program/logs/$1.log"
  logs+=("logs/$1.log")
}
if [ -z "$days" ]; then
  make_log proxy_20240501 1
else
  per_second=$(( (lines + 86399) / 86400 ))
  for ((d = 0; d < days; d++)); do
    start=$(( 1714521600 + d * 86400 ))
    make_log "proxy_$(date -u -d "@$start" +%Y%m%d)" $((d + 1)) "$start" "$per_second"
  done
fi
sync

total=$(( lines * ${#logs[@]} ))
bench_run "$program" "$build" mg_ingest_e2e_bench "${logs[0]}" "$total" "${logs[@]:1}"
