#!/usr/bin/env bash
# The rollout playbook against four crate computers on this machine: each host a local
# connection with a qbxd-sim of its own (its own port and XDG_STATE_HOME), batches of one, a
# firmware file and work folders whose names hold a blank. host1 is updated; host2 holds no
# module of the firmware's kind and is ok; host3's first module fails its write, so no other
# module of it is started and the rollout stops; host4 is untouched. A plan-only run and a
# run over current modules change nothing. Then the rollback playbook undoes host1's rollout.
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
# A failed check shows the output of the play in hand with it.
fail() {
  echo "FAILED: $*" >&2
  [ ! -f "${log:-}" ] || cat "$log"
  exit 1
}

firmware="$work/fw 4.2.bin"
"$build/qbxfwgen" --kind QBX71 --version 4.2 -o "$firmware" >/dev/null
inventory=$work/inventory.ini
echo "[crate_computers]" >"$inventory"
for host in 1 2 3 4; do
  faults=""
  [ "$host" = 3 ] && faults='"write": 12, "write_after_words": 1024'
  kind=QBX71
  [ "$host" = 2 ] && kind=QBX62
  cat >"$work/crates$host.json" <<JSON
{"crates": [{"serial": "H$host-A", "slots": {
   "1": {"kind": "$kind", "image": {"serial": "S$host-1"}, "faults": {$faults}},
   "2": {"kind": "$kind", "image": {"serial": "S$host-2"}}}},
  {"serial": "H$host-B", "slots": {"4": {"kind": "$kind", "image": {"serial": "S$host-4"}}}}]}
JSON
  "$build/qbxd-sim" --port 0 --state "$work/state$host" --log "$work/requests$host.log" \
    "$work/crates$host.json" >"$work/port$host" &
  servers+=($!)
  for _ in $(seq 50); do [ -s "$work/port$host" ] && break; sleep 0.1; done
  [ -s "$work/port$host" ] || fail "qbxd-sim of host$host did not start"
  port=$(head -n 1 "$work/port$host")
  echo "host$host ansible_connection=local ansible_python_interpreter=$(command -v python3)" \
       "work_dir='$work/host $host'" \
       "qbxmod_environment='{\"QBXD_ENDPOINT\": \"127.0.0.1:$port\", \"XDG_STATE_HOME\": \"$work/xdg$host\"}'" \
       >>"$inventory"
done
cp "$work/state4/H4-A-1.flash" "$work/host4-before.flash"
cp "$work/state1/H1-A-1.flash" "$work/host1-before.flash"

playbook() {  # LOG ARGUMENT...: the playbook's status
  local log=$1
  shift
  local status=0
  ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_LOCAL_TEMP=$work/ansible-tmp \
    timeout 300 ansible-playbook -i "$inventory" "$source_dir/examples/ansible/${book:-firmware-rollout.yml}" \
    -e "{\"firmware\": \"$firmware\"}" -e "qbxmod=$build/qbxmod" "$@" >"$log" 2>&1 || status=$?
  return $status
}
recap() {  # LOG HOST: the host's line of the play recap
  grep -E "^$2 +: " "$1" || true
}
erases() { grep -c avr_erase "$work/requests$1.log" || true; }

# The plan alone writes nothing and changes nothing; it shows the versions.
log=$work/plan.log
playbook "$log" --tags plan -e "reports_dir=$work/plan-reports" || fail "the plan alone"
for host in 1 2 3 4; do
  [[ $(recap "$log" host$host) == *" changed=0 "* ]] || fail "the plan changed host$host"
  [ "$(erases $host)" = 0 ] || fail "the plan erased host$host"
done
grep -q "H1-A slot 1 QBX71 S1-1 1.2 -> 4.2: planned" "$log" || fail "the plan's versions"
grep -q "no QBX71 module in any crate" "$log" || fail "host2's empty plan"

