#!/usr/bin/env bash
# Runs a Windows executable under Wine, in the build's own prefix (made on first use):
#   wine_run.sh PROGRAM.exe [ARGUMENTS...]
# BELVARRO_WINEPREFIX names the prefix; by default build-windows/wine-prefix beside the program's
# build folder.
exec "$(dirname "$0")/../../scripts/wine-prefix.sh" run "$@"
