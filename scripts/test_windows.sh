#!/usr/bin/env bash
# Cross-builds the Windows half of the platform layer with mingw-w64 and runs its tests under Wine,
# in a Wine prefix of its own inside the build folder, on a virtual display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-win"

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installers: the tests need neither, and their prompts would wait for a click.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine puts a recycled folder into the freedesktop trash; keep it inside the build folder.
export XDG_DATA_HOME="$build/xdg-data"

if command -v wine64 >/dev/null; then wine=wine64
elif [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64
else wine=wine
fi

# Waits for the prefix's Wine session to end (it lingers a few seconds after its last program),
# but not for ever: a program left hanging is ended with its session, which would otherwise carry
# its display setting over to the next group of tests.
settle() { timeout 120 wineserver -w || wineserver -k || true; }

# Drive letters that Wine shows as other kinds of drive, for the drive-type tests.
drives="R:cdrom S:floppy T:network U:ramdisk V:hd"

# Test programs that make windows run on a virtual display. The others run without one, as a
# service would: with a display, Wine's shell answers a failed recycle-bin transfer with an error
# box that waits for a click (FOF_NOERRORUI is not among the flags), as Windows does.
display_tests="test_screen_win"

# Runs the named test programs in one Wine session; prints one summary line per program.
run_tests() {
  local status=0 rc exe log
  export HAKOWAKE_WINE_TRASH="Z:${XDG_DATA_HOME//\//\\}\\Trash"
  export HAKOWAKE_WINE_DRIVES
  HAKOWAKE_WINE_DRIVES=$(echo "$drives" | sed 's/ /,/g')
  mkdir -p "$build/logs"
  for name in "$@"; do
    exe="$build/bin/$name.exe"
    log="$build/logs/$name.log"
    # Output goes to a file, not a pipe: a child that outlives a hung test must not hold us.
    rc=0
    timeout 300 "$wine" "$exe" >"$log" 2>&1 || rc=$?
    printf '%s: %s\n' "$name" "$(grep -a -E '^\[  (PASSED|FAILED|SKIPPED) +\] [0-9]+ test' "$log" | tr -d '\r' | sed 's/, listed below://' | paste -sd ' ' -)"
    if [ $rc -ne 0 ]; then
      status=1
      if [ $rc -eq 124 ]; then echo "  timed out; last lines:"; tail -3 "$log" | tr -d '\r'; else echo "  exit code $rc"; fi
      grep -a -E -A4 'Failure$' "$log" | tr -d '\r' | head -40 || true
    fi
  done
  return $status
}

if [ "${1:-}" = "--inside-display" ]; then
  shift
  export HAKOWAKE_WINE_DISPLAY=1
  run_tests "$@"
  exit $?
fi

cmake -S "$root/tests/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test_windows: creating the Wine prefix"
  wineboot -i >/dev/null 2>&1
  settle
fi
if [ ! -f "$WINEPREFIX/.hakowake-drives" ]; then
  for item in $drives; do
    letter=$(echo "${item%%:*}" | tr 'A-Z' 'a-z')
    mkdir -p "$build/drives/$letter"
    ln -sfn "$build/drives/$letter" "$WINEPREFIX/dosdevices/$letter:"
    "$wine" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /d "${item#*:}" /f >/dev/null 2>&1
  done
  # Wine's mount manager reads the drive kinds when the prefix starts.
  settle
  touch "$WINEPREFIX/.hakowake-drives"
fi

rm -rf "$XDG_DATA_HOME/Trash"
mkdir -p "$XDG_DATA_HOME"
plain=()
windowed=()
for exe in "$build"/bin/test_*.exe; do
  name=$(basename "$exe" .exe)
  if [[ " $display_tests " == *" $name "* ]]; then windowed+=("$name"); else plain+=("$name"); fi
done

status=0
# Each group gets a Wine session of its own: the first program of a session decides whether its
# desktop has a display.
settle
DISPLAY='' run_tests "${plain[@]}" || status=1
settle
if [ ${#windowed[@]} -gt 0 ]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --inside-display "${windowed[@]}" || status=1
  settle
fi
exit $status
