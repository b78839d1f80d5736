// The simulated crate system: crates, their slots and each module's flash, with the faults
// a test or a rehearsal injects. Loaded from a JSON file; optionally kept in a state
// directory, one file per module flash, replaced atomically after every change.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/module_kinds.h"
#include "fwimage/firmware_image.h"
#include "platform/crate_system.h"

// Failures that happen once: the `request`-th request of `op` (counted from the server's
// start, 1 first) answers `code`, the requests before and after it as usual. A read may
// instead answer `data` (code 0): the bytes it returns from its start word, as a module
// whose bytes read back wrong returns them. A replay of a recorded session injects the
// recorded failures and read-backs so.
struct ScriptedFailure {
    std::string op;
    uint32_t request;
    int code;
    std::vector<uint8_t> data;
};

struct FailureScript {
    std::vector<ScriptedFailure> failures;  // sorted by op and request once loaded
    std::map<std::string, uint32_t> counts;

    // Sorts the failures for the look-up; the first given of two for one request wins.
    void sort() {
        const auto before = [](const ScriptedFailure &a, const ScriptedFailure &b) {
            return a.op != b.op ? a.op < b.op : a.request < b.request;
        };
        if (!std::is_sorted(failures.begin(), failures.end(), before))
            std::stable_sort(failures.begin(), failures.end(), before);
    }
    // Counts a request of `op`; returns what is scripted for it, or null.
    const ScriptedFailure *next_entry(const std::string &op) {
        const uint32_t request = ++counts[op];
        const auto found = std::lower_bound(
            failures.begin(), failures.end(), std::make_pair(&op, request),
            [](const ScriptedFailure &a, const std::pair<const std::string *, uint32_t> &b) {
                return a.op != *b.first ? a.op < *b.first : a.request < b.second;
            });
        return found != failures.end() && found->op == op && found->request == request ? &*found
                                                                                       : nullptr;
    }
    // Counts a request of `op`; returns the code scripted for it, or 0.
    int next(const std::string &op) {
        const ScriptedFailure *entry = next_entry(op);
        return entry != nullptr ? entry->code : 0;
    }
};

struct ModuleFaults {
    int open = 0;       // code for the module open
    int read_info = 0;  // code for a read that starts at the info block
    int read_save = 0;  // code for a read that starts at the preserved region
    int erase = 0;
    int write = 0;  // code for a write block that ends past write_after_words
    uint32_t write_after_words = 0;
    int read_back = 0;  // code for a read that starts at word 0
    int close = 0;
    std::vector<std::pair<uint32_t, uint8_t>> stuck;  // byte address, value always read back
    int write_delay_ms = 0;                           // per written block
    FailureScript script;                             // ops open, read, erase, write, close
};

struct Module {
    uint16_t mid = MID_EMPTY;
    const ModuleKind *kind = nullptr;  // null: no programmable flash (empty, unidentified)
    std::vector<uint8_t> flash;
    // While a module waits in a change, `flash` holds only the bytes its configuration gave
    // (from the flash's start) and `image` what to build instead: a configuration may hold
    // thousands of changes, and each costs what it gives, not a whole flash. Made whole by
    // complete_flash when the change is made.
    bool flash_pending = false;
    std::optional<ImageSpec> image;
    ModuleFaults faults;
    bool busy = false;  // open on some connection
    std::string state_file;
};

// The modules a change puts in a crate's slots: slot index (0 for slot 1) and module; a slot
// not listed is empty from then on.
using SlotModules = std::vector<std::pair<int, std::shared_ptr<const Module>>>;

// The modules a crate holds from its `from_request`-th module ID request on (a module
// swapped, added or taken out between two sessions of a recording). A change is made once:
// the modules it replaced are not kept. Changes that give a slot alike share its module, and
// changes that give alike slots share one list: a replay that swaps two modules back and
// forth a hundred thousand times holds each module and each list once, and a change costs its
// request number and a pointer.
struct SlotsChange {
    uint32_t from_request;
    std::shared_ptr<const SlotModules> modules;  // null once made
};

