#!/usr/bin/env bash
# Installs the program component and the simulator component into temporary prefixes, reads
# the installed manual page, loads the bash completion, runs the installed program against
# the installed stand-ins, and builds the .deb of the program.
#   tests/install_test.sh BUILD_DIR
source "$(dirname "$0")/support/checks.sh"
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/program" --component program >/dev/null
test -x "$work/program/bin/qbxmodflash" || fail "the program component lacks bin/qbxmodflash"
test -x "$work/program/bin/qbxmod" || fail "the program component lacks bin/qbxmod"
test ! -e "$work/program/bin/qbxd-sim" || fail "the program component holds bin/qbxd-sim"
for program in qbxmodflash qbxmod; do
  manual="$work/program/share/man/man1/$program.1.gz"
  page=$(MANWIDTH=80 man -l "$manual" 2>&1)
  for section in SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES ENVIRONMENT; do
    grep -q "^$section" <<<"$page" || fail "$program.1 lacks $section"
  done
  warnings=$(zcat "$manual" >"$work/page.man" && groff -ww -z -man "$work/page.man" 2>&1)
  [ -z "$warnings" ] || fail "$program.1: $warnings"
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
  [ "$got" = "$expected" ] || fail "completion of '$*': '$got', expected '$expected'"
}
expect_completion "$slots" _qbxmodflash qbxmodflash --slot =
expect_completion "1 10 11 12 13 14 15 16" _qbxmodflash qbxmodflash --slot = 1
expect_completion "$slots" _qbxmodflash qbxmodflash -s ""
expect_completion "--all --csn= --help --slot= --verbose" _qbxmodflash qbxmodflash --
expect_completion "" _qbxmodflash qbxmodflash --csn = ""
expect_completion "$work/program" _qbxmodflash qbxmodflash "$work/prog"
expect_completion "list info backup restore flash rollback history --help --version" _qbxmod qbxmod ""
expect_completion "--csn= --slot= --force --verbose --help" _qbxmod qbxmod restore --
expect_completion "$slots" _qbxmod qbxmod backup --slot =
expect_completion "--max-failures=" _qbxmod qbxmod flash --max
expect_completion "" _qbxmod qbxmod flash --target = ""
mkdir -p "$work/files/sub" && touch "$work/files/"{fw.bin,fw.elf,FW.HEX,notes.txt}
expect_completion "$work/files/sub $work/files/fw.bin $work/files/FW.HEX $work/files/fw.elf" \
  _qbxmod qbxmod flash "$work/files/"
expect_completion "$work/files/sub $work/files/fw.bin" _qbxmod qbxmod restore "$work/files/"

# The simulator component beside it: the stand-in libraries stay in a folder of their own,
# reached through LD_LIBRARY_PATH, so that they never take the crate system's place.
cmake --install "$build" --prefix "$work/program" --component simulator >/dev/null
test -x "$work/program/bin/qbxd-sim" || fail "the simulator component lacks bin/qbxd-sim"
test ! -e "$work/program/lib/libqbxapi.so" || fail "a stand-in library in lib/, where the crate system's goes"
stand_ins=$(dirname "$(find "$work/program" -name libqbxapi.so)")
help=$(LD_LIBRARY_PATH=$stand_ins "$work/program/bin/qbxmodflash" -h)
grep -q "Supported modules:" <<<"$help" || fail "installed qbxmodflash -h: $help"
help=$(LD_LIBRARY_PATH=$stand_ins "$work/program/bin/qbxmod" --help)
grep -q "Usage: qbxmod COMMAND" <<<"$help" || fail "installed qbxmod --help: $help"
for program in qbxd-sim qbxfwgen; do
  help=$("$work/program/bin/$program" --help)
  grep -q "^usage: $program" <<<"$help" || fail "installed $program --help: $help"
  status=0; "$work/program/bin/$program" --bogus 2>"$work/err" || status=$?
  [ "$status" -eq 2 ] && [ "$(wc -l <"$work/err")" -eq 1 ] ||
    fail "$program --bogus: status $status, expected 2 with one line: $(cat "$work/err")"
