#!/usr/bin/env bash
# Starts the window under Xvfb with a D-Bus session and the accessibility bus, then reads its tree
# with accessibility_tree.py. Usage: accessibility_tree.sh PATH/TO/hakowake
set -uo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
sleep 1
# A recording with an earlier result beside it, for the question asked before a run.
mkdir -p "$work/media/朗読 1"
ffmpeg -loglevel error -f lavfi -i sine=d=1 "$work/media/朗読 1.wav"
printf 'x' >"$work/media/朗読 1/.Hakowakeの出力フォルダ"
printf 'x' >"$work/media/朗読 1/1.wav"
export A11Y_RECORDING="$work/media/朗読 1.wav"
XDG_RUNTIME_DIR="$work" TMPDIR="$work" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$program" >/dev/null 2>&1 &
pids+=($!)
/usr/bin/python3 "$here/accessibility_tree.py"
