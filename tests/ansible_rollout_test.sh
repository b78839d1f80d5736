#!/usr/bin/env bash
# The rollout and rollback playbooks against four crate computers on this machine: each host
# a local connection with a qbxd-sim of its own (its own port and XDG_STATE_HOME), batches of
# one, firmware files and work folders whose names hold a blank. One rollout of two files,
# QBX71 and QBX62: host1 is updated; host2 holds no module of either kind and is ok; host3's
# first module fails its write once, so no other module of it is started and the rollout
# stops; host4 is untouched. The same command again continues the same rollout: host3
# resumes and is finished, host4 is updated, host1 is current. The rollback then brings every
# module of every host back byte for byte, and again does nothing; a rollback of one run into
# a reports folder that does not exist yet makes its folders.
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

fw71="$work/fw 4.2.bin"
fw62="$work/fw62 3.1.bin"
fw83="$work/fw83.bin"
"$build/qbxfwgen" --kind QBX71 --version 4.2 -o "$fw71" >/dev/null
"$build/qbxfwgen" --kind QBX62 --version 3.1 -o "$fw62" >/dev/null
"$build/qbxfwgen" --kind QBX83 -o "$fw83" >/dev/null
inventory=$work/inventory.ini
echo "[crate_computers]" >"$inventory"
for host in 1 2 3 4; do
  # host3's slot 1 fails its fifth written block, once.
  faults=""
  [ "$host" = 3 ] && faults='"script": [{"op": "write", "request": 5, "code": 12}]'
  modules='
   "1": {"kind": "QBX71", "image": {"serial": "S'$host'-1"}, "faults": {'$faults'}},
   "2": {"kind": "QBX62", "image": {"serial": "S'$host'-2", "preserved": "cal'$host'"}}'
  # host2's module has an info block that does not hold: its plan warns.
  [ "$host" = 2 ] && modules='"1": {"kind": "QBX83", "image": {"serial": "S2-1", "bad_crc": true}}'
  cat >"$work/crates$host.json" <<JSON
{"crates": [{"serial": "H$host-A", "slots": {$modules}}]}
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
mkdir "$work/before"
for host in 1 2 3 4; do cp -r "$work/state$host" "$work/before/"; done

playbook() {  # LOG ARGUMENT...: the playbook's status
  local log=$1
  shift
  local status=0
  ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_PIPELINING=True \
    ANSIBLE_LOCAL_TEMP=$work/ansible-tmp \
    timeout 300 ansible-playbook -i "$inventory" "$source_dir/examples/ansible/${book:-firmware-rollout.yml}" \
    -e "qbxmod=$build/qbxmod" "$@" >"$log" 2>&1 || status=$?
  return $status
}
rollout=(-e "{\"firmware\": [\"$fw71\", \"$fw62\"]}" -e "reports_dir=$work/reports")
recap() {  # LOG HOST: the host's line of the play recap
  grep -E "^$2 +: " "$1" || true
}
erases() { grep -c avr_erase "$work/requests$1.log" || true; }
# Every module of every host holds exactly the bytes it held at the start.
all_back() {
  for host in 1 2 3 4; do
    for file in "$work/before/state$host"/*.flash; do
      cmp -s "$file" "$work/state$host/$(basename "$file")" || return 1
    done
  done
}

# Every run's report on the control machine has its page beside it (RUN.html by RUN.json, and
# report.html by report.json), and lab.html links every page kept under reports/HOST/.
pages_linked() {  # HOST...
  python3 - "$work/reports" "$@" <<'PY' || fail "the run pages and lab.html's links to them"
import glob, html.parser, os, sys, urllib.parse
reports, hosts = sys.argv[1], sys.argv[2:]
class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs = []
    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs.append(urllib.parse.unquote(dict(attrs)["href"]))
links = Links()
links.feed(open(reports + "/lab.html").read())
kept = [os.path.relpath(p, reports) for host in hosts
        for p in glob.glob(f"{reports}/{host}/**/*.json", recursive=True)
        if not os.path.basename(p).startswith(("listing", "plan", "history"))]
assert kept
for report in kept:
    page = report[:-len("json")] + "html"
    assert page in links.hrefs, (page, links.hrefs)
    assert "<!DOCTYPE html>" in open(reports + "/" + page).read(200), page
PY
}

