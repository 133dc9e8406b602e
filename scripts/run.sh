#!/usr/bin/env bash
# Builds the program (installing what is missing) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
exe=$root/build/src/belvarro
if [[ ! -x $exe ]]; then
  echo "run: the program is not built yet (build/src/belvarro is missing)" >&2
  exit 1
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display found; starting the program under Xvfb (DISPLAY=:99)." >&2
  echo "run: on a desktop, run this command from a graphical session to see its windows." >&2
  Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
fi
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
cd "${BELVARRO_WORKDIR:-$PWD}"
exec "$exe" "$@"
