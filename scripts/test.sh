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
# Every case runs once: tests that start real peers (slapd, server
# processes) wait on conditions with deadlines, never on time, so a case
# that fails is a finding.
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 900
