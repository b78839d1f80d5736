#!/usr/bin/env bash
# The test command.
#   scripts/test.sh          installs what the tests need, then builds and tests three trees:
#                            build/ (plain) and build-sanitize/ (AddressSanitizer and
#                            UndefinedBehaviorSanitizer) each run every test (the plain one
#                            adds the valgrind runs, the lint, the install test, the Ansible
#                            rollout, the pages in a headless browser and the benchmark's
#                            smoke mode); build-fuzz/ holds the fuzz targets, built with
#                            clang, each run for QBX_FUZZ_SECONDS (default 120 s shared
#                            among them).
#   scripts/test.sh --quick  build/ and its unit and system tests only, for the edit-test loop.
# Every step runs whatever an earlier one did. The last line counts what ran: "all: N passed,
# N failed", and ", N skipped" when tests were skipped (their tool is not installed; with CI
# set that fails them instead). The status is 0 only when nothing failed.
set -Eeuo pipefail
trap 'echo "FAILED: ${0##*/}, line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh test
jobs=$(nproc)
passed=0
failed=0
skipped=0
failures=()

# The value of the attribute NAME of the test suite of a ctest JUnit report.
suite_count() {  # REPORT NAME
  sed -n "/^[[:space:]]*$2=\"[0-9]*\"\$/ {s/[^0-9]//g; p; q}" "$1"
}

# Builds DIR with FLAGS... and runs its tests (ctest ARGUMENTS after --); adds their counts.
build_and_test() {  # DIR FLAG... -- CTEST_ARGUMENT...
  local dir=$1; shift
  local flags=()
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  echo "== $dir"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" "${flags[@]}" >"$dir/configure.log" 2>&1 ||
     ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/configure.log" "$dir/build.log" 2>/dev/null || true
    echo "FAILED: the build of $dir (logs: $dir/configure.log, $dir/build.log)"
    failed=$((failed + 1)); failures+=("build of $dir")
    return
  fi
  local report=$PWD/$dir/ctest-report.xml
  rm -f "$report"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --output-junit "$report" "$@" ||
    failures+=("tests of $dir")
  if [ ! -s "$report" ]; then
    echo "FAILED: ctest of $dir wrote no report"
    failed=$((failed + 1)); failures+=("ctest of $dir")
    return
  fi
  local tests failures_here skipped_here disabled
  tests=$(suite_count "$report" tests)
  failures_here=$(suite_count "$report" failures)
  skipped_here=$(suite_count "$report" skipped)
  disabled=$(suite_count "$report" disabled)
  # Each skipped test and why: the line after a test's "Skipped", or else its first line.
  awk '/status="notrun"/ {match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
                          on = 1; first = ""; reason = ""; next}
       on && after {reason = $0; after = 0}
       on && /<system-out>/ {sub(/.*<system-out>/, ""); first = $0}
       on && /: Skipped$/ {after = 1}
       on && /<\/testcase>/ {print "skipped: " name ": " (reason != "" ? reason : first); on = 0}' "$report"
  passed=$((passed + tests - failures_here - skipped_here - disabled))
  failed=$((failed + failures_here))
  skipped=$((skipped + skipped_here + disabled))
}

if $quick; then
  build_and_test build -DQBX_SANITIZE=OFF -DQBX_BUILD_TESTS=ON -DQBX_WERROR=ON -- -L '^(unit|system)$'
else
  build_and_test build -DQBX_SANITIZE=OFF -DQBX_BUILD_TESTS=ON -DQBX_WERROR=ON --
  build_and_test build-sanitize -DQBX_SANITIZE=ON -DQBX_BUILD_TESTS=ON -DQBX_WERROR=ON --
  echo "== fuzz targets"
  mkdir -p build-fuzz
  bash fuzz/run.sh | tee build-fuzz/run.log || failures+=("fuzz targets")
  counted=false
  while read -r line; do
    if [[ $line =~ ^fuzz:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
      passed=$((passed + BASH_REMATCH[1]))
      failed=$((failed + BASH_REMATCH[2]))
      counted=true
    fi
  done <build-fuzz/run.log
  if ! $counted; then
    echo "FAILED: the fuzz run gave no count"
    failed=$((failed + 1)); failures+=("fuzz count")
  fi
fi

for failure in "${failures[@]}"; do echo "failed: $failure"; done
line="all: $passed passed, $failed failed"
[ "$skipped" -eq 0 ] || line+=", $skipped skipped"
echo "$line"
[ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ] || exit 1