# The plan alone, of three files, writes nothing and changes nothing; it shows the versions
# and each module's warnings.
log=$work/plan.log
playbook "$log" --tags plan --limit host1,host2 \
  -e "{\"firmware\": [\"$fw71\", \"$fw62\", \"$fw83\"]}" -e "reports_dir=$work/plan-reports" ||
  fail "the plan alone"
for host in 1 2; do
  [[ $(recap "$log" host$host) == *" changed=0 "* ]] || fail "the plan changed host$host"
  [ "$(erases $host)" = 0 ] || fail "the plan erased host$host"
done
grep -q "H1-A slot 1 QBX71 S1-1 1.2 -> 4.2: planned" "$log" || fail "the plan's versions"
grep -q "H1-A slot 2 QBX62 S1-2 1.2 -> 3.1: planned" "$log" || fail "the plan's second kind"
grep -q "H2-A slot 1 QBX83 - ? -> 1.2.0.0: planned; Warning: crate H2-A, slot 1: no valid info block" \
  "$log" || fail "the plan's warning"
[ ! -e "$work/plan-reports/last-rollout" ] || fail "the plan alone opened a rollout"

# The rollout, one crate at a time so that "first" is one module.
log=$work/playbook.log
playbook "$log" "${rollout[@]}" -e jobs=1 && fail "the playbook succeeded beside a failing module"
name=$(head -n 1 "$work/reports/last-rollout")
[ -n "$name" ] || fail "no rollout named in last-rollout"
grep -q "undo the rollout with: ansible-playbook .*firmware-rollback.yml -e rollout=$name" "$log" ||
  fail "the summary does not say how to undo the rollout"
# host1: updated, changed, each module saved right before its erase; reports fetched.
[[ $(recap "$log" host1) == *" changed=1 "*" failed=0 "* ]] || fail "host1's recap"
python3 - "$work/reports/host1/rollout-$name" <<'PY' || fail "host1's reports"
import json, os, sys
folder = sys.argv[1]
runs = open(folder + "/runs").read().split()
assert len(runs) == 1, runs
report = json.load(open(folder + "/" + runs[0] + ".json"))
assert report["counts"]["flashed"] == 2, report["counts"]
assert all(m["action"] == "flashed" and m["backup"] for m in report["modules"])
assert json.load(open(folder + "/listing-before.json"))["crates"][0]["serial"] == "H1-A"
(started,) = [f for f in os.listdir(folder) if os.path.isdir(folder + "/" + f)]
assert len(json.load(open(folder + "/" + started + "/history.json"))) == 2
assert all(m["action"] == "planned"
           for m in json.load(open(folder + "/" + started + "/plan.json"))["modules"])
PY
[ "$(ls "$work/host 1"/backup-*/*.bin | wc -l)" = 2 ] || fail "host1's backups"
# host2: no module of the files' kinds: ok, unchanged, said so, and the rollout went on.
[[ $(recap "$log" host2) == *" changed=0 "*" failed=0 "* ]] || fail "host2's recap"
grep -q "nothing to update: no QBX71/QBX62 module in any crate" "$log" || fail "host2's message"
# host3: its first module failed; no other was started; its rescue image and next step named.
[[ $(recap "$log" host3) == *" failed=1 "* ]] || fail "host3's recap"
[ "$(erases 3)" = 1 ] || fail "host3: a module started after the first failed one"
image=$(ls "$work/xdg3/qbxmodflash/"*.bin) || fail "host3 left no rescue image"
grep -q "failed modules: H3-A slot 1 failed: Error 12" "$log" || fail "host3's failure"
grep -qF "restore with: qbxmod restore --csn H3-A --slot 1 $image, or run the rollout again (-e rollout=$name): it resumes from the image" \
  "$log" || fail "host3's next step"
grep -q "H3-A slot 2 not_started: 1 module failed (--max-failures 1); nothing was erased; run the rollout again" \
  "$log" || fail "host3's modules not started"
# host4: the rollout stopped before its batch.
[[ $(recap "$log" host4) == *" changed=0 "* ]] || fail "host4 changed"
[ ! -e "$work/reports/host4/rollout-$name/runs" ] || fail "host4 was updated"
[ "$(erases 4)" = 0 ] || fail "host4 was erased"

