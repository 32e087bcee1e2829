#!/usr/bin/env bash
# Benchmark of the browser's poll. Builds the release vmtally and
# bench/mg_poll_bench, which lays out a fresh program directory under /tmp
# (plain HTTP on a free loopback port, 50 local users of whom 5 are
# administrators, the session limit raised for the run, the database
# "default" filled from a generated log of LINES lines, default 100000),
# starts the server, signs every user in and has each session poll every
# 100 ms for SECONDS_MEASURED seconds (default 30), then back to back for
# BACK_TO_BACK_SECONDS (default 10). It prints the latency, the server's
# processor time and PASS or FAIL against the targets. The server is
# stopped and the directory removed when the script ends, however it ends;
# the directory is kept when the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/rel}
lines=${LINES:-100000}
seconds=${SECONDS_MEASURED:-30}
back_to_back=${BACK_TO_BACK_SECONDS:-10}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMG_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target vmtally vmtstartup mg_poll_bench

work=$(mktemp -d /tmp/vmt_poll_bench_XXXXXX)
status=1
cleanup() {
  if [ -f "$work/vmtally.pid" ]; then
    kill "$(cat "$work/vmtally.pid")" 2>/dev/null || true
  fi
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "bench_poll: program directory kept: $work/vmtally" >&2; fi
}
trap cleanup EXIT

# Run from a directory of its own: the benchmark links the server's
# journal, whose start-up file opens in the directory a program starts in.
bench=$(cd "$build/bench" && pwd)/mg_poll_bench
mkdir -p "$work/bench"
(cd "$work/bench" && "$bench" "$work" --lines "$lines" --seconds "$seconds" \
  --back-to-back-seconds "$back_to_back") && status=0
exit "$status"
