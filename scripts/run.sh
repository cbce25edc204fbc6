#!/usr/bin/env bash
# Sets the machine up, builds and starts Hakowake. Arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compilations are cached by path relative to the checkout, so another clone reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
bash scripts/setup.sh
# Whisper base: the model setup places in the model cache (the product's default is "small").
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAKOWAKE_WHISPER_MODEL=base >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
if [ -x build/bin/hakowake ]; then
  exec build/bin/hakowake "$@"
fi
exec build/bin/hakowake-cli "$@"
