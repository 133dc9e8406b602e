#!/usr/bin/env bash
# Installs what is missing, builds the front end and the program into build/.
#   build.sh            with the C++ tests (what the test command installs and builds)
#   build.sh program [PACKAGE...]
#                       the program alone (what the run command installs and builds), and the
#                       Debian packages named installed with what it needs
#   build.sh ui         the set-up of the tests and the front end alone
#   build.sh cpp        build/ with the C++ tests alone: no set-up, the front end as it is
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
setup=(test) ui=1 cpp=1 tests=ON targets=()
case ${1:-all} in
  all) ;;
  program) setup=(run "${@:2}") tests=OFF targets=(--target belvarro) ;;
  ui) cpp=0 ;;
  cpp) setup=() ui=0 ;;
  *) echo "usage: build.sh [program [PACKAGE...] | ui | cpp]" >&2; exit 2 ;;
esac
if ((${#setup[@]})); then bash "$root/scripts/setup.sh" "${setup[@]}"; fi
source "$root/scripts/node-env.sh"

if ((ui)) && [[ -f $root/ui/package.json ]]; then
  cd "$root/ui"
  # npm ci only when the lock file changed since the last install
  stamp=node_modules/.belvarro-lock
  if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
  if [[ -f index.html ]]; then npm run --silent build >/dev/null; fi
fi
((cpp)) || exit 0

cd "$root"
# A folder the run command made without the tests gets them when the tests are wanted; one made
# with them keeps them (the program is built the same either way).
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBELVARRO_BUILD_TESTS=$tests >/dev/null
elif [[ $tests == ON ]] && grep -q '^BELVARRO_BUILD_TESTS:BOOL=OFF$' build/CMakeCache.txt 2>/dev/null; then
  cmake -B build -DBELVARRO_BUILD_TESTS=ON >/dev/null
fi
# Progress lines are dropped; the build's own status is the script's (pipefail).
status=0
cmake --build build --parallel "$(nproc)" "${targets[@]}" | { grep -vE '^\[[0-9]+/[0-9]+\]' || true; } || status=$?
exit "$status"
