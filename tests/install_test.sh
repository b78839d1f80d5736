#!/usr/bin/env bash
# Installs the program component and the simulator component into temporary prefixes, reads
# the installed manual page, loads the bash completion, runs the installed program against
# the installed stand-ins, and builds the .deb of the program.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/program" --component program >/dev/null
test -x "$work/program/bin/qbxmodflash"
test -x "$work/program/bin/qbxmod"
test ! -e "$work/program/bin/qbxd-sim"
for program in qbxmodflash qbxmod; do
  manual="$work/program/share/man/man1/$program.1"
  page=$(MANWIDTH=80 man -l "$manual" 2>&1)
  for section in SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES ENVIRONMENT; do
    grep -q "^$section" <<<"$page" || { echo "$program.1 lacks $section"; exit 1; }
  done
  warnings=$(groff -ww -z -man "$manual" 2>&1)
  [ -z "$warnings" ] || { echo "$program.1: $warnings"; exit 1; }
done

# The completion functions, driven as bash drives them (bash splits a word at "=").
completions="$work/program/share/bash-completion/completions"
complete_words() {  # FUNCTION WORD... -> the candidates for the last word
  bash -c 'source "$1"; compopt() { :; }; shift; f=$1; shift; COMP_WORDS=("$@");
           COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); $f; echo "${COMPREPLY[*]}"' \
    _ "$completions/${1#_}" "$@"
}
slots="1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"
expect_completion() {  # EXPECTED FUNCTION WORD...
  local expected=$1; shift
  local got; got=$(complete_words "$@")
  [ "$got" = "$expected" ] || { echo "completion of '$*': '$got', expected '$expected'"; exit 1; }
}
expect_completion "$slots" _qbxmodflash qbxmodflash --slot =
expect_completion "1 10 11 12 13 14 15 16" _qbxmodflash qbxmodflash --slot = 1
expect_completion "$slots" _qbxmodflash qbxmodflash -s ""
expect_completion "--all --csn= --help --slot= --verbose" _qbxmodflash qbxmodflash --
expect_completion "" _qbxmodflash qbxmodflash --csn = ""
expect_completion "$work/program" _qbxmodflash qbxmodflash "$work/prog"
expect_completion "list info backup restore --help" _qbxmod qbxmod ""
expect_completion "--csn= --slot= --force --verbose --help" _qbxmod qbxmod restore --
expect_completion "$slots" _qbxmod qbxmod backup --slot =

# With the simulator component in the same prefix the installed program finds its libraries.
cmake --install "$build" --prefix "$work/program" --component simulator >/dev/null
test -x "$work/program/bin/qbxd-sim"
"$work/program/bin/qbxmodflash" -h | grep -q "Supported modules:"
"$work/program/bin/qbxmod" --help | grep -q "Usage: qbxmod COMMAND"

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q './usr/bin/qbxmodflash$' <<<"$contents"
grep -q 'man1/qbxmodflash.1' <<<"$contents"
grep -q './usr/bin/qbxmod$' <<<"$contents"
! grep -q 'qbxd-sim\|libqbxapi' <<<"$contents"
echo "installed and packaged: $(basename "$deb")"
