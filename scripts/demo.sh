#!/usr/bin/env bash
# Builds the programs, the stand-in crate libraries and the simulated crate server (no
# tests), starts the server with the crates of examples/crates.json, looks at them with
# qbxmod, shows the plan of the update, flashes the example QBX71 firmware into every QBX71
# module with qbxmod flash (each saved right before its erase, stopping at the first
# failure), runs it again (every module current) and shows the history. Then it rolls QBX71
# and QBX62 firmware out together in one run (their digests checked before any contact) and
# rolls that run back with qbxmod rollback. It ends with the map of its lab as a page
# (qbxmod list --modules --html). Everything it makes stays in build/demo/.
set -Eeuo pipefail
trap 'echo "FAILED: ${0##*/}, line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
echo "== building"
cmake -S . -B build -DQBX_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target qbxmodflash qbxmod qbxd-sim qbxfwgen >/dev/null

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
# The example firmware is generated, not stored: QBX71, version 1.3.
firmware=$demo/example-QBX71.bin
build/qbxfwgen --kind QBX71 --version 1.3 --date 2026-12-11 -o "$firmware"

build/qbxd-sim --port 0 --state "$demo/state" --log "$demo/requests.log" examples/crates.json >"$demo/port" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$demo/port" ] && break; sleep 0.1; done
[ -s "$demo/port" ] || { echo "FAILED: qbxd-sim did not start" >&2; exit 1; }
port=$(head -n 1 "$demo/port")
export QBXD_ENDPOINT="127.0.0.1:$port" XDG_STATE_HOME="$PWD/$demo/xdg-state"

show() { echo; echo "\$ $*"; "$@"; }
echo "(the simulated crate server listens on 127.0.0.1:$port)"
show build/qbxmod list --modules
echo
echo "QC-1002 slot 3 holds a module whose info block has a wrong CRC (configured so on"
echo "purpose): its serial cannot be trusted, so the update writes the firmware file's own"
echo "serial (none in this example) and the module keeps no serial of its own."
show build/qbxmod flash --dry-run --all "$firmware"
show build/qbxmod flash --yes --all --max-failures 1 --backup-dir "$demo/backups" "$firmware"
show build/qbxmod flash --yes --all "$firmware"
show build/qbxmod history

echo
echo "A rollout of two kinds in one plan: QBX71 1.4 and QBX62 1.3, each module saved before"
echo "its erase; the run's id (its first line) names it in the history and undoes it."
firmware71=$demo/example-QBX71-1.4.bin
firmware62=$demo/example-QBX62-1.3.bin
build/qbxfwgen --kind QBX71 --version 1.4 --date 2026-12-13 -o "$firmware71"
build/qbxfwgen --kind QBX62 --version 1.3 --date 2026-12-13 -o "$firmware62"
digest71=$(sha256sum "$firmware71" | cut -d ' ' -f 1)
digest62=$(sha256sum "$firmware62" | cut -d ' ' -f 1)
show build/qbxmod flash --yes --all --max-failures 1 --backup-dir "$demo/rollout-backups" \
  --expect-sha256 "$digest71" --expect-sha256 "$digest62" --html "$demo/rollout.html" \
  "$firmware71" "$firmware62" | tee "$demo/rollout.txt"
run=$(sed -n 's/^Run \([^ :]*\)$/\1/p' "$demo/rollout.txt")
show build/qbxmod history --run "$run"
show build/qbxmod rollback --dry-run "$run"
show build/qbxmod rollback --yes "$run"
show build/qbxmod history

echo
echo "The map of the lab as it is now, one page to open in any browser:"
echo "\$ build/qbxmod list --modules --html >$demo/lab.html"
build/qbxmod list --modules --html >"$demo/lab.html"
echo "The lab's page: $demo/lab.html; the rollout's page: $demo/rollout.html"

echo
echo "Left in $demo/: the modules' flash (state/), the server's request log"
echo "(requests.log), the backups (backups/, rollout-backups/) and the firmware. Look with,"
echo "for example:"
echo "  build/qbxmod info $firmware"
echo "  tail $demo/requests.log"
