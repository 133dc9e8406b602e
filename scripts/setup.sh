#!/usr/bin/env bash
# Installs the Debian packages that are missing and a Node the front end builds with. Quiet and
# quick when all is there.
#   setup.sh run [PACKAGE...]   what building and running the program needs
#                               (scripts/apt-packages-run.txt), and the packages named
#   setup.sh test               that and what the tests add (scripts/apt-packages.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive

lists=("$here/apt-packages-run.txt")
case ${1:-test} in
  run) ;;
  test) lists+=("$here/apt-packages.txt") ;;
  *) echo "usage: setup.sh run [PACKAGE...] | setup.sh test" >&2; exit 2 ;;
esac
(($#)) && shift
mapfile -t wanted < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')
wanted+=("$@")
missing=()
for p in "${wanted[@]}"; do
  # node and npm may come from outside Debian's packages on a prepared machine
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  # apt needs root: a desktop user gets it through sudo
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: installing packages needs root or sudo; as root run: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  fi
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A Node the front-end tools run on (Debian's may be too old)
source "$here/node-env.sh"
