#!/usr/bin/env bash
# Installs what is missing, builds the front end and the program into build/.
#   build.sh            with the C++ tests (what the test command installs and builds)
#   build.sh program [PACKAGE...]
#                       the program alone (what the run command installs and builds), and the
#                       Debian packages named installed with what it needs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-all} in
  all) setup=(test) tests=ON targets=() ;;
  program) setup=(run "${@:2}") tests=OFF targets=(--target belvarro) ;;
  *) echo "usage: build.sh [program [PACKAGE...]]" >&2; exit 2 ;;
esac
bash "$root/scripts/setup.sh" "${setup[@]}"
source "$root/scripts/node-env.sh"

if [[ -f $root/ui/package.json ]]; then
  cd "$root/ui"
  # npm ci only when the lock file changed since the last install
  stamp=node_modules/.belvarro-lock
  if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
  if [[ -f index.html ]]; then npm run --silent build >/dev/null; fi
fi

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
