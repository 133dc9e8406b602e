#!/usr/bin/env bash
# Builds the program (scripts/build.sh) and the bare baseline (into build-bench/), then runs the
# side-by-side bench; its arguments go to bench/bench.mjs (--runs N, --idle-seconds S,
# --presses K, --out FILE, --compare FILE, --no-flood). --no-build skips building the program,
# for a tree built already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_program=1
args=()
for a in "$@"; do
  if [[ $a == --no-build ]]; then build_program=0; else args+=("$a"); fi
done

if ((build_program)); then bash "$root/scripts/build.sh"; fi
source "$root/scripts/node-env.sh"
if [[ ! -x $root/build/src/belvarro || ! -f $root/ui/dist/index.html ]]; then
  echo "bench: no built program (build/src/belvarro and ui/dist); run without --no-build" >&2
  exit 1
fi
if [[ ! -f $root/build-bench/build.ninja ]]; then
  cmake -S "$root/bench/baseline" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$root/build-bench" --parallel 3 | { grep -vE '^\[[0-9]+/[0-9]+\]' || true; }

exec node "$root/bench/bench.mjs" "${args[@]}"
