#!/usr/bin/env bash
# PDF report benchmark. Builds the release configuration with the
# benchmarks, lays out a fresh program directory under /tmp with the shipped
# default database, one local directory source reading its "logs/" folder
# and an archive directory, and runs bench/mg_pdf_report_bench there: it
# generates a log of ROWS records (default 10000) with URLs of 20 to 400
# characters, lets the server ingest it, has a scheduled run archive the
# log detail report as a PDF and prints the time from the report's set-up
# to the finished file, then renders the same rows with groff (the
# "groff" package, installed by scripts/setup.sh) and prints both times.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${ROWS:-10000}
build=${BUILD:-build/rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMG_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target vmtally vmtstartup mg_pdf_data mg_pdf_report_bench

program=$(mktemp -d /tmp/vmt_pdf_bench_XXXXXX)
cp "$build/vmtally" "$build/startup/vmtstartup" "$program/"
cp -r data/. "$program/"
cp -r "$build/generated-data/." "$program/"
mkdir -p "$program/logs" "$program/updates" "$program/utilities" "$program/archive" \
  "$program/databases/default/main" "$program/databases/default/video"

# The server listens on a free loopback port, so the run disturbs nothing;
# archived reports go to archive/.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/port = \"8080\"/port = \"$port\"/; s/mode = \"enable\"/mode = \"disable\"/" \
  "$program/settings_default/preferences.cfg"
sed -i "s|^  paths = \"\"|  paths = {\n    archive = \"$program/archive\"\n  } # paths|" \
  "$program/settings_default/preferences.cfg"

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
(cd "$program" && ./vmtstartup startup.txt admin "bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')" >/dev/null)

# Run from a directory of its own in the program directory: the benchmark
# program links the server's journal, whose startup file opens in the
# directory a program starts in.
bench=$(cd "$build/bench" && pwd)/mg_pdf_report_bench
mkdir -p "$program/bench"
(cd "$program/bench" && "$bench" "$program" "$rows")
echo "program directory: $program (remove it when done)"
