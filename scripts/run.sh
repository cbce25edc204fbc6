#!/usr/bin/env bash
# Sets the machine up, builds and starts Hakowake: the window when called without arguments on a
# desktop, otherwise the command-line program with the arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compilations are cached by path relative to the checkout, so another clone reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
bash scripts/setup.sh
# Whisper base: the model setup places in the model cache (the product's default is "small").
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAKOWAKE_WHISPER_MODEL=base >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
if [ $# -eq 0 ]; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec build/bin/hakowake
  fi
  echo "画面(DISPLAY / WAYLAND_DISPLAY)が無いため、ウィンドウは開けません。コマンドラインでの使い方:" >&2
fi
exec build/bin/hakowake-cli "$@"
