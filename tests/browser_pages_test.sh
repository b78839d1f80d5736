#!/usr/bin/env bash
# qbxmod's pages opened in a real browser (headless chromium): a lab of 16 crates of 16
# slots (every kind, empty and unidentified slots, blocks that fail their check, markup in a
# crate serial and in a module serial) as `qbxmod list --modules --html` maps it, the page
# of a run in which one module failed, and the lab page that examples/ansible/lab-page.yml
# renders for two crate computers. The DOM must hold every module's cell with its kind,
# serial and version, and markup from crates as text; a screenshot of the 16x16 map at 1280
# pixels must show the states' colours.
#   tests/browser_pages_test.sh SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/support/checks.sh"
source_dir=$1
build=$2
work=$(mktemp -d)
servers=()
# QBX_KEEP_PAGES=1 keeps the pages, screenshot and logs to look at.
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${QBX_KEEP_PAGES:-}" ]; then echo "kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The lab: crate 01 is named "<img src=x>"; slot S of crate C holds a module of kind
# (C + S) of the eight, serial "MCCSS", except every 7th slot empty, every 11th unidentified
# and every 13th with a block that fails its CRC. Crate 02 slot 1 is a QBX71 whose write
# fails. Host 2 is a small lab of its own.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
kinds = ["QBX61", "QBX62", "QBX153", "QBX83", "QBX71", "QBX72", "QBX73", "QBX88"]
crates, expected, empty, unidentified = [], [], 0, 0
for c in range(1, 17):
    serial = "<img src=x>" if c == 1 else "LAB-%02d" % c
    slots = {}
    for s in range(1, 17):
        n = (c - 1) * 16 + s
        if n % 7 == 0:
            empty += 1
            continue
        if n % 11 == 0:
            slots[str(s)] = "unidentified"
            unidentified += 1
            continue
        kind = "QBX71" if (c, s) == (2, 1) else kinds[(c + s) % 8]
        image = {"serial": "M%02d%02d" % (c, s), "version": [1, c % 10]}
        if n % 13 == 0:
            image["bad_crc"] = True
        slot = {"kind": kind, "image": image}
        if (c, s) == (2, 1):
            slot["faults"] = {"write": 12, "write_after_words": 1024}
        slots[str(s)] = slot
        if n % 13 != 0:
            expected.append([serial, s, kind, image["serial"], "1.%d" % (c % 10)])
    crates.append({"serial": serial, "slots": slots})
json.dump({"crates": crates}, open(work + "/lab1.json", "w"))
json.dump({"modules": expected, "empty": empty, "unidentified": unidentified},
          open(work + "/expected.json", "w"))
json.dump({"crates": [{"serial": "H2-A", "slots": {
    "3": {"kind": "QBX62", "image": {"serial": "<b>H2</b>", "version": [2, 1]}}}}]},
    open(work + "/lab2.json", "w"))
PY

start_server() {  # N: qbxd-sim for host N, its port in $work/portN
  "$build/qbxd-sim" --port 0 --state "$work/state$1" "$work/lab$1.json" >"$work/port$1" &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$work/port$1" ] && break; sleep 0.1; done
  [ -s "$work/port$1" ] || fail "qbxd-sim of host $1 did not start"
}
start_server 1
start_server 2
as_host() {  # N COMMAND...: the command as a client of host N's server
  local n=$1
  shift
  QBXD_ENDPOINT="127.0.0.1:$(head -n 1 "$work/port$n")" XDG_STATE_HOME="$work/xdg$n" "$@"
}

# Headless, with a profile of its own (as root it needs --no-sandbox), and never for longer
# than two minutes.
browser() {  # ARGUMENT...
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage \
    --no-first-run --hide-scrollbars --user-data-dir="$work/profile" "$@" 2>>"$work/browser.log"
}

status=0
as_host 1 "$build/qbxmod" list --modules --html >"$work/list.html" || status=$?
[ "$status" = 0 ] || fail "qbxmod list --modules --html: status $status"
"$build/qbxfwgen" --kind QBX71 --version 2.0 -o "$work/fw.bin" >/dev/null
status=0
as_host 1 "$build/qbxmod" flash --yes --all --csn LAB-02 --json --html "$work/run page.html" \
  "$work/fw.bin" >"$work/run.json" || status=$?
[ "$status" = 1 ] || fail "the run with a failing module: status $status"

browser --dump-dom "file://$work/list.html" >"$work/list.dom" || fail "chromium: $(tail -n 5 "$work/browser.log")"
browser --dump-dom "file://$work/run%20page.html" >"$work/run.dom" || fail "chromium on the run page"
python3 - "$work" <<'PY' || fail "the DOM of the pages"
import html.parser, json, sys
work = sys.argv[1]

class Cells(html.parser.HTMLParser):
    """The text of each slot cell by crate, every element's name, and the crates' headings."""
    def __init__(self):
        super().__init__()
        self.crates, self.tags, self.depth, self.heading = [], set(), 0, None
    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        classes = (dict(attrs).get("class") or "").split()
        if tag == "h2":
            self.heading = ""
        if self.depth:
            self.depth += 1
        elif tag == "li" and "cell" in classes:
            self.depth = 1
            self.crates[-1][1].append({"classes": classes, "text": []})
    def handle_endtag(self, tag):
        if tag == "h2" and self.heading is not None:
            self.crates.append((self.heading, []))
            self.heading = None
        if self.depth:
            self.depth -= 1
    def handle_data(self, data):
        if self.heading is not None:
            self.heading += data
        if self.depth:
            self.crates[-1][1][-1]["text"].append(data.strip())

