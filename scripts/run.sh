#!/usr/bin/env bash
# Sets the machine up, builds and starts Hakowake: the window when called without arguments on a
# desktop, otherwise the command-line program with the arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh --quiet
if [ $# -eq 0 ]; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec build/bin/hakowake
  fi
  echo "画面(DISPLAY / WAYLAND_DISPLAY)が無いため、ウィンドウは開けません。コマンドラインでの使い方:" >&2
fi
exec build/bin/hakowake-cli "$@"