// Slot lists kept once each while changes are built: a list of the same modules (the same
// shared modules, not merely alike ones) in the same slots as one kept before is that one.
using SlotModulesPool =
    std::map<std::vector<std::pair<int, const Module *>>, std::shared_ptr<const SlotModules>>;

// The list kept in `pool` for `modules`, kept there first when it is new.
std::shared_ptr<const SlotModules> shared_slot_modules(SlotModules modules, SlotModulesPool *pool);

struct Crate {
    std::string serial;
    int open_fault = 0;
    int modules_fault = 0;
    FailureScript script;  // ops open, modules
    Module slots[SLOT_COUNT];
    std::vector<SlotsChange> changes;  // by from_request (rising), each made once
    uint32_t module_list_requests = 0;
};

// The crates the crate list names from its `from_request`-th request on (indexes into
// CrateSystem::crates, in the order listed). Changes to alike lists share one.
struct CrateListChange {
    uint32_t from_request;
    std::shared_ptr<const std::vector<int>> crates;
};

struct CrateSystem {
    std::mutex lock;  // guards everything below while a request is served
    std::vector<Crate> crates;
    int service_fault = 0;
    int crate_list_fault = 0;
    FailureScript script;                      // ops service_open, crate_list
    std::vector<CrateListChange> crate_lists;  // rising from_request; empty: every crate, in order
    uint32_t crate_list_requests = 0;
    std::string state_dir;  // empty: flash lives in memory only
    int state_lock = -1;    // the state folder's lock, held while the server runs
};

// The file in a state folder that its server holds locked (an empty file).
constexpr char STATE_LOCK_NAME[] = "qbxd-sim.lock";

// `text` with every byte for which `plain` is false written as %HH: crate serials in file
// names and in the request log.
std::string percent_escaped(const std::string &text, bool (*plain)(unsigned char));

// Fills `system` from the JSON file at `path`. Every key, slot number and value is checked:
// returns true, or false with *error naming the JSON path and the reason, for example
// `crates[1].slots."3".faults.wirte: unknown key (known: open, read_info, ...)`.
bool load_crate_system(const std::string &path, CrateSystem *system, std::string *error);

// The same from a configuration's text; `origin` names it in messages, and firmware files
// are looked for in `base_dir`.
bool load_crate_system_text(const std::string &text, const std::string &origin,
                            const std::string &base_dir, CrateSystem *system, std::string *error);

// Keeps every module's flash under `dir`, locked for this server (a folder another server
// holds is refused, naming its PID), temporary files of a killed server removed: a flash file that
// exists and was written for the same kind (its .kind file) and flash size is served as it stands;
// one written for another kind or size is refused with *error naming it, unless `reset` allows
// replacing it (then a line on standard error names it). Missing files are written from the
// configured flash.
bool attach_state_dir(const std::string &dir, bool reset, CrateSystem *system, std::string *error);

// Makes the whole flash of a module that waited in a change: its image built, or its given
// bytes followed by erased ones to the kind's flash size. Does nothing to any other module.
void complete_flash(Module &module);

// Replaces `state_file` with `flash` (a new temporary file of an unpredictable name, fsync,
// rename, folder fsync), so a killed server leaves either the old or the new flash, and a
// link planted in the folder is never followed; a failed attempt leaves no temporary file.
bool persist_flash(const std::string &state_file, const std::vector<uint8_t> &flash);

// Changes the module's flash with `change` (given the flash bytes) in memory and in its
// state file, or in neither: returns false, the flash as it was, when the file cannot be
// replaced.
template <typename Change>
bool change_flash(Module &module, Change change) {
    if (module.state_file.empty()) {
        change(module.flash.data());
        return true;
    }
    std::vector<uint8_t> changed = module.flash;
    change(changed.data());
    if (!persist_flash(module.state_file, changed)) return false;
    module.flash.swap(changed);
    return true;
}
