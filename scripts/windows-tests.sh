#!/usr/bin/env bash
# The Windows tests alone (docs/windows.md): builds the MinGW tree build-windows/ (made once,
# then only what changed), makes its Wine prefix if it is not there, and runs the tests under
# Wine with CTest. Extra arguments go to ctest (e.g. -R windows.AutostartRegistry).
#   BELVARRO_WINDOWS_BUILD_ONLY=1  builds and stops (the test command builds in the background)
#   BELVARRO_WINDOWS_BUILD=<dir>   another build folder (default build-windows/); its prefix is
#                                  <dir>/wine-prefix unless BELVARRO_WINEPREFIX names one
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BELVARRO_WINDOWS_BUILD:-$root/build-windows}
export BELVARRO_WINEPREFIX=${BELVARRO_WINEPREFIX:-$dir/wine-prefix}
bash "$root/scripts/setup.sh" test
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBELVARRO_BUILD_APP=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.toolchain.cmake" >/dev/null
fi
# The prefix is made while the build runs (it waits mostly on Wine's own start-up).
bash "$root/scripts/wine-prefix.sh" prepare &
prefix_pid=$!
status=0
cmake --build "$dir" --parallel "$(nproc)" | { grep -vE '^\[[0-9]+/[0-9]+\]' || true; } || status=$?
wait "$prefix_pid" || status=1
[[ $status -eq 0 && -z ${BELVARRO_WINDOWS_BUILD_ONLY:-} ]] || exit "$status"

# One wine server for the whole run, instead of one started by each test.
bash "$root/scripts/wine-prefix.sh" start
trap 'bash "$root/scripts/wine-prefix.sh" stop' EXIT
cd "$dir" && ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
