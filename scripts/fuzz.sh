#!/usr/bin/env bash
# Builds the fuzzing configuration (clang: libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) in build/fuzz and runs every harness of
# fuzz/ for the given number of seconds (default 60), one after the other,
# starting from its seed corpus and the inputs that once failed, with the
# words of fuzz/<name>.dict.
#
#   scripts/fuzz.sh [seconds-per-harness] [harness...]
#
# An input that makes a harness fail is kept in fuzz/regressions/<name>/,
# which the test configuration replays (ctest -R fuzz_replay) once it is
# committed; the harness stops there. The inputs that reached new code are
# kept in build/fuzz/corpus/<name>/ for the next run. Extra libFuzzer flags
# may be given in FUZZ_FLAGS (for example "-jobs=4 -workers=4").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    harnesses+=("$name")
  done
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMG_FUZZ=ON -DMG_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
targets=()
for name in "${harnesses[@]}"; do targets+=("fuzz_$name"); done
cmake --build build/fuzz -j "${FUZZ_BUILD_JOBS:-4}" --target "${targets[@]}"

# Every process of the server's libraries opens a start-up journal file in
# its working directory: the runs keep theirs in build/fuzz/work.
mkdir -p build/fuzz/work
failed=()
for name in "${harnesses[@]}"; do
  mkdir -p "build/fuzz/corpus/$name" "fuzz/regressions/$name"
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="$root/fuzz/$name.dict"); fi
  echo "== fuzz_$name for ${seconds}s"
  # shellcheck disable=SC2086
  if ! (cd build/fuzz/work && "$root/build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$root/fuzz/regressions/$name/" "${dict[@]}" \
        ${FUZZ_FLAGS:-} "$root/build/fuzz/corpus/$name" "$root/fuzz/corpus/$name" \
        "$root/fuzz/regressions/$name"); then
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failing inputs kept in fuzz/regressions/ for: ${failed[*]}" >&2
  exit 1
fi
