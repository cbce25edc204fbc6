#!/usr/bin/env bash
# The Windows release as a person meets it, under Wine: install silently into a fresh Wine prefix,
# a music run and a reading run on files under a folder with Japanese and spaces in its name (the
# reading with the base model placed in the Windows model cache), a missing ffmpeg.exe, the window
# on a virtual screen (a screenshot), then the uninstaller, which must leave the results and the
# model cache. Prints one line per check and "release_e2e: N passed, M failed" last.
#   tests/windows/release_e2e.sh SETUP.exe
set -uo pipefail

# Inside the virtual screen: start the window, wait for it, take a screenshot, end it.
if [ "${1:-}" = --window-shot ]; then
  if command -v wine64 >/dev/null; then wine=wine64; else wine=wine; fi
  "$wine" "$2" >"$3.log" 2>&1 &
  disown  # ended with the Wine session below, without a word from the shell
  for _ in $(seq 1 90); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Hakowake'; then
      sleep 3
      xwd -root -silent | convert xwd:- "$3"
      wineserver -k
      exit 0
    fi
    sleep 1
  done
  wineserver -k
  exit 1
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
setup=$(realpath "$1")
work=$root/build-release-win/e2e
model=$root/.models/whisper-base

bash "$root/scripts/install_packages.sh" release_e2e wine64 xvfb xauth x11-utils x11-apps imagemagick open-jtalk ffmpeg

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export XDG_DATA_HOME=$work/xdg-data
# Wine hands the programs their arguments in the locale's encoding: Japanese names need UTF-8.
export LC_ALL=C.UTF-8
unset DISPLAY
if command -v wine64 >/dev/null; then wine=wine64; else wine=wine; fi

passed=0
failed=0
check() {  # check NAME COMMAND...: runs the test command, counts and prints the outcome
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "release_e2e: ok   $name"
  else
    failed=$((failed + 1))
    echo "release_e2e: FAIL $name"
  fi
}
settle() { timeout 120 wineserver -w || wineserver -k || true; }

wineboot -i >/dev/null 2>&1
settle
user_dir=$WINEPREFIX/drive_c/users/$(whoami)
local_appdata=$user_dir/AppData/Local
install_dir=$local_appdata/Programs/Hakowake
desk_win="C:\\users\\$(whoami)\\デスクトップ"
desk=$user_dir/デスクトップ
mkdir -p "$desk"

"$wine" "$setup" /S >"$work/install.log" 2>&1
settle
check "silent per-user install" test -x "$install_dir/hakowake-cli.exe" -a -f "$install_dir/Uninstall.exe" \
  -a -f "$install_dir/resources/ffmpeg/ffmpeg.exe" -a -f "$install_dir/platforms/qwindows.dll"
cli=$install_dir/hakowake-cli.exe

