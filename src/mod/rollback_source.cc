/*
 * Works out, from the update history alone, which modules one run wrote and which backup puts each
 * one back, then checks a backup file, once read, against that choice. rolled_modules groups the
 * run's lines by crate and slot. It then looks forward past the run for the update that left the
 * module as it is now, and backward from a half-written backup for the update whose backup was
 * taken whole. The helpers in the anonymous namespace do those scans. backup_refusal is called
 * later with the file read whole and a module that rolled_modules returned, and compares size,
 * digest and kind.
 */
#include "mod/rollback_source.h"

#include <map>
#include <utility>

#include "firmware/module_kinds.h"

namespace {

using SlotKey = std::pair<std::string, int>;

// Lines of different runs for one crate and slot share a key, which is what lets the scans below
// follow a module across runs.
SlotKey key_of(const HistoryEntry &entry) { return {entry.crate, entry.slot}; }

// The first line in [begin, end) of `history` for `key` of run `run` that names a backup, or
// null.
const HistoryEntry *first_backup_line(const std::vector<HistoryEntry> &history, size_t begin,
                                      size_t end, const SlotKey &key, const std::string &run) {
    // Only the run's own lines are scanned, so a backup named by another run in between is never
    // picked, and the earliest line that names one wins.
    for (size_t i = begin; i < end; ++i)
        if (history[i].run == run && key_of(history[i]) == key && !history[i].backup.empty())
            return &history[i];
    return nullptr;
}

bool verified(const HistoryEntry &entry) { return entry.outcome == HistoryOutcome::verified; }

// Where the backup of `line` was taken while an earlier update of the module had not
// finished: the line (before `before`) of that update, whose own backup was taken before it
// erased anything. Null when no such line names a backup.
const HistoryEntry *unfinished_update_before(const std::vector<HistoryEntry> &history,
                                             size_t before, const SlotKey &key) {
    // i runs from before-1 down to 0, and the loop does nothing when before is 0. The nearest
    // verified or current line of the slot ends the search with null, since the module was whole
    // there. A failed line that names no backup is passed over, and the scan goes on.
    for (size_t i = before; i-- > 0;) {
        const HistoryEntry &entry = history[i];
        if (key_of(entry) != key) continue;
        if (verified(entry) || entry.outcome == HistoryOutcome::current) return nullptr;
        if (!entry.backup.empty()) return &entry;
    }
    return nullptr;
}

}  // namespace

