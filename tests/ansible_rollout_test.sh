#!/usr/bin/env bash
# The rollout playbook against three crate computers on this machine: each host a local
# connection with a qbxd-sim of its own (its own port and XDG_STATE_HOME), batches of one,
# the second host with a module whose write fails. The first host is updated and reported,
# the second fails with its rescue image named, the third is untouched.
#   tests/ansible_rollout_test.sh SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/support/checks.sh"
source_dir=$1
build=$2
work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${QBX_KEEP_ROLLOUT:-}" ] && trap - EXIT
# A failed check shows the play's output with it.
fail() {
  echo "FAILED: $*" >&2
  [ ! -f "$work/playbook.log" ] || cat "$work/playbook.log"
  exit 1
}

"$build/qbxfwgen" --kind QBX71 --version 4.2 -o "$work/fw.bin" >/dev/null
inventory=$work/inventory.ini
echo "[crate_computers]" >"$inventory"
for host in 1 2 3; do
  faults=""
  [ "$host" = 2 ] && faults='"write": 12, "write_after_words": 1024'
  cat >"$work/crates$host.json" <<JSON
{"crates": [{"serial": "H$host-A", "slots": {
   "1": {"kind": "QBX71", "image": {"serial": "S$host-1"}},
   "2": {"kind": "QBX71", "image": {"serial": "S$host-2"}, "faults": {$faults}}}},
  {"serial": "H$host-B", "slots": {"4": {"kind": "QBX71", "image": {"serial": "S$host-4"}}}}]}
JSON
  "$build/qbxd-sim" --port 0 --state "$work/state$host" --log "$work/requests$host.log" \
    "$work/crates$host.json" >"$work/port$host" &
  servers+=($!)
  for _ in $(seq 50); do [ -s "$work/port$host" ] && break; sleep 0.1; done
  [ -s "$work/port$host" ] || fail "qbxd-sim of host$host did not start"
  port=$(head -n 1 "$work/port$host")
  echo "host$host ansible_connection=local ansible_python_interpreter=$(command -v python3)" \
       "work_dir=$work/host$host" \
       "qbxmod_environment='{\"QBXD_ENDPOINT\": \"127.0.0.1:$port\", \"XDG_STATE_HOME\": \"$work/xdg$host\"}'" \
       >>"$inventory"
done
cp "$work/state3/H3-A-1.flash" "$work/host3-before.flash"

status=0
ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_LOCAL_TEMP=$work/ansible-tmp \
  ansible-playbook -i "$inventory" "$source_dir/examples/ansible/firmware-rollout.yml" \
  -e "firmware=$work/fw.bin" -e "qbxmod=$build/qbxmod" -e "reports_dir=$work/reports" \
  -e jobs=2 >"$work/playbook.log" 2>&1 || status=$?

[ "$status" -ne 0 ] || fail "the playbook succeeded beside a failing module"
# host1: updated, its report, listing, plan and history fetched.
python3 - "$work/reports/host1" <<'PY' || fail "host1's report"
import json, sys
folder = sys.argv[1]
report = json.load(open(folder + "/report.json"))
assert report["counts"]["flashed"] == 3, report["counts"]
assert [m["action"] for m in report["modules"]] == ["flashed"] * 3
assert len(json.load(open(folder + "/history.json"))) == 3
assert json.load(open(folder + "/listing.json"))["crates"][0]["serial"] == "H1-A"
assert all(m["action"] == "planned" for m in json.load(open(folder + "/plan.json"))["modules"])
PY
# host2: failed, its rescue image named in the play's output.
image=$(ls "$work/xdg2/qbxmodflash/"*.bin) || fail "host2 left no rescue image"
grep -q "failed modules: H2-A 2 Error 12" "$work/playbook.log" || fail "host2's failure"
grep -qF "$image" "$work/playbook.log" || fail "host2's rescue image in the output"
# host3: the rollout stopped before its batch.
[ ! -e "$work/reports/host3/report.json" ] || fail "host3 was updated"
cmp -s "$work/state3/H3-A-1.flash" "$work/host3-before.flash" || fail "host3's module changed"
! grep -q avr_erase "$work/requests3.log" || fail "host3 was erased"
# The plan alone writes nothing.
ANSIBLE_NOCOLOR=1 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ansible-playbook -i "$inventory" \
  "$source_dir/examples/ansible/firmware-rollout.yml" --tags plan -e "firmware=$work/fw.bin" \
  -e "qbxmod=$build/qbxmod" -e "reports_dir=$work/plan-reports" >"$work/plan.log" 2>&1 ||
  { cat "$work/plan.log"; fail "the plan alone"; }
! grep -q avr_erase "$work/requests3.log" || fail "the plan erased host3"
echo "rollout: host1 updated, host2 failed with its rescue image, host3 untouched"