# The same command again continues the rollout: host3 resumes and is finished, host4 is
# updated, host1 is current and gets neither a run nor a backup; no report is replaced.
log=$work/again.log
playbook "$log" "${rollout[@]}" || fail "the rollout run again"
[ "$(head -n 1 "$work/reports/last-rollout")" = "$name" ] || fail "the run again opened another rollout"
[[ $(recap "$log" host1) == *" changed=0 "*" failed=0 "* ]] || fail "the current run changed host1"
[ "$(ls -d "$work/host 1"/backup-* | wc -l)" = 1 ] || fail "a backup folder for nothing written"
for host in 3 4; do
  [[ $(recap "$log" host$host) == *" changed=1 "*" failed=0 "* ]] || fail "host$host's recap"
done
python3 - "$work/reports" "$name" <<'PY' || fail "the rollout's records"
import json, os, sys
reports, name = sys.argv[1:]
def folder(host): return f"{reports}/{host}/rollout-{name}"
def runs(host): return open(folder(host) + "/runs").read().split()
assert len(runs("host1")) == 1 and len(runs("host4")) == 1 and len(runs("host3")) == 2
first, second = (json.load(open(f"{folder('host3')}/{run}.json")) for run in runs("host3"))
assert first["counts"]["failed"] == 1 and second["counts"]["flashed"] == 2, (first, second)
# No report replaced: host1's run that wrote nothing kept its own beside the first's.
(idle,) = [d for d in os.listdir(folder("host1")) if os.path.exists(f"{folder('host1')}/{d}/report.json")]
assert json.load(open(f"{folder('host1')}/{idle}/report.json"))["run"] is None
assert json.load(open(f"{folder('host1')}/{runs('host1')[0]}.json"))["counts"]["flashed"] == 2
# The listing before the rollout is the first run's: host3's slot 1 as it was, 1.2.
before = json.load(open(folder("host3") + "/listing-before.json"))
assert before["crates"][0]["slots"][0]["module"]["version"] == "1.2", before
PY
pages_linked host1 host2 host3 host4

# The rollback of the last rollout: every run of it, newest first, on every host; every
# module of every host back byte for byte, and only then every host ok. host3's slot 1, whose
# update failed in the first run and was finished by the second, comes back through the
# rollback of the first run, which covers a module that a later run finished.
log=$work/rollback.log
status=0
book=firmware-rollback.yml playbook "$log" -e "reports_dir=$work/reports" || status=$?
# (The hosts up to host3: a host after a failed one is not reached, and keeps its pages.)
pages_linked host1 host2 host3
all_back || fail "a module not rolled back byte for byte"
[ "$status" = 0 ] || fail "the rollback of the rollout"
for host in 1 3 4; do
  [[ $(recap "$log" host$host) == *" changed=1 "*" failed=0 "* ]] || fail "host$host's rollback recap"
done
[[ $(recap "$log" host2) == *" changed=0 "*" failed=0 "* ]] || fail "host2's rollback recap"
grep -q "nothing to roll back: no run of rollout $name wrote here" "$log" || fail "host2's message"
python3 - "$work/reports/host3/rollout-$name" <<'PY' || fail "host3's rollback reports"
import json, os, sys
folder = sys.argv[1]
runs = open(folder + "/runs").read().split()
(rollback,) = [d for d in os.listdir(folder) if d.startswith("rollback-")]
for run in runs:
    assert json.load(open(f"{folder}/{rollback}/{run}.json"))["rollback_of"] == run
PY
# Again: nothing left to do.
log=$work/rollback-again.log
book=firmware-rollback.yml playbook "$log" -e "reports_dir=$work/reports" ||
  fail "the rollback run again"
for host in 1 2 3 4; do
  [[ $(recap "$log" host$host) == *" changed=0 "*" failed=0 "* ]] || fail "host$host's second rollback"
done
all_back || fail "the second rollback changed a module"

# One run rolled back into a reports folder that does not exist yet: its folders are made.
log=$work/rollback-run.log
run=$(head -n 1 "$work/reports/host1/rollout-$name/runs")
book=firmware-rollback.yml playbook "$log" --limit host1 -e "run=$run" \
  -e "{\"reports_dir\": \"$work/new reports\"}" || fail "the rollback into a new reports folder"
[[ $(recap "$log" host1) == *" changed=0 "*" failed=0 "* ]] || fail "host1's rollback of one run"
ls "$work/new reports/host1/run-$run"/rollback-*/"$run.json" >/dev/null || fail "no report kept"
echo "rollout of two kinds: plan unchanged; host1 updated, host2 without target ok, host3" \
     "stopped after its first failed module and finished by the run again, host4 after it;" \
     "rolled back byte for byte, again nothing; a rollback into a new reports folder"
