#!/usr/bin/env bash
# Every configuration example of docs/simulator.md and of the manual page of qbxd-sim runs
# as written: each JSON example is extracted and qbxd-sim started with it.
#   tests/document_examples_test.sh SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/support/checks.sh"
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ```json blocks of the document; the .nf/.fi block of the manual page that starts with "{".
awk '/^```json$/ {n++; file=sprintf("'"$work"'/doc-%d.json", n); on=1; next}
     /^```$/ {on=0} on {print > file}' "$source_dir/docs/simulator.md"
awk '/^\.nf$/ {n++; on=1; text=""; next}
     /^\.fi$/ {if (on && text ~ /^\{/) {f=sprintf("'"$work"'/man-%d.json", n); printf "%s", text > f}; on=0}
     on {gsub(/\\-/, "-"); text = text $0 "\n"}' "$source_dir/packaging/qbxd-sim.1"
count=0
for example in "$work"/*.json; do
  [ -e "$example" ] || break
  status=0
  # Files of this example's own: an earlier example's port must not pass for this one's.
  out="$example.out"
  err="$example.err"
  : >"$out"
  : >"$err"
  timeout 10 "$build/qbxd-sim" --port 0 "$example" >"$out" 2>"$err" &
  server=$!
  for _ in $(seq 100); do [ -s "$out" ] && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  if [ -s "$out" ]; then kill "$server"; fi
  wait "$server" || status=$?
  [ -s "$out" ] || fail "$(basename "$example") does not start qbxd-sim (status $status): $(cat "$err")"
  count=$((count + 1))
done
[ "$count" -ge 2 ] || fail "only $count configuration examples found in the documents"
echo "$count configuration examples start qbxd-sim"
