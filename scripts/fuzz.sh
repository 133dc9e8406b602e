#!/usr/bin/env bash
# Runs every libFuzzer target for the given minutes each (default 10), as many at once as there are
# cores (when there are more cores than targets, each target gets several workers). What a run
# finds is kept: new inputs are merged into fuzz/corpus/<target> with -merge=1 (only those that
# reach code the corpus did not, each as short as found), and an input that fails a target is
# minimised into fuzz/corpus/<target>/ as well, where the test command then replays it until the
# fault is mended. Prints the runs per target; exits non-zero when a target failed.
#   bash scripts/fuzz.sh [minutes]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-10}
if ! [[ $minutes =~ ^[0-9]+$ ]] || ((minutes < 1)); then
  echo "usage: scripts/fuzz.sh [minutes]  (a whole number of minutes per target)" >&2; exit 2
fi
dir=$root/build-fuzz
out=$dir/findings
cores=$(nproc)

if [[ ! -f $dir/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBELVARRO_FUZZ=ON -DBELVARRO_BUILD_APP=OFF -DBELVARRO_BUILD_TESTS=OFF >/dev/null || exit 1
fi
# The list of targets is kept in fuzz/CMakeLists.txt alone.
read -r -a targets < <(sed -n 's/^BELVARRO_FUZZ_TARGETS:INTERNAL=//p' "$dir/CMakeCache.txt" | tr ';' ' ')
if ((${#targets[@]} == 0)); then echo "no fuzz targets configured in $dir" >&2; exit 1; fi
cmake --build "$dir" --parallel "$cores" --target "${targets[@]/#/fuzz_}" >/dev/null || {
  echo "building the fuzz targets failed; run: cmake --build $dir" >&2; exit 1; }

workers=$((cores / ${#targets[@]})); ((workers < 1)) && workers=1
slots=$((cores / workers))

fuzz_one() {  # target
  local t=$1 corpus=$root/fuzz/corpus/$1 work=$out/$1 log=$out/$1.log fork=() rc crash
  rm -rf "$work"; mkdir -p "$work/new" "$corpus"
  ((workers > 1)) && fork=(-fork="$workers")
  "$dir/fuzz/fuzz_$t" "${fork[@]}" -max_total_time=$((minutes * 60)) -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/new" "$corpus" >"$log" 2>&1
  rc=$?
  "$dir/fuzz/fuzz_$t" -merge=1 "$corpus" "$work/new" >>"$log.merge" 2>&1
  for crash in "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-*; do
    [[ -f $crash ]] || continue
    "$dir/fuzz/fuzz_$t" -minimize_crash=1 -runs=20000 -exact_artifact_path="$crash.min" "$crash" \
      >>"$log.minimize" 2>&1
    [[ -s $crash.min ]] || cp "$crash" "$crash.min"
    cp "$crash.min" "$corpus/$(basename "$crash")"
    echo "fuzz_$t: failing input kept as fuzz/corpus/$t/$(basename "$crash") (log: $log)"
  done
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -1)
  [[ -n $runs ]] || runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  if [[ $rc -eq 0 ]]; then
    echo "fuzz_$t: clean, ${runs:-?} runs in $minutes min, corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "fuzz_$t: FAILED (exit $rc) after ${runs:-?} runs; see $log"; tail -30 "$log"
  fi
  return $rc
}

mkdir -p "$out"
echo "fuzzing ${#targets[@]} targets for $minutes min each, $slots at a time with $workers worker(s) each"
failed=0 running=0 pids=()
for t in "${targets[@]}"; do
  fuzz_one "$t" & pids+=($!); running=$((running + 1))
  if ((running >= slots)); then wait -n || failed=1; running=$((running - 1)); fi
done
while ((running > 0)); do wait -n || failed=1; running=$((running - 1)); done
exit $failed
