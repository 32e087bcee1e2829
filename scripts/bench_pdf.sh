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
source scripts/bench_layout.sh
rows=${ROWS:-10000}
build=${BUILD:-build/rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMG_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target vmtally vmtstartup mg_pdf_data mg_pdf_report_bench

program=$(mktemp -d /tmp/vmt_pdf_bench_XXXXXX)
bench_layout "$program" "$build"
cp -r "$build/generated-data/." "$program/"
# Archived reports go to archive/.
mkdir -p "$program/archive"
sed -i "s|^  paths = \"\"|  paths = {\n    archive = \"$program/archive\"\n  } # paths|" \
  "$program/settings_default/preferences.cfg"

bench_run "$program" "$build" mg_pdf_report_bench "$rows"
