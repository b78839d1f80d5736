#!/usr/bin/env bash
# Builds the programs against the crate system's own libraries, as on a lab machine: the
# stand-in libraries alone, installed into a temporary prefix, play the crate system's.
# Checks that a configure run without them stops and says where it looked, that the
# programs load the libraries of that prefix, and runs them end to end against qbxd-sim.
#   tests/system_libraries_test.sh SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/support/checks.sh"
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

# The crate system: its two libraries in PREFIX/lib, nothing else.
cmake --install "$build" --prefix "$work/sim" --component simulator >/dev/null
crate_system="$work/crate-system"
mkdir -p "$crate_system/lib"
cp "$work"/sim/lib/qbxmodflash/stand-in/libqbx*.so "$crate_system/lib/"

# Without them, the configure run stops and names what it looked for and where.
status=0
cmake -S "$source_dir" -B "$work/missing" -DQBX_CRATE_LIBRARIES=system \
  -DCMAKE_PREFIX_PATH="$work/nothing-here" >"$work/missing.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "configure without the crate libraries succeeded"
grep -q 'Looked for libqbxapi.so' "$work/missing.log" ||
  fail "configure without the crate libraries does not name libqbxapi.so: $(cat "$work/missing.log")"
grep -q "$work/nothing-here" "$work/missing.log" ||
  fail "configure without the crate libraries does not say where it looked: $(cat "$work/missing.log")"

cmake -S "$source_dir" -B "$work/lab" -DQBX_CRATE_LIBRARIES=system -DQBX_BUILD_TESTS=OFF \
  -DCMAKE_PREFIX_PATH="$crate_system" >"$work/lab.log"
cmake --build "$work/lab" -j"$(nproc)" >>"$work/lab.log"
test -x "$work/lab/qbxmodflash" || fail "the lab build made no qbxmodflash"
test -x "$work/lab/qbxmod" || fail "the lab build made no qbxmod"
test ! -e "$work/lab/qbxd-sim" && test ! -e "$work/lab/libqbxapi.so" ||
  fail "the lab build made a part of the stand-ins"
for program in qbxmodflash qbxmod; do
  dynamic=$(readelf -d "$work/lab/$program")
  loaded=$(ldd "$work/lab/$program")
  for library in libqbxapi.so libqbxavrapi.so; do
    grep -q "NEEDED.*\[$library\]" <<<"$dynamic" || fail "$program does not need $library"
    grep -q "$library => $crate_system/lib/$library" <<<"$loaded" ||
      fail "$program does not load $crate_system/lib/$library: $loaded"
  done
done

# The crate system's own headers: the same declarations build; a field or a function that
# differs fails the build and names it.
mkdir -p "$work/headers" "$work/altered"
cp "$source_dir"/src/platform/qbxapi.h "$source_dir"/src/platform/qbxavrapi.h "$work/headers/"
cmake -S "$source_dir" -B "$work/checked" -DQBX_CRATE_LIBRARIES=system -DQBX_BUILD_TESTS=OFF \
  -DCMAKE_PREFIX_PATH="$crate_system" -DQBX_CRATE_INCLUDE_DIR="$work/headers" >"$work/checked.log"
grep -q "declarations checked against $work/headers" "$work/checked.log" ||
  fail "configure with QBX_CRATE_INCLUDE_DIR does not say it checks the declarations"
make -C "$work/checked/src" platform/header_check.cc.o >>"$work/checked.log"
for change in 's/uint16_t channel;/uint32_t channel;/' 's/int QBX_Close(CrateHandle \*handle);/int QBX_Close(CrateHandle *handle, int how);/'; do
  cp "$work"/headers/*.h "$work/altered/"
  sed -i "$change" "$work/altered/qbxapi.h"
  ! cmp -s "$work/altered/qbxapi.h" "$work/headers/qbxapi.h" || fail "the header change took no effect: $change"
  cmake -S "$source_dir" -B "$work/altered-build" -DQBX_CRATE_LIBRARIES=system -DQBX_BUILD_TESTS=OFF \
    -DCMAKE_PREFIX_PATH="$crate_system" -DQBX_CRATE_INCLUDE_DIR="$work/altered" >/dev/null
  status=0
  make -C "$work/altered-build/src" platform/header_check.cc.o >"$work/altered.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "altered headers built: $change"
  grep -Eq "CrateHandle.channel differs|QBX_Close has other parameters" "$work/altered.log" ||
    fail "the build with altered headers ($change) does not name the difference: $(tail -n 20 "$work/altered.log")"
done

# End to end against the simulated crate server of the main build.
"$build/qbxfwgen" --kind QBX71 --version 2.0 -o "$work/fw.bin"
"$build/qbxd-sim" --port 0 "$source_dir/examples/crates.json" >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "qbxd-sim did not start"
export QBXD_ENDPOINT="127.0.0.1:$(head -n 1 "$work/port")" XDG_STATE_HOME="$work/state"
"$work/lab/qbxmodflash" --all "$work/fw.bin" >"$work/run.log"
grep -q 'Total modules processed: 3, successful: 3, with error: 0' "$work/run.log" ||
  fail "the lab build's qbxmodflash --all: $(tail -n 3 "$work/run.log")"
"$work/lab/qbxmod" list --modules >"$work/modules.log"
grep -Eq 'SN71-0042 +2\.0 ' "$work/modules.log" ||
  fail "the lab build's qbxmod list --modules after the flash: $(cat "$work/modules.log")"
echo "built against $crate_system/lib and run end to end"
