#!/usr/bin/env bash
# Builds the program (installing what it needs and is missing) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
no_display=0
[[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]] && no_display=1
# Xvfb is installed only where it is needed.
extra=()
((no_display)) && extra=(xvfb)
bash "$root/scripts/build.sh" program "${extra[@]}"
exe=$root/build/src/belvarro
if [[ ! -x $exe ]]; then
  echo "run: the program is not built yet (build/src/belvarro is missing)" >&2
  exit 1
fi
if ((no_display)); then
  # Xvfb picks a free display and writes its number once it accepts clients. -noreset: otherwise
  # it resets whenever its last client leaves, dropping a connection that is just being set up.
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; rm -f "$display_file"' EXIT
  until [[ -s $display_file ]]; do
    if ! kill -0 "$xvfb" 2>/dev/null; then echo "run: Xvfb did not start" >&2; exit 1; fi
    sleep 0.1
  done
  export DISPLAY=:$(<"$display_file")
  echo "run: no display found; started the program under Xvfb (DISPLAY=$DISPLAY)." >&2
  echo "run: on a desktop, run this command from a graphical session to see its windows." >&2
fi
# Chromium's sandbox refuses to run as root.
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
cd "${BELVARRO_WORKDIR:-$PWD}"
# In the background so that a TERM or INT for this script reaches the program and the Xvfb
# started above is ended after it.
"$exe" "$@" &
program=$!
trap 'kill -TERM "$program" 2>/dev/null' INT TERM
status=0
wait "$program" || status=$?
# A trapped signal ends the first wait early; the second gives the program's own status.
if kill -0 "$program" 2>/dev/null; then
  status=0
  wait "$program" || status=$?
fi
exit "$status"
