#!/usr/bin/env bash
# Installs what is missing, builds the front end and the program into build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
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
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Progress lines are dropped; the build's own status is the script's (pipefail).
status=0
cmake --build build --parallel "$(nproc)" | { grep -vE '^\[[0-9]+/[0-9]+\]' || true; } || status=$?
exit "$status"
