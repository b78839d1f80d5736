#!/usr/bin/env bash
# The simulator's memory for a long replay: writes a recording of LINES lines whose crate's
# module list alternates between two states (a module taken out and put back between two
# sessions, over and over), serves it with `qbxd-sim --replay`, and prints the server's peak
# resident memory once it serves. With --reads each state's module is also opened and read
# (the same bytes in every state), so that each state carries flash read from the module.
#   bench/replay_memory.sh [--reads] BUILD_DIR LINES...
set -Eeuo pipefail
trap 'echo "FAILED: ${0##*/}, line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
reads=0
if [[ ${1:-} == --reads ]]; then
  reads=1
  shift
fi
build=$1
shift
work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 256 bytes that a read of 128 words answers, the same every time.
data=$(head -c 256 /dev/zero | tr '\0' 'Q' | base64 -w0)

for lines in "$@"; do
  recording=$work/alternating-$lines.jsonl
  awk -v lines="$lines" -v reads="$reads" -v data="$data" 'BEGIN {
    print "{\"fn\": \"QBX_OpenSvcControl\", \"pid\": 1, \"rc\": 0}"
    print "{\"fn\": \"QBX_GetCrates\", \"pid\": 1, \"rc\": 0, \"crates\": [\"CR-A\"]}"
    print "{\"fn\": \"QBX_OpenCrate\", \"pid\": 1, \"handle\": \"c\", \"rc\": 0, \"crate\": \"CR-A\"}"
    state = 0
    for (n = 3; n < lines; state = 1 - state) {
      print "{\"fn\": \"QBX_GetCrateModules\", \"pid\": 1, \"handle\": \"c\", \"rc\": 0, " \
            "\"mids\": [18247, " (state ? "0" : "18247") "]}"
      ++n
      if (reads && n + 3 <= lines) {
        print "{\"fn\": \"QBXAVR_Open\", \"pid\": 1, \"handle\": \"m\", \"rc\": 0, \"crate\": \"CR-A\", " \
              "\"slot\": 1, \"reached\": \"CR-A\", \"channel\": 1}"
        print "{\"fn\": \"QBXAVR_ReadProgrammMemory\", \"pid\": 1, \"handle\": \"m\", \"rc\": 0, " \
              "\"start_word\": 0, \"words\": 128, \"data\": \"" data "\"}"
        print "{\"fn\": \"QBXAVR_Close\", \"pid\": 1, \"handle\": \"m\", \"rc\": 0}"
        n += 3
      }
    }
  }' >"$recording"
  started=$SECONDS
  "$build/qbxd-sim" --port 0 --replay "$recording" >"$work/port-$lines" &
  server=$!
  # It serves once it has told its port.
  while [[ ! -s $work/port-$lines ]] && kill -0 "$server" 2>/dev/null; do sleep 0.05; done
  [[ -s $work/port-$lines ]] || { echo "qbxd-sim did not start on $recording" >&2; exit 1; }
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$server/status")
  printf '%7d lines (%s, %d KiB): peak %d KiB (%.1f MiB), serving after %d s\n' "$lines" \
    "$( ((reads)) && echo "alternating module lists, each state read" ||
        echo "alternating module lists")" "$(( $(stat -c %s "$recording") / 1024 ))" \
    "$peak" "$(awk -v kib="$peak" 'BEGIN {print kib / 1024}')" $((SECONDS - started))
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
done
