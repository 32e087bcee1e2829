#!/usr/bin/env bash
# Installs what is missing, builds the release configuration, lays out a
# program directory under out/ and runs the server from it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMG_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release --prefix out/vmtally >/dev/null
exec out/vmtally/vmtally --version
