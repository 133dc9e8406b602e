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

# C++ unit and integration tests
cd "$root/build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" >"$out/ctest.log" 2>&1
ctest_rc=$?
# Show the failed cases with their output (CTest prints the output of failures only).
if [[ $ctest_rc -ne 0 ]]; then
  grep -E '\*\*\*(Failed|Exception|Timeout)|Not Run|\(Failed\)' "$out/ctest.log" | head -50
  sed -n '/The following tests FAILED/,$p' "$out/ctest.log"
fi
line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out/ctest.log" | tail -1)
if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
  tally ctest $((BASH_REMATCH[2] - BASH_REMATCH[1])) "${BASH_REMATCH[1]}"
elif [[ $ctest_rc -ne 0 ]]; then
  tail -20 "$out/ctest.log"; tally ctest 0 1
fi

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
  p=$(grep -E '^# pass ' "$out/$name.tap" | awk '{print $3}'); f=$(grep -E '^# fail ' "$out/$name.tap" | awk '{print $3}')
  p=${p:-0}; f=${f:-0}
  if [[ $rc -ne 0 && $f -eq 0 ]]; then f=1; fi
  [[ $f -ne 0 ]] && grep -vE '^\s*✔' "$out/$name.log" | tail -80
  tally "$name" "$p" "$f"
}
node_suite browser "$root/ui/browser-tests"
node_suite e2e "$root/tests/e2e"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
