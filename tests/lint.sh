#!/usr/bin/env bash
# The tree is formatted with clang-format, and clang-tidy finds nothing in the program,
# the stand-in crate system or the tools.
#   tests/lint.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR holds compile_commands.json)
source "$(dirname "$0")/support/checks.sh"
cd "$1"
build=$2
mapfile -t sources < <(find src sim tools tests bench fuzz -name '*.cc' -o -name '*.h' | sort)
clang-format --dry-run --Werror "${sources[@]}" || fail "clang-format: the files above are not formatted"
# header_check.cc compiles only against the crate system's own headers (QBX_CRATE_INCLUDE_DIR).
mapfile -t checked < <(find src sim tools -name '*.cc' ! -name header_check.cc | sort)
# A few files a call, as many calls at once as there are processors.
if ! report=$(printf '%s\0' "${checked[@]}" |
              xargs -0 -n 8 -P "$(nproc)" clang-tidy -p "$build" --quiet 2>&1); then
  grep -v 'warnings generated' <<<"$report" || true
  fail "clang-tidy: the findings above"
fi
echo "formatted and tidy: ${#sources[@]} files, ${#checked[@]} checked by clang-tidy"
