#!/usr/bin/env bash
# Builds everything and runs every test: C++ (CTest; again under AddressSanitizer and
# ThreadSanitizer, and the Windows half under Wine), a few seconds of every fuzz target, front end
# (Vitest), browser (Playwright) and end-to-end tests of the real program. Each stage's line gives
# its time, e.g. "== ctest: 495 passed, 0 failed (95 s)"; the last line is "N passed, N failed",
# and the exit status is non-zero when a test failed.
#
# The order is made for a machine with two cores: the instrumented and Windows trees build in the
# background at low priority once build/ is built, one after the other; the browser and end-to-end
# suites, which mostly wait on a browser or a window, run in the background too, beside the C++
# suites; each tree's tests start as soon as it is built. Background stages keep their output and
# print it at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/test-results
mkdir -p "$out"
counts=$out/counts
: >"$counts"

tally() {  # stage passed failed seconds
  echo "== $1: $2 passed, $3 failed ($4 s)"
  echo "$2 $3" >>"$counts"
}
finish() {
  local p f
  read -r p f < <(awk '{p += $1; f += $2} END {print p + 0, f + 0}' "$counts")
  echo "$p passed, $f failed"
  [[ $f -eq 0 ]]
}
# The background stages, ended with what they started when the command ends early.
pids=()
kill_tree() {
  local pid child
  for pid in "$@"; do
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill_tree "$child"; done
    kill "$pid" 2>/dev/null
  done
}
trap 'kill_tree "${pids[@]}"' EXIT

start=$SECONDS
if ! bash "$root/scripts/setup.sh" test; then
  tally setup 0 1 $((SECONDS - start)); finish; exit 1
fi
echo "== setup: done ($((SECONDS - start)) s)"
source "$root/scripts/node-env.sh"
# The front end first: every tree embeds ui/dist.
start=$SECONDS
if ! bash "$root/scripts/build.sh" ui; then
  tally ui 0 1 $((SECONDS - start)); finish; exit 1
fi
echo "== ui: built ($((SECONDS - start)) s)"

# Instrumented builds with clang, each in a folder of its own and of only the targets it runs:
# every C++ test under AddressSanitizer with UBSan (build-address, which also holds the libFuzzer
# targets: the one instrumented build of the libraries serves both), the tests that start threads
# or coroutines under ThreadSanitizer (build-thread), and a few seconds of libFuzzer on every
# target from its corpus (docs/fuzzing.md).
clang_build() {  # folder kind cmake-options... -- targets...   writes <kind>.built when built
  local dir=$root/$1 kind=$2 log=$out/$2.build.log start=$SECONDS; shift 2
  local opts=() ; while [[ $1 != -- ]]; do opts+=("$1"); shift; done; shift
  : >"$log"
  local targets=() target fuzz_targets status=0
  if [[ ! -f $dir/build.ninja ]]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "${opts[@]}" >>"$log" 2>&1 || status=1
  fi
  for target in "$@"; do
    if [[ $target == fuzz ]]; then
      # Every libFuzzer target, as fuzz/CMakeLists.txt names them.
      read -r -a fuzz_targets < <(sed -n 's/^BELVARRO_FUZZ_TARGETS:INTERNAL=//p' "$dir/CMakeCache.txt" | tr ';' ' ')
      printf '%s\n' "${fuzz_targets[@]}" >"$out/fuzz.targets"
      targets+=("${fuzz_targets[@]/#/fuzz_}")
    else
      targets+=("$target")
    fi
  done
  ((status)) || nice cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}" >>"$log" 2>&1 || status=1
  echo "$status $((SECONDS - start))" >"$out/$kind.built"
}
# Under ThreadSanitizer: every test executable whose cases start threads or coroutines. The Qt
# shell's test (shell_bridge_test) is left out: Qt and Chromium are not instrumented, so their
# locks are invisible and every hand-over between their threads and ours would be a false report.
thread_targets=(foundation_tests app_tests actions_tests ha_mqtt_client_test ha_discovery_test ha_link_test
                sound_tests toast_tests update_tests)

start=$SECONDS
if ! bash "$root/scripts/build.sh" cpp; then
  tally build 0 1 $((SECONDS - start)); finish; exit 1
fi
echo "== build: build/ built ($((SECONDS - start)) s)"