done

# Both packages: lintian-clean (no error, no warning), then unpacked (never installed) and
# run from where they were unpacked: the simulator serves, the programs flash and list.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
program_deb=$(ls "$work"/deb/qbxmodflash_*.deb)
sim_deb=$(ls "$work"/deb/qbxmodflash-sim_*.deb)
contents=$(dpkg-deb -c "$program_deb")
for file in ./usr/bin/qbxmodflash ./usr/bin/qbxmod man1/qbxmodflash.1.gz man1/qbxmod.1.gz \
            lib/qbxmodflash/recorder/libqbxrecord.so \
            doc/qbxmodflash/copyright; do
  grep -q "$file\$" <<<"$contents" || fail "$program_deb lacks $file"
done
! grep -q 'qbxd-sim\|libqbxapi' <<<"$contents" || fail "$program_deb holds a part of the simulator"
depends=$(dpkg-deb -f "$program_deb" Depends)
! grep -q qbxmodflash-sim <<<"$depends" || fail "$program_deb depends on the simulator: $depends"
suggests=$(dpkg-deb -f "$program_deb" Suggests)
grep -q qbxmodflash-sim <<<"$suggests" || fail "$program_deb does not suggest the simulator: $suggests"
# The example crate system that qbxd-sim.1 starts comes with the simulator.
sim_contents=$(dpkg-deb -c "$sim_deb")
grep -q 'doc/qbxmodflash-sim/examples/crates.json$' <<<"$sim_contents" ||
  fail "$sim_deb lacks examples/crates.json"
lintian --fail-on none "$program_deb" "$sim_deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian did not run: $(cat "$work/lintian.log")"
findings=$(grep -E '^[EW]:' "$work/lintian.log" || true)
[ -z "$findings" ] || fail "lintian: $findings"

unpacked="$work/unpacked"
dpkg-deb -x "$program_deb" "$unpacked"
dpkg-deb -x "$sim_deb" "$unpacked"
described=$(file "$unpacked/usr/bin/qbxmodflash")
grep -q ', stripped' <<<"$described" || fail "the packaged qbxmodflash is not stripped: $described"
bin="$unpacked/usr/bin"
"$bin/qbxfwgen" --kind QBX71 --version 2.0 -o "$work/fw.bin"
# The example that the simulator's package holds: the build folder may be anywhere, beside
# the sources or not.
"$bin/qbxd-sim" --port 0 "$unpacked/usr/share/doc/qbxmodflash-sim/examples/crates.json" \
  >"$work/port" 2>"$work/sim.err" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export QBXD_ENDPOINT="127.0.0.1:$(head -n 1 "$work/port")" XDG_STATE_HOME="$work/state"
export LD_LIBRARY_PATH="$unpacked/usr/lib/qbxmodflash/stand-in"
[ -s "$work/port" ] || fail "the unpacked qbxd-sim did not start: $(cat "$work/sim.err")"
"$bin/qbxmod" list >"$work/list.out"
grep -q '^QC-1001  1 ' "$work/list.out" || fail "the unpacked qbxmod list: $(cat "$work/list.out")"
"$bin/qbxmodflash" --all "$work/fw.bin" >"$work/flash.out"
grep -q 'Total modules processed: 3, successful: 3' "$work/flash.out" ||
  fail "the unpacked qbxmodflash --all: $(tail -n 3 "$work/flash.out")"
"$bin/qbxmod" list --modules >"$work/modules.out"
grep -Eq 'SN71-0042 +2\.0 ' "$work/modules.out" ||
  fail "the unpacked qbxmod list --modules after the flash: $(cat "$work/modules.out")"
echo "installed, packaged, lintian-clean, unpacked and run: $(basename "$program_deb") $(basename "$sim_deb")"