# The rollout, one crate at a time so that "first" is one module.
log=$work/playbook.log
playbook "$log" -e jobs=1 -e "reports_dir=$work/reports" && fail "the playbook succeeded beside a failing module"
# host1: updated, changed, each module saved right before its erase; reports fetched.
[[ $(recap "$log" host1) == *" changed=1 "*" failed=0 "* ]] || fail "host1's recap"
python3 - "$work/reports/host1" <<'PY' || fail "host1's report"
import json, sys
folder = sys.argv[1]
report = json.load(open(folder + "/report.json"))
assert report["counts"]["flashed"] == 3, report["counts"]
assert all(m["action"] == "flashed" and m["backup"] for m in report["modules"])
assert len(json.load(open(folder + "/history.json"))) == 3
assert json.load(open(folder + "/listing.json"))["crates"][0]["serial"] == "H1-A"
assert all(m["action"] == "planned" for m in json.load(open(folder + "/plan.json"))["modules"])
PY
[ "$(ls "$work/host 1"/backup-*/*.bin | wc -l)" = 3 ] || fail "host1's backups"
# host2: no module of the firmware's kind: ok, unchanged, said so, and the rollout went on.
[[ $(recap "$log" host2) == *" changed=0 "*" failed=0 "* ]] || fail "host2's recap"
grep -q "nothing to update: no QBX71 module in any crate" "$log" || fail "host2's message"
# host3: its first module failed; no other was started; its rescue image is named.
[[ $(recap "$log" host3) == *" failed=1 "* ]] || fail "host3's recap"
[ "$(erases 3)" = 1 ] || fail "host3: a module started after the first failed one"
image=$(ls "$work/xdg3/qbxmodflash/"*.bin) || fail "host3 left no rescue image"
grep -q "failed modules: H3-A slot 1 failed: Error 12" "$log" || fail "host3's failure"
grep -q "H3-A slot 2 not_started: 1 module failed (--max-failures 1)" "$log" ||
  fail "host3's modules not started"
grep -qF "$image" "$log" || fail "host3's rescue image in the output"
# host4: the rollout stopped before its batch.
[[ $(recap "$log" host4) == *" changed=0 "* ]] || fail "host4 changed"
[ ! -e "$work/reports/host4/report.json" ] || fail "host4 was updated"
cmp -s "$work/state4/H4-A-1.flash" "$work/host4-before.flash" || fail "host4's module changed"
[ "$(erases 4)" = 0 ] || fail "host4 was erased"

# Again on host1, whose modules are current: nothing changes, no backup is added.
log=$work/again.log
playbook "$log" --limit host1 -e "reports_dir=$work/reports" || fail "the run over current modules"
[[ $(recap "$log" host1) == *" changed=0 "*" failed=0 "* ]] || fail "the current run changed host1"
[ "$(ls -d "$work/host 1"/backup-* | wc -l)" = 1 ] || fail "a backup folder for nothing written"
# The rollback of host1's rollout: its id kept beside the reports (the run over current
# modules wrote nothing and left it), every module back to what it held before.
log=$work/rollback.log
book=firmware-rollback.yml playbook "$log" --limit host1 -e "reports_dir=$work/reports" ||
  fail "the rollback of host1"
[[ $(recap "$log" host1) == *" changed=1 "*" failed=0 "* ]] || fail "host1's rollback recap"
python3 - "$work/reports/host1" <<'PY' || fail "host1's rollback report"
import json, sys
folder = sys.argv[1]
report = json.load(open(folder + "/rollback-report.json"))
run = open(folder + "/run-id").read().strip()
assert report["rollback_of"] == run and report["counts"]["flashed"] == 3, report
assert [h["program"] for h in json.load(open(folder + "/rollback-history.json"))].count(
    "qbxmod rollback") == 3
PY
cmp -s "$work/state1/H1-A-1.flash" "$work/host1-before.flash" || fail "host1's module not rolled back"
echo "rollout: plan and current run unchanged; host1 updated, host2 without target ok," \
     "host3 stopped after its first failed module, host4 untouched; host1 rolled back"