def parse(name):
    cells = Cells()
    cells.feed(open(work + "/" + name).read())
    return cells

page = parse("list.dom")
assert "img" not in page.tags and "script" not in page.tags, page.tags
assert [h for h, _ in page.crates][:2] == ["Crate <img src=x>", "Crate LAB-02"], page.crates[:2]
assert len(page.crates) == 16 and all(len(c) == 16 for _, c in page.crates)
by_crate = {h[len("Crate "):]: cells for h, cells in page.crates}
expected = json.load(open(work + "/expected.json"))
for crate, slot, kind, serial, version in expected["modules"]:
    text = by_crate[crate][slot - 1]["text"]
    shown = any(t == "v" + version or t.startswith("v" + version + ".") for t in text)
    assert text[0] == str(slot) and kind in text and serial in text and shown, (crate, slot, text)
shown = [" ".join(c["text"]) for cells in by_crate.values() for c in cells]
assert sum(text.endswith(" empty") for text in shown) == expected["empty"]
assert sum("unidentified" in text for text in shown) == expected["unidentified"]

run = parse("run.dom")
assert "img" not in run.tags
report = json.load(open(work + "/run.json"))
cells = dict(run.crates)["Crate LAB-02"]
for module in report["modules"]:
    text = " ".join(cells[module["slot"] - 1]["text"])
    assert module["kind"] in text and module["action"].replace("_", " ") in text, text
    assert module["version_before"] + " -> " + module["version_after"] in text, text
assert "rescue" in cells[0]["classes"], cells[0]
PY

# The 16x16 map at 1280 pixels: every state's colour is there, and the page is no blank.
browser --window-size=1280,2000 --screenshot="$work/lab16.png" "file://$work/list.html" ||
  fail "chromium's screenshot"
python3 "$source_dir/tests/support/png_colours.py" "$work/lab16.png" 1280 \
  d4efcf f7c9c9 ffe2ad f3f3f3 || fail "the screenshot of the 16x16 lab"

# The lab page of two hosts from lab-page.yml, as the playbooks import it.
if [ "${QBX_PAGES_ANSIBLE:-1}" = 1 ]; then
  mkdir -p "$work/reports/host1/rollout-a"
  cp "$work/run page.html" "$work/reports/host1/rollout-a/run page.html"
  {
    echo "[crate_computers]"
    for n in 1 2; do
      echo "host$n ansible_connection=local ansible_python_interpreter=$(command -v python3)" \
           "qbxmod_environment='{\"QBXD_ENDPOINT\": \"127.0.0.1:$(head -n 1 "$work/port$n")\", \"XDG_STATE_HOME\": \"$work/xdg$n\"}'"
    done
  } >"$work/inventory.ini"
  cat >"$work/play.yml" <<YAML
- name: Roll out
  hosts: crate_computers
  gather_facts: false
  environment: "{{ qbxmod_environment }}"
  vars:
    qbxmod_command: "$build/qbxmod"
    report: "{{ lookup('ansible.builtin.file', '$work/run.json') | from_json
                if inventory_hostname == 'host1' else {} }}"
  tasks:
    - {ansible.builtin.import_tasks: "$source_dir/examples/ansible/lab-page.yml", vars: {lab_reports: ["{{ report }}"]}}
YAML
  ANSIBLE_NOCOLOR=1 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp timeout 300 ansible-playbook \
    -i "$work/inventory.ini" -e "reports_dir=$work/reports" "$work/play.yml" >"$work/ansible.log" 2>&1 ||
    { cat "$work/ansible.log"; fail "the lab page's play"; }
  browser --dump-dom "file://$work/reports/lab.html" >"$work/lab.dom" || fail "chromium on lab.html"
  python3 - "$work" <<'PY' || { cat "$work/lab.dom"; fail "the DOM of lab.html"; }
import html.parser, json, sys
work = sys.argv[1]

class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.links, self.cells, self.text, self.in_cell = set(), [], [], [], 0
    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        attrs = dict(attrs)
        if tag == "a":
            self.links.append(attrs["href"])
        if self.in_cell:
            self.in_cell += 1
        elif tag == "li" and "cell" in (attrs.get("class") or "").split():
            self.in_cell = 1
            self.cells.append([])
    def handle_endtag(self, tag):
        if self.in_cell:
            self.in_cell -= 1
    def handle_data(self, data):
        self.text.append(data)
        if self.in_cell and data.strip():
            self.cells[-1].append(data.strip())

page = Page()
page.feed(open(work + "/lab.dom").read())
assert not page.tags & {"img", "script"}, page.tags
text = " ".join(page.text)
assert "Crate <img src=x>" in text and "<b>H2</b>" in text and "Crate H2-A" in text
assert len(page.cells) == 17 * 16, len(page.cells)
assert "host1/rollout-a/run%20page.html" in page.links, page.links
expected = json.load(open(work + "/expected.json"))["modules"]
crates = list(dict.fromkeys(e[0] for e in expected))
for crate, slot, kind, serial, version in expected:
    cell = page.cells[crates.index(crate) * 16 + slot - 1]
    assert kind in cell and serial in cell, (crate, slot, cell)
failed = page.cells[16]  # LAB-02 slot 1
assert "failed" in " ".join(failed) and "rescue image waiting" in " ".join(failed), failed
assert "flashed: " in text and "failed: 1" in text, text
PY
fi
echo "pages: the 16x16 listing, a run's page and the lab page hold every module as text;" \
     "the screenshot shows the states' colours"
