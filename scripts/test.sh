#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compilations are cached by path relative to the checkout, so another clone reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
bash scripts/setup.sh
# Whisper base: the model setup places in the model cache (the product's default is "small").
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAKOWAKE_WHISPER_MODEL=base >/dev/null
cmake --build build -j"$(nproc)"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=$?
# The Windows half, cross-built and run under Wine, when its build is present.
if [ -x scripts/test_windows.sh ]; then
  bash scripts/test_windows.sh || status=$?
fi
exit $status