# --- music: three tracks, one of them longer than what is left on the first CD
# CD audio in three codecs: the CD folders hold it as 44.1 kHz 16-bit stereo WAV.
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=20" -ar 44100 -ac 2 "$desk/曲 1.flac"
ffmpeg -v error -f lavfi -i "sine=frequency=660:duration=15" -ar 44100 -ac 2 -b:a 128k "$desk/曲 'b' 2.mp3"
ffmpeg -v error -f lavfi -i "sine=frequency=550:duration=10" -ar 44100 -ac 2 -c:a pcm_s16le "$desk/曲 3.wav"
music_log=$work/music.log
"$wine" "$cli" music --yes "$desk_win\\曲 1.flac" "$desk_win\\曲 'b' 2.mp3" "$desk_win\\曲 3.wav" >"$music_log" 2>&1
music_status=$?
check "music run ends with 0" test $music_status -eq 0
music_cd=$desk/CD詰め込み結果/CD1
cd_format_ok() {
  local f n=0
  for f in "$music_cd"/*.wav; do
    [ "$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels,sample_fmt -of csv=p=0 "$f")" = "s16,44100,2" ] || return 1
    n=$((n + 1))
  done
  [ $n -eq 3 ]
}
check "music CD1 holds the tracks in order, 44.1 kHz 16-bit stereo" \
  bash -c '[ "$(ls "$1" | tr "\n" "|")" = "01 曲 1.wav|02 曲 '"'"'b'"'"' 2.wav|03 曲 3.wav|" ]' _ "$music_cd"
check "music files are in audio-CD format" cd_format_ok
check "music: no format warning, the folder shown in Windows' form" \
  bash -c '! grep -q "音楽CDの形式" "$1" && grep -q "出力先: C:\\\\users\\\\" "$1"' _ "$music_log"

# --- reading: two chapters read by Open JTalk, as an MP3 under the Japanese folder
voice=/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice
dic=/var/lib/mecab/dic/open-jtalk/naist-jdic
say() { echo "$1" >"$work/say.txt" && open_jtalk -x "$dic" -m "$voice" -ow "$2" "$work/say.txt"; }
say "これから朗読を始めます。" "$work/p0.wav"
say "第一章。むかしむかし、ある山の村に、働き者のおじいさんとおばあさんが住んでいました。" "$work/p1.wav"
say "第二章。ある日、おじいさんは山へしばかりに、おばあさんは川へせんたくに出かけました。" "$work/p2.wav"
ffmpeg -v error -i "$work/p0.wav" -i "$work/p1.wav" -i "$work/p2.wav" -filter_complex \
  "[0:a]apad=pad_dur=1.5[a];[1:a]apad=pad_dur=1.5[b];[a][b][2:a]concat=n=3:v=0:a=1" \
  -ar 44100 -ac 2 -b:a 128k "$desk/朗読 1.mp3"
# The base model, where the program's model cache lies on Windows.
mkdir -p "$local_appdata/cache/hakowake/models"
ln -s "$(cd "$model" && pwd -P)" "$local_appdata/cache/hakowake/models/whisper-base"

reading_log=$work/reading.log
wine_started=$(date +%s%N)
"$wine" "$cli" reading --yes --cd-fill --announce --model base "$desk_win\\朗読 1.mp3" >"$reading_log" 2>&1
reading_status=$?
wine_seconds=$(( ($(date +%s%N) - wine_started) / 1000000 ))
out="$desk/朗読 1"
check "reading run ends with 0" test $reading_status -eq 0
check "reading: one file per chapter" test -f "$out/1.wav" -a -f "$out/2.wav" -a ! -e "$out/3.wav"
check "reading: CD folders of both editions" test -d "$out/CD1" -a -d "$out/すきま埋め版/CD1"
check "reading: 目次.txt and the saved transcript" test -s "$out/目次.txt" -a -s "$out/文字起こし.json"
check "reading: the transcript heard the chapters" grep -q '第' "$out/文字起こし.json"
# Wine has no speech synthesizer: the announcement is left out, as on a Windows without a voice.
check "reading: announcement falls back without a voice" grep -q '音声案内の生成に失敗したため、この区間は案内無しで作成しました' "$reading_log"

# The same run on Linux, side by side, for the ratio (when the Linux build is there).
if [ -x "$root/build/bin/hakowake-cli" ]; then
  mkdir -p "$work/linux"
  cp "$desk/朗読 1.mp3" "$work/linux/"
  linux_started=$(date +%s%N)
  "$root/build/bin/hakowake-cli" reading --yes --cd-fill --announce --model base "$work/linux/朗読 1.mp3" >"$work/linux.log" 2>&1
  linux_seconds=$(( ($(date +%s%N) - linux_started) / 1000000 ))
  echo "release_e2e: reading run under Wine ${wine_seconds} ms, on Linux ${linux_seconds} ms, ratio $(awk -v w="$wine_seconds" -v l="$linux_seconds" 'BEGIN { printf "%.2f", w / l }')"
fi

# --- a missing ffmpeg.exe
mkdir -p "$desk/別"
cp "$desk/曲 3.wav" "$desk/別/"
mv "$install_dir/resources/ffmpeg/ffmpeg.exe" "$work/ffmpeg.exe.aside"
"$wine" "$cli" music --yes "$desk_win\\別\\曲 3.wav" >"$work/noffmpeg.log" 2>&1
noffmpeg_status=$?
mv "$work/ffmpeg.exe.aside" "$install_dir/resources/ffmpeg/ffmpeg.exe"
check "missing ffmpeg.exe: exit 1 with its message" \
  bash -c '[ "$1" -eq 1 ] && grep -q "ffmpeg.exe が見つかりません" "$2"' _ $noffmpeg_status "$work/noffmpeg.log"
settle

# --- the window on a virtual screen
check "the window opens on a virtual screen" \
  xvfb-run -a -s "-screen 0 1366x768x24" bash "$0" --window-shot "$install_dir/hakowake.exe" "$work/window.png"
settle
[ -f "$work/window.png" ] && echo "release_e2e: screenshot $work/window.png"

# Wine reports a crash in a log and may still end the program with 0.
check "no program crashed" bash -c '! grep -l -a -E "Unhandled (page fault|exception)" "$1"/*.log' _ "$work"

# --- uninstall: the program goes, the results and the model cache stay
"$wine" "$install_dir/Uninstall.exe" /S >"$work/uninstall.log" 2>&1
settle
check "uninstaller removes the program folder" test ! -e "$install_dir"
check "uninstaller leaves the results and the model cache" \
  test -f "$out/目次.txt" -a -d "$music_cd" -a -e "$local_appdata/cache/hakowake/models/whisper-base/model.bin"

echo "release_e2e: $passed passed, $failed failed"
[ $failed -eq 0 ]
