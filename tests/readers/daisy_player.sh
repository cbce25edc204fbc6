#!/bin/sh
# Opens a DAISY book in Debian's daisy-player in a terminal and prints what the player shows.
# daisy-player lists the ALSA cards from /proc/asound/cards before it shows a book, and stops when
# the machine has no sound card: in a private mount namespace a small stand-in for /proc holds one
# card line. Exit 77 when no such namespace can be made here.
# Usage: daisy_player.sh BOOK_FOLDER HOME_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/private_mounts.sh" '
  mount -t tmpfs none /proc
  mkdir -p /proc/asound
  printf " 0 [Dummy          ]: Dummy - Dummy\n                      Dummy 1\n" > /proc/asound/cards
  exec python3 "$1" "$2" daisy-player -n -i -c /dev/null "$3"
' "$here/terminal_screen.py" "$2" "$1"
