#!/usr/bin/env bash
# Builds everything and runs every test: C++ (CTest), front end (Vitest), browser (Playwright)
# and end-to-end tests of the real program. Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/test-results
passed=0 failed=0

tally() {  # stage passed failed
  echo "== $1: $2 passed, $3 failed"
  passed=$((passed + $2)); failed=$((failed + $3))
}

if ! bash "$root/scripts/build.sh"; then
  tally build 0 1
  echo "$passed passed, $failed failed"; exit 1
fi
mkdir -p "$out"
source "$root/scripts/node-env.sh"

ctest_stage() {  # name build-folder [ctest arguments...]
  local name=$1 dir=$2 rc line; shift 2
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@") >"$out/$name.log" 2>&1
  rc=$?
  # Show the failed cases with their output (CTest prints the output of failures only).
  if [[ $rc -ne 0 ]]; then
    grep -E '\*\*\*(Failed|Exception|Timeout)|Not Run|\(Failed\)' "$out/$name.log" | head -50
    sed -n '/The following tests FAILED/,$p' "$out/$name.log"
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out/$name.log" | tail -1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    tally "$name" $((BASH_REMATCH[2] - BASH_REMATCH[1])) "${BASH_REMATCH[1]}"
  elif [[ $rc -ne 0 ]]; then
    tail -20 "$out/$name.log"; tally "$name" 0 1
  fi
}

# C++ unit and integration tests
ctest_stage ctest "$root/build"

# Instrumented builds with clang, each in a folder of its own and of only the targets it runs:
# every C++ test under AddressSanitizer with UBSan (build-address, which also holds the libFuzzer
# targets: the one instrumented build of the libraries serves both), the tests that start threads
# or coroutines under ThreadSanitizer (build-thread), and a few seconds of libFuzzer on every
# target from its corpus (docs/fuzzing.md). They are built at low priority in the background while
# the front-end and end-to-end suites run, which mostly wait on a browser or a window, and run
# once those are done.
clang_build() {  # folder log-name cmake-options... -- targets...
  local dir=$root/$1 log=$out/$2.build.log; shift 2
  local opts=() ; while [[ $1 != -- ]]; do opts+=("$1"); shift; done; shift
  : >"$log"
  if [[ ! -f $dir/build.ninja ]]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "${opts[@]}" >>"$log" 2>&1 || return 1
  fi
  local targets=() target fuzz_targets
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
  nice cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}" >>"$log" 2>&1
}
# Under ThreadSanitizer: every test executable whose cases start threads or coroutines. The Qt
# shell's test (shell_bridge_test) is left out: Qt and Chromium are not instrumented, so their
# locks are invisible and every hand-over between their threads and ours would be a false report.
thread_targets=(foundation_tests app_tests actions_tests ha_mqtt_client_test ha_discovery_test ha_link_test
                sound_tests toast_tests update_tests)
clang_builds() {  # writes <kind>.built for each tree that built
  rm -f "$out"/*.built "$out/fuzz.targets"
  clang_build build-address address -DBELVARRO_FUZZ=ON -- belvarro_cpp_tests fuzz \
    && touch "$out/address.built"
  clang_build build-thread thread -DBELVARRO_SANITIZE=thread -DBELVARRO_BUILD_APP=OFF -- "${thread_targets[@]}" \
    && touch "$out/thread.built"
}
clang_builds &
clang_pid=$!
trap 'kill "$clang_pid" 2>/dev/null' EXIT

clang_stages() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # Every case of the targets built there (the others only leave a "_NOT_BUILT" placeholder); the
  # foundation.* checks are scripts, run in the plain build.
  local sanitized_skip='_NOT_BUILT$|^foundation\.' kind target corpus found
  for kind in address thread; do
    if [[ -f $out/$kind.built ]]; then
      ctest_stage "$kind" "$root/build-$kind" -E "$sanitized_skip"
    else
      tail -30 "$out/$kind.build.log"; tally "$kind" 0 1
    fi
  done
  if [[ ! -f $out/address.built || ! -s $out/fuzz.targets ]]; then
    tally fuzz 0 1; return
  fi
  # Ten seconds of each target on its corpus, as many at once as there are cores.
  local running=0
  while read -r target; do
    corpus=$root/fuzz/corpus/$target
    found=$out/fuzz-$target; rm -rf "$found" "$found.rc"; mkdir -p "$found"
    ( "$root/build-address/fuzz/fuzz_$target" -max_total_time=10 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$found/" "$found" "$corpus" >"$out/fuzz-$target.log" 2>&1
      echo $? >"$found.rc" ) &
    running=$((running + 1))
    if ((running >= $(nproc))); then wait -n; running=$((running - 1)); fi
  done <"$out/fuzz.targets"
  wait
  while read -r target; do
    if [[ $(cat "$out/fuzz-$target.rc" 2>/dev/null) == 0 ]]; then
      tally "fuzz $target" 1 0
    else
      tail -40 "$out/fuzz-$target.log"; tally "fuzz $target" 0 1
    fi
  done <"$out/fuzz.targets"
}

# The Windows half, built with MinGW-w64 in build-windows/ and run under Wine (docs/windows.md):
# built at low priority in the background like the clang trees, run at the end.
BELVARRO_WINDOWS_BUILD_ONLY=1 nice bash "$root/scripts/windows-tests.sh" >"$out/windows.build.log" 2>&1 &
windows_pid=$!
trap 'kill "$clang_pid" "$windows_pid" 2>/dev/null' EXIT

# Node-based suites: Vitest, then node:test suites (browser and end-to-end)
cd "$root/ui"
if compgen -G "src/**/*.test.ts" >/dev/null || find src -name '*.test.ts' 2>/dev/null | grep -q .; then
  npx vitest run --reporter=dot --reporter=json --outputFile="$out/vitest.json" >"$out/vitest.log" 2>&1
  vitest_rc=$?
  read -r p f < <(node -e 'try{const r=require(process.argv[1]);console.log(r.numPassedTests,r.numFailedTests+(r.numRuntimeErrorTestSuites||0))}catch{console.log(0,1)}' "$out/vitest.json")
  if [[ $vitest_rc -ne 0 && $f -eq 0 ]]; then f=1; fi
  [[ $f -ne 0 ]] && tail -60 "$out/vitest.log"
  tally vitest "$p" "$f"
fi

node_suite() {  # name folder
  local name=$1 dir=$2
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
  tally "$name" "$p" "$f"
}
node_suite browser "$root/ui/browser-tests"
node_suite e2e "$root/tests/e2e"

cd "$root"
# Both background builds are reaped here, before the fuzz stage's own waits could reap them.
wait "$clang_pid"
wait "$windows_pid"; windows_built=$?
trap - EXIT
clang_stages

if [[ $windows_built -eq 0 ]]; then
  export BELVARRO_WINEPREFIX=$root/build-windows/wine-prefix
  bash "$root/scripts/wine-prefix.sh" start
  ctest_stage windows "$root/build-windows"
  bash "$root/scripts/wine-prefix.sh" stop
else
  tail -30 "$out/windows.build.log"; tally windows 0 1
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
