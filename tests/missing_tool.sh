#!/usr/bin/env bash
# Stands in for a test whose tools were not all found when the build was configured: names
# them and is counted as skipped (status 77), or, with CI set, fails, so that a CI machine
# without a tool cannot pass by running less.
#   tests/missing_tool.sh TOOL...
missing=()
for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -eq 0 ]; then
  echo "$* installed since the build was configured: configure it again (cmake -S . -B BUILD)"
else
  echo "not installed: ${missing[*]}; this test did not run (bash scripts/install-deps.sh test installs it)"
fi
if [ -n "${CI:-}" ]; then
  echo "FAILED: CI is set, and there a missing tool fails the run"
  exit 1
fi
exit 77