# The other trees build in the background once build/ is built (it has the cores until then), one
# after the other at low priority, each with every core: each tree's tests then run beside the next
# tree's build, and what follows the last build is the shortest suite, the Windows one.
rm -f "$out"/*.built "$out/fuzz.targets"
{
  clang_build build-address address -DBELVARRO_FUZZ=ON -- belvarro_cpp_tests fuzz
  clang_build build-thread thread -DBELVARRO_SANITIZE=thread -DBELVARRO_BUILD_APP=OFF -- "${thread_targets[@]}"
  # The Windows half, built with MinGW-w64 in build-windows/ and run under Wine (docs/windows.md).
  start=$SECONDS
  BELVARRO_WINDOWS_BUILD_ONLY=1 nice bash "$root/scripts/windows-tests.sh" >"$out/windows.build.log" 2>&1
  echo "$? $((SECONDS - start))" >"$out/windows.built"
} &
trees_pid=$!
pids+=($trees_pid)

ctest_stage() {  # name build-folder [ctest arguments...]
  local name=$1 dir=$2 rc line start=$SECONDS; shift 2
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@") >"$out/$name.log" 2>&1
  rc=$?
  # Show the failed cases with their output (CTest prints the output of failures only).
  if [[ $rc -ne 0 ]]; then
    grep -E '\*\*\*(Failed|Exception|Timeout)|Not Run|\(Failed\)' "$out/$name.log" | head -50
    sed -n '/The following tests FAILED/,$p' "$out/$name.log"
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out/$name.log" | tail -1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    tally "$name" $((BASH_REMATCH[2] - BASH_REMATCH[1])) "${BASH_REMATCH[1]}" $((SECONDS - start))
  elif [[ $rc -ne 0 ]]; then
    tail -20 "$out/$name.log"; tally "$name" 0 1 $((SECONDS - start))
  fi
}

node_suite() {  # name folder
  local name=$1 dir=$2 start=$SECONDS
  [[ -d $dir ]] && find "$dir" -name '*.test.mjs' | grep -q . || return 0
  node --test --test-concurrency=1 --test-reporter=spec --test-reporter-destination=stdout \
       --test-reporter=tap --test-reporter-destination="$out/$name.tap" \
       $(find "$dir" -name '*.test.mjs' | sort) >"$out/$name.log" 2>&1
  local rc=$? p f
  # A test cancelled because its suite's set-up failed did not pass either.
  p=$(grep -E '^# pass ' "$out/$name.tap" | awk '{print $3}')
  f=$(grep -E '^# (fail|cancelled) ' "$out/$name.tap" | awk '{n += $3} END {print n + 0}')
  p=${p:-0}
  if [[ $rc -ne 0 && $f -eq 0 ]]; then f=1; fi
  [[ $f -ne 0 ]] && grep -vE '^\s*✔' "$out/$name.log" | tail -80
  tally "$name" "$p" "$f" $((SECONDS - start))
}

# The suites that mostly wait on a browser or a window, in the background beside the C++ suites
# and the builds; their output is printed at the end.
(
  cd "$root/ui"
  node_suite browser "$root/ui/browser-tests"
  node_suite e2e "$root/tests/e2e"
) >"$out/window-suites.out" 2>&1 &
window_pid=$!
pids+=($window_pid)

# Front end
cd "$root/ui"
if find src -name '*.test.ts' 2>/dev/null | grep -q .; then
  start=$SECONDS
  npx vitest run --reporter=dot --reporter=json --outputFile="$out/vitest.json" >"$out/vitest.log" 2>&1
  vitest_rc=$?
  read -r p f < <(node -e 'try{const r=require(process.argv[1]);console.log(r.numPassedTests,r.numFailedTests+(r.numRuntimeErrorTestSuites||0))}catch{console.log(0,1)}' "$out/vitest.json")
  if [[ $vitest_rc -ne 0 && $f -eq 0 ]]; then f=1; fi
  [[ $f -ne 0 ]] && tail -60 "$out/vitest.log"
  tally vitest "$p" "$f" $((SECONDS - start))
fi
cd "$root"

# C++ unit and integration tests
ctest_stage ctest "$root/build"

built() {  # kind pid: waits for the background build of <kind> (process pid); true when it built
  local status=1 seconds=0
  # The file is written at the build's end; a process that ended without it was killed.
  while [[ ! -s $out/$1.built ]] && kill -0 "$2" 2>/dev/null; do sleep 2; done
  if [[ -s $out/$1.built ]]; then
    read -r status seconds <"$out/$1.built"
  else
    echo "build-$1: the background build ended without a status" >>"$out/$1.build.log"
  fi
  if [[ $status -eq 0 ]]; then
    echo "== build-$1: built ($seconds s)"
  else
    tail -30 "$out/$1.build.log"; echo "== build-$1: FAILED ($seconds s)"
  fi
  [[ $status -eq 0 ]]
}

fuzz_stage() {  # ten seconds of each target on its corpus, as many at once as there are cores
  local running=0 target corpus found start=$SECONDS
  if [[ ! -s $out/fuzz.targets ]]; then tally fuzz 0 1 0; return; fi
  while read -r target; do
    corpus=$root/fuzz/corpus/$target
    found=$out/fuzz-$target; rm -rf "$found" "$found.rc"; mkdir -p "$found"
    ( "$root/build-address/fuzz/fuzz_$target" -max_total_time=10 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$found/" "$found" "$corpus" >"$out/fuzz-$target.log" 2>&1
      echo $? >"$found.rc" ) &
    running=$((running + 1))
    if ((running >= $(nproc))); then wait -n; running=$((running - 1)); fi
  done <"$out/fuzz.targets"
  # Only the fuzz runs are children of this subshell: the background stages are its parent's.
  wait
  while read -r target; do
    if [[ $(cat "$out/fuzz-$target.rc" 2>/dev/null) == 0 ]]; then
      tally "fuzz $target" 1 0 $((SECONDS - start))
    else
      tail -40 "$out/fuzz-$target.log"; tally "fuzz $target" 0 1 $((SECONDS - start))
    fi
  done <"$out/fuzz.targets"
}

# Each tree's tests as soon as it is built; the fuzz targets, which are in the address tree, after
# its tests.
clang_stages() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # Every case of the targets built there (the others only leave a "_NOT_BUILT" placeholder); the
  # foundation.* checks are scripts, run in the plain build.
  local sanitized_skip='_NOT_BUILT$|^foundation\.' kind target corpus found
  for kind in address thread; do
    if built "$kind" "$trees_pid"; then
      ctest_stage "$kind" "$root/build-$kind" -E "$sanitized_skip"
      [[ $kind == address ]] && (fuzz_stage)
    else
      tally "$kind" 0 1 0
      [[ $kind == address ]] && tally fuzz 0 1 0
    fi
  done
}
clang_stages

if built windows "$trees_pid"; then
  export BELVARRO_WINEPREFIX=$root/build-windows/wine-prefix
  bash "$root/scripts/wine-prefix.sh" start
  ctest_stage windows "$root/build-windows"
  bash "$root/scripts/wine-prefix.sh" stop
else
  tally windows 0 1 0
fi

wait "$window_pid"
cat "$out/window-suites.out"
trap - EXIT
finish
