#!/bin/sh
# Runs the shell commands $1 (with the further arguments as $1, $2, ...) in a private mount
# namespace, where they may mount a small tmpfs or cover a folder without touching the machine.
# Exit 77 when no such namespace can be made here.
set -eu
script=$1
shift
for flags in "--user --map-root-user --mount" "--mount"; do
  # shellcheck disable=SC2086
  if unshare $flags true 2>/dev/null; then exec unshare $flags sh -c "$script" private_mounts "$@"; fi
done
echo "private_mounts.sh: no mount namespace can be made here" >&2
exit 77