std::vector<RolledModule> rolled_modules(const std::string &run_id,
                                         const std::vector<HistoryEntry> &history,
                                         bool (*read_record)(const char *path,
                                                             ImageRecord *record)) {
    // Per crate and slot: the run's first and last line.
    std::vector<SlotKey> order;
    // Holds the indices of each key's first and last line in the run; order keeps the keys in the
    // order of their first line, which the map alone would lose.
    std::map<SlotKey, std::pair<size_t, size_t>> lines;
    for (size_t i = 0; i < history.size(); ++i) {
        if (history[i].run != run_id) continue;
        const SlotKey key = key_of(history[i]);
        const auto found = lines.find(key);
        if (found == lines.end()) {
            order.push_back(key);
            lines[key] = {i, i};
        } else {
            found->second.second = i;
        }
    }
    std::vector<RolledModule> modules;
    for (const SlotKey &key : order) {
        // version_before comes from the first line and the rest from the last, so a module tried
        // twice in the run reports what it held before the first try and how the last one ended.
        const size_t first = lines[key].first, last = lines[key].second;
        const HistoryEntry &line = history[last];
        RolledModule module;
        module.crate = key.first;
        module.slot = key.second;
        module.kind = line.kind;
        module.serial = line.serial;
        module.version_before = history[first].version_before;
        module.version_after = line.version_after;
        // What the module must hold now: what the run wrote, or for an update that failed
        // what the next update of it that verified wrote.
        const HistoryEntry *holds = verified(line) ? &line : nullptr;
        for (size_t i = last + 1; holds == nullptr && i < history.size(); ++i)
            if (key_of(history[i]) == key && verified(history[i])) holds = &history[i];
        if (holds != nullptr) {
            module.serial = holds->serial;
            module.version_after = holds->version_after;
        }
        const HistoryEntry *named = first_backup_line(history, first, last + 1, key, run_id);
        ImageRecord record;
        bool recorded = named != nullptr && read_record(named->backup.c_str(), &record);
        // A backup of a half-written module: the module's state before it is that of the
        // earlier update's own backup.
        if (recorded && record.state != STATE_WHOLE) {
            // named - history.data() turns the pointer back into its index, so the backward scan
            // starts just before the line that named the half-written backup.
            const HistoryEntry *earlier =
                unfinished_update_before(history, static_cast<size_t>(named - history.data()), key);
            if (earlier != nullptr) {
                named = earlier;
                // The earlier backup's record is read afresh; if it is unreadable, recorded turns
                // false and the module is refused below. With no earlier line, named stays and the
                // state check below refuses it.
                recorded = read_record(named->backup.c_str(), &record);
                module.version_before = earlier->version_before;
            }
        }
        if (named != nullptr) {
            module.backup = named->backup;
            module.backup_sha256 = named->backup_sha256;
            module.backup_run = named->run;
        }
        // Only the first check that applies sets problem, in this order: no backup dir, no named
        // backup, unreadable record, half-written state, no verified update holding the module
        // now. A refused module still carries its backup fields when a line named one.
        if (line.backup_dir.empty())
            module.problem = "the run saved no backups (it was not given --backup-dir)";
        else if (named == nullptr)
            module.problem = "the history names no backup of it in run " + run_id +
                             " (a line of an earlier version of qbxmod)";
        else if (!recorded)
            module.problem = "its backup " + module.backup + " or its record " + module.backup +
                             ".json is missing or unreadable; nothing of it can be trusted";
        else if (record.state != STATE_WHOLE)
            module.problem =
                "its backup " + module.backup + " was taken while an update of it had not finished";
        else if (holds == nullptr)
            module.problem = std::string("its update in the run ended ") +
                             history_outcome_name(line.outcome) +
                             " and no later update of it verified; run the rollout's command "
                             "again to finish it, then this rollback";
        // Refused modules are returned too, so the caller can plan and report every module of the
        // run.
        modules.push_back(module);
    }
    return modules;
}

std::string backup_refusal(const RolledModule &module, const Firmware &backup) {
    // The kind is looked up by name, and the last matching row wins; with no match the size check
    // is skipped, and the kind check below still refuses a mismatching file.
    const ModuleKind *kind = nullptr;
    for (const ModuleKind &row : module_kinds)
        if (module.kind == row.name) kind = &row;
    const std::string changed = "; it changed since run " + module.backup_run + " took it";
    // Flash size is counted in words, so the expected byte count is twice it: flash_words 65536
    // expects 131072 bytes.
    if (kind != nullptr && backup.bytes.size() != 2u * kind->flash_words)
        return "its backup " + module.backup + " holds " + std::to_string(backup.bytes.size()) +
               " bytes, not the whole flash of a " + module.kind + " (" +
               std::to_string(2u * kind->flash_words) + " bytes)" + changed;
    // An empty recorded digest refuses the file too, since there is nothing to compare it with.
    if (module.backup_sha256.empty() || module.backup_sha256 != backup.sha256)
        return "the backup " + module.backup + " changed since run " + module.backup_run +
               " took it (SHA-256 " + backup.sha256 + ", then " +
               (module.backup_sha256.empty() ? "unknown" : module.backup_sha256) + ")";
    // Checked last, so a file of the wrong size or digest reports that reason first.
    if (backup.kind == nullptr || module.kind != backup.kind->name)
        return "its backup " + module.backup + " is no " + module.kind + " firmware";
    return "";
}
