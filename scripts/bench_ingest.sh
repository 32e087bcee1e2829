#!/usr/bin/env bash
# End-to-end ingestion benchmark. Builds the release configuration with the
# benchmarks, lays out a fresh program directory under /tmp with the shipped
# default database and one local directory source reading its "logs/"
# folder, generates a proxy log of LINES lines (default 1000000) into that
# folder and runs bench/mg_ingest_e2e_bench on it: the server ingests the log and
# the lines per second from its start to the last hour flushed and its peak
# memory are printed. When goaccess is on the PATH (this script installs
# nothing) it is run on the same log and its rate and the ratio are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${LINES:-1000000}
build=${BUILD:-build/rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMG_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target vmtally vmtstartup mg_make_proxy_log mg_ingest_e2e_bench

program=$(mktemp -d /tmp/vmt_ingest_bench_XXXXXX)
cp "$build/vmtally" "$build/startup/vmtstartup" "$program/"
cp -r data/. "$program/"
mkdir -p "$program/logs" "$program/updates" "$program/utilities" \
  "$program/databases/default/main" "$program/databases/default/video"

# The server listens on a free loopback port, so the run disturbs nothing.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/port = \"8080\"/port = \"$port\"/" "$program/settings_default/preferences.cfg"

# One local directory source of the default database: every "*.log" file of
# logs/ is read and renamed to "<name>.done".
cat > "$program/settings_default/log_sources.cfg" <<CFG
log_sources = {
  assigned = {
    assigned_bench = {
      label = "Benchmark folder"
      database = "default"
      state = "enable"
      type = "hfp"
      dirname = "$program/logs"
      filename = "*.log"
      process_subdirectories = "false"
      post = "rename"
    } # assigned_bench
  } # assigned
} # log_sources
CFG

# The log is written elsewhere and moved in whole, as a log shipper does,
# and is on disk before the server starts: the system writing back the
# generated log would otherwise compete with the server's own syncs.
"$build/bench/mg_make_proxy_log" "$program/proxy_20240501.tmp" "$lines"
touch -d '-1 minute' "$program/proxy_20240501.tmp"
mv "$program/proxy_20240501.tmp" "$program/logs/proxy_20240501.log"
sync
(cd "$program" && ./vmtstartup startup.txt admin "bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')" >/dev/null)

# Run from a directory of its own in the program directory: the benchmark
# program links the server's journal, whose startup file opens in the
# directory a program starts in.
bench=$(cd "$build/bench" && pwd)/mg_ingest_e2e_bench
mkdir -p "$program/bench"
(cd "$program/bench" && "$bench" "$program" logs/proxy_20240501.log "$lines")
echo "program directory: $program (remove it when done)"
