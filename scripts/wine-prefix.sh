#!/usr/bin/env bash
# The Wine prefix the Windows tests run in, made once and reused:
#   wine-prefix.sh prepare          makes it if it is not there (or is from an older recipe)
#   wine-prefix.sh run PROGRAM ...  runs a Windows program in it
#   wine-prefix.sh start            keeps one wine server up until `stop`, its services started, so
#                                   that tests started side by side do not race to start it
#   wine-prefix.sh stop             ends its wine server
# BELVARRO_WINEPREFIX names the folder (default: build-windows/wine-prefix of this checkout).
# The user of the prefix has a name with non-ASCII letters and a blank, so every path under the
# profile (the roaming folder) carries them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${BELVARRO_WINEPREFIX:-$root/build-windows/wine-prefix}
# Wine names Unix files in the locale's character set: without UTF-8, the user's and the tests'
# non-ASCII letters have no file name.
export LC_ALL=C.UTF-8
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts, no desktop integration.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export USER="Zoë Ångström" USERNAME="Zoë Ångström" LOGNAME="Zoë Ångström"
# Bump when the recipe below changes: an existing prefix is then made again.
recipe=1

prepare() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ -f $WINEPREFIX/.belvarro-recipe && $(<"$WINEPREFIX/.belvarro-recipe") == "$recipe" ]]; then
    return
  fi
  rm -rf "$WINEPREFIX"
  wineboot --init >"$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log" >&2; return 1; }
  wineserver --wait
  echo "$recipe" >"$WINEPREFIX/.belvarro-recipe"
}

case ${1:-} in
  prepare) prepare ;;
  run) shift; prepare; exec 9>&-; exec wine "$@" ;;
  start)
    prepare; exec 9>&-
    wineserver -p 2>/dev/null || true  # one may be up already
    # Its first program starts the prefix's services, which keep the standard streams they were
    # given: none of a test's, which its runner would wait on.
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) echo "usage: wine-prefix.sh prepare | run PROGRAM [ARGS...] | start | stop" >&2; exit 2 ;;
esac
