#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer
# and UndefinedBehaviorSanitizer, with ThreadSanitizer copies of the
# concurrency tests) and runs every test under ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMG_SANITIZE=ON -DMG_BUILD_BENCH=ON
cmake --build build/test -j "$jobs"
# Some tests start real peers (slapd, server processes) and can meet a
# machine busy with other work: a case is run once more before it counts as
# failed, and the output shows every failed attempt.
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2
