#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time from generated seeds:
# QBX_FUZZ_SECONDS each, by default 120 s shared among the targets, so that the whole test
# run stays within a quarter of an hour however many targets there are. Every target runs,
# whatever an earlier one did; a
# crash fails its target (the input is kept in build-fuzz/artifacts/TARGET/). Ends with the
# line "fuzz: N passed, N failed" (a build that fails counts as one failure) and fails when
# any did.
set -Eeuo pipefail
trap 'echo "FAILED: ${0##*/}, line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
cd "$(dirname "$0")/.."
targets=(identify_fuzzer intel_hex_fuzzer avr_elf_fuzzer command_line_fuzzer frame_fuzzer
         history_fuzzer image_record_fuzzer rescue_name_fuzzer recording_fuzzer configuration_fuzzer
         qbxmod_command_line_fuzzer)
seconds=${QBX_FUZZ_SECONDS:-$((120 / ${#targets[@]}))}
log=build-fuzz/fuzz.log
mkdir -p build-fuzz
if ! { CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQBX_FUZZ=ON -DQBX_BUILD_TESTS=OFF &&
       cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" qbxfwgen; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "FAILED: the fuzz targets do not build (clang and libclang-rt-dev: scripts/install-deps.sh)"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi
work=build-fuzz/corpus
rm -rf "$work"
bash fuzz/make_seeds.sh build-fuzz "$work"
passed=0
failed=0
for target in "${targets[@]}"; do
  echo "== $target, ${seconds}s"
  mkdir -p "build-fuzz/artifacts/$target"
  status=0
  "build-fuzz/$target" -max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$target/" "$work/$target" >"$log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)|ERROR|SUMMARY' "$log" || true
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $target ended with status $status; its input is in build-fuzz/artifacts/$target/"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
