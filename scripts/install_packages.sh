#!/usr/bin/env bash
# Installs the named Debian packages that are missing, quietly; says which first. Nothing when all are
# there. Used by the scripts that need packages beyond scripts/setup.sh's.
#   scripts/install_packages.sh WHO PACKAGE...   (WHO prefixes the one line it prints)
set -euo pipefail
who=$1
shift
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "$who: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
