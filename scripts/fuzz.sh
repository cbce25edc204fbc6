#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for the given seconds (default 300), or only the targets named after the seconds.
# Usage: scripts/fuzz.sh [seconds] [model_file|onnx|wav_header|transcript|kanji_to_int|chapter_pattern ...]
# Found inputs go to build-fuzz/corpus/<target> (the seeds in tests/fuzz/corpus stay as they are); a
# crash stops with a non-zero status and leaves its input in build-fuzz/artifacts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
seconds=${1:-300}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(model_file onnx wav_header transcript kanji_to_int chapter_pattern)
fi

build=build-fuzz
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
mkdir -p "$build/artifacts"

# The readers that take a path get each input through a file: in memory when the machine has /dev/shm.
scratch=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi

status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log="$build/artifacts/fuzz_$t.log"
  # -timeout: one input taking seconds is a finding too; the first folder takes what is found.
  if TMPDIR=$scratch "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/${t}-" "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds} s, nothing found"
  else
    status=1
    echo "fuzz_$t: FOUND A FAULT (log: $log, input in $build/artifacts)"
    grep -E 'ERROR|SUMMARY|check failed|runtime error' "$log" | head -5 || true
  fi
done
exit $status
