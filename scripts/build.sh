#!/usr/bin/env bash
# Sets the machine up and builds Hakowake: the one configure and build step of run.sh and test.sh.
#   build.sh [--quiet] [--sanitize]
# --quiet keeps the build's own output back (errors still show); --sanitize builds build-sanitize/
# with AddressSanitizer and UndefinedBehaviorSanitizer instead of build/.
set -euo pipefail
quiet=0
dir=build
options=()
for arg in "$@"; do
  case "$arg" in
    --quiet) quiet=1 ;;
    --sanitize) dir=build-sanitize; options+=(-DHAKOWAKE_SANITIZE=ON) ;;
    *) echo "build.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Compilations are cached by path relative to the checkout, so another clone reuses them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
bash scripts/setup.sh
# Whisper base: the model setup places in the model cache (the product's default is "small").
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAKOWAKE_WHISPER_MODEL=base "${options[@]}" >/dev/null
if [ $quiet = 1 ]; then
  log=$(mktemp)
  if ! cmake --build "$dir" -j"$(nproc)" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
else
  cmake --build "$dir" -j"$(nproc)"
fi
