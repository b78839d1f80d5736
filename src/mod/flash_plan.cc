#include "mod/flash_plan.h"

#include <string.h>

#include "firmware/block_text.h"
#include "firmware/safe_text.h"
#include "mod/firmware_guard.h"
#include "mod/text.h"
#include "update/crate_walk.h"
#include "update/messages.h"
#include "update/slots.h"

std::string messages_line(const char *messages) {
    std::string text;
    for (const char *line = messages; *line != '\0';) {
        const char *end = strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        if (strncmp(line, "Rescue image: ", 14) != 0) text.append(line, length).append("\n");
        line += length + (end != nullptr ? 1 : 0);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
        text.replace(at, 1, "; ");
    return text;
}

static std::string or_unknown(const std::string &text) { return text.empty() ? "unknown" : text; }

std::string module_serial(const ModulePlan &plan) {
    return plan.serial_before.empty() ? plan.serial_resumed : plan.serial_before;
}

int file_for_module(const FlashRun &run, uint16_t mid) {
    for (size_t i = 0; i < run.files.size(); ++i)
        if (static_cast<uint16_t>(run.files[i].firmware->kind->mid) == mid)
            return static_cast<int>(i);
    return -1;
}

const ModuleKind *target_kind(const FlashRun &run, const FlashTarget &target) {
    return target.file >= 0 ? run.files[static_cast<size_t>(target.file)].firmware->kind : nullptr;
}

UpdateTarget update_target_of(const FlashRun &run, const FlashTarget &target) {
    UpdateTarget update = {target.crate_serial.c_str(), target.slot,
                           run.files[static_cast<size_t>(target.file)].firmware};
    update.listed = run.listed;
    return update;
}

const char *run_program(const FlashRun &run) {
    return run.rollback_of.empty() ? "qbxmod flash" : "qbxmod rollback";
}

std::string run_kinds(const FlashRun &run) {
    std::string kinds;
    for (const FlashFile &file : run.files)
        kinds += (kinds.empty() ? "" : "/") + std::string(file.firmware->kind->name);
    return kinds;
}

// A module whose version would go down is written only when the command line allows it.
static void refuse_downgrade(const FlashRun &run, FlashTarget *target) {
    if (run.options->allow_older || target->action != ModuleAction::planned ||
        !is_downgrade(target->plan.version_before, target->plan.version_after))
        return;
    target->action = ModuleAction::downgrade;
    target->error = "version " + target->plan.version_after + " is older than the module's " +
                    target->plan.version_before + "; give --allow-older to write it";
}

// A slot of a rollback that no longer holds the module the undone run wrote: another
// serial, or another version than that run wrote. Returns what differs, or "".
static std::string slot_file_change(const FlashRun &run, const SlotFile &expected,
                                    const FlashTarget &target) {
    const std::string serial = module_serial(target.plan);
    const std::string since = "changed since run " + run.rollback_of + ": ";
    if (serial != expected.serial)
        return since + "serial " + or_unknown(expected.serial) + " then, " + or_unknown(serial) +
               " now; it was not written";
    // A module that resumes its own rescue image was cut off in the middle of its update:
    // its version is not known, its serial is.
    if (!expected.version.empty() && !target.plan.resumes &&
        target.plan.version_before != expected.version)
        return since + "version " + expected.version + " then, " +
               or_unknown(target.plan.version_before) + " now; it was not written";
    return "";
}

static void plan_target(const FlashRun &run, FlashTarget *target) {
    const FlashFile &file = run.files[static_cast<size_t>(target->file)];
    const ModuleKind &kind = *file.firmware->kind;
    std::string messages;
    const int rc = plan_module_update(update_target_of(run, *target),
                                      module_reporter(false, &messages), &target->plan);
    target->warnings = target->plan.warnings;
    target->plan.facts.mid = static_cast<uint16_t>(kind.mid);  // as the walk listed it
    if (rc == 0) {
        target->action = target->plan.current && !run.options->reinstall ? ModuleAction::current
                                                                         : ModuleAction::planned;
        refuse_downgrade(run, target);
        return;
    }
    // The module's own failures are failures; what the file or the journal forbid, refusals.
    target->action = rc > 0 ? ModuleAction::failed : ModuleAction::refused;
    target->error = messages_line(messages.c_str());
    target->open_failed = !target->plan.opened;
}

// The slots of crate `serial` that the command line names: --csn's --slot (the walk visits
// that crate only), the --target CRATE:N of this crate, or the caller's slot files. 0: none
// named.
static uint32_t named_slots(const FlashRun &run, const std::string &serial) {
    uint32_t mask = run.options->slot_mask;
    for (const SlotTarget &target : run.options->targets)
        if (target.crate == serial) mask |= 1u << target.slot;
    for (const SlotFile &slot : run.slot_files)
        if (slot.crate == serial) mask |= 1u << slot.slot;
    return mask;
}

// The caller's file for a slot, or null.
static const SlotFile *slot_file(const FlashRun &run, const std::string &crate, int slot) {
    for (const SlotFile &each : run.slot_files)
        if (each.crate == crate && each.slot == slot) return &each;
    return nullptr;
}

// Why a named slot holding module ID `mid` cannot take any of the run's files (`file` the
// one of its kind, or -1), or "" when it can.
static std::string slot_mismatch(const FlashRun &run, uint16_t mid, int file) {
    if (file >= 0) return "";
    if (run.files.size() == 1) return slot_refusal_text(mid, run.files[0].firmware->kind);
    std::string why = slot_refusal_text(mid, nullptr);
    if (!why.empty()) return why;
    return std::string("the slot holds a ") + kind_of_mid(mid)->name +
           ", and no firmware file of that kind was given (" + run_kinds(run) + ")";
}

// Plans a slot that the caller gave a file of its own.
static void plan_slot_file(const FlashRun &run, const SlotFile &given, uint16_t mid,
                           FlashTarget *target) {
    target->file = given.file;
    if (!given.problem.empty()) {
        target->action = ModuleAction::refused;
        target->error = given.problem;
        return;
    }
    const std::string mismatch = slot_refusal_text(mid, target_kind(run, *target));
    if (!mismatch.empty()) {
        target->action = ModuleAction::changed;
        target->error =
            "changed since run " + run.rollback_of + ": " + mismatch + "; it was not written";
        return;
    }
    plan_target(run, target);
    if (target->action != ModuleAction::planned && target->action != ModuleAction::downgrade)
        return;
    const std::string change = slot_file_change(run, given, *target);
    if (change.empty()) return;
    target->action = ModuleAction::changed;
    target->error = change;
}

static bool plan_crate(const CrateVisit &visit, void *context) {
    FlashRun *run = static_cast<FlashRun *>(context);
    run->listed = *visit.listed;
    const CommandOptions &options = *run->options;
    const std::string printable =
        printable_text(reinterpret_cast<const unsigned char *>(visit.serial), SERIAL_SIZE);
    const uint32_t slot_mask = named_slots(*run, printable);
    // A crate that no --target (or slot file) names is no part of the run, readable or not.
    if ((!options.targets.empty() || !run->slot_files.empty()) && slot_mask == 0) return true;
    run->crates.push_back({});
    FlashCrate &crate = run->crates.back();
    crate.crate = printable;
    if (visit.failed_step != 0) {
        crate.error = crate_failure_text(visit);
        return true;
    }
    crate.slot_mids.assign(visit.slot_mids, visit.slot_mids + SLOT_COUNT);
    for (int slot = 1; slot <= SLOT_COUNT; ++slot) {
        const uint16_t mid = visit.slot_mids[slot - 1];
        const bool named = (slot_mask & (1u << slot)) != 0;
        const int file = file_for_module(*run, mid);
        if (!named && file < 0) continue;
        if (slot_mask != 0 && !named) continue;
        FlashTarget target;
        target.crate = crate.crate;
        target.crate_serial = visit.reached_serial;
        target.slot = slot;
        target.mid = mid;
        const SlotFile *given = slot_file(*run, crate.crate, slot);
        if (given != nullptr) {
            plan_slot_file(*run, *given, mid, &target);
        } else {
            target.file = file;
            target.error = slot_mismatch(*run, mid, file);
            if (!target.error.empty())
                target.action = ModuleAction::refused;
            else
                plan_target(*run, &target);
        }
        // --serial keeps the modules whose valid block holds one of the serials.
        bool wanted = options.serials.empty();
        for (const char *serial : options.serials)
            wanted = wanted || module_serial(target.plan) == serial;
        if (wanted) crate.targets.push_back(target);
    }
    // A crate in which --serial found nothing is no part of the run.
    if (!options.serials.empty() && crate.targets.empty()) run->crates.pop_back();
    return true;
}

// Each --serial must name exactly one module.
static bool serials_found_once(FlashRun *run) {
    bool ok = true;
    for (const char *serial : run->options->serials) {
        std::string places;
        int found = 0;
        for (const FlashCrate &crate : run->crates)
            for (const FlashTarget &target : crate.targets)
                if (module_serial(target.plan) == serial) {
                    places += (found++ ? ", " : "") + crate.crate + " slot " +
                              std::to_string(target.slot);
                }
        if (found == 1) continue;
        ok = false;
        if (found == 0)
            flash_failure(run, EXIT_REFUSED,
                          "no " + run_kinds(*run) + " module holds serial " + serial +
                              "; nothing was written");
        else
            flash_failure(run, EXIT_REFUSED,
                          std::string("serial ") + serial + " is held by " + std::to_string(found) +
                              " modules (" + places + "); nothing was written");
    }
    return ok;
}

// Each crate that a --target names must be listed.
static bool target_crates_listed(FlashRun *run) {
    for (const SlotTarget &target : run->options->targets) {
        bool listed = false;
        for (const FlashCrate &crate : run->crates) listed = listed || crate.crate == target.crate;
        if (!listed)
            return flash_failure(run, EXIT_REFUSED,
                                 "the crate server lists no crate " + target.crate +
                                     "; nothing was written") == 0;
    }
    return true;
}

// A crate of the caller's slot files that the crate server no longer lists fails as a crate
// that cannot be read: its modules are not written, and the report says why.
static void slot_file_crates_listed(FlashRun *run) {
    for (const SlotFile &slot : run->slot_files) {
        bool listed = false;
        for (const FlashCrate &crate : run->crates) listed = listed || crate.crate == slot.crate;
        if (listed) continue;
        FlashCrate gone;
        gone.crate = slot.crate;
        gone.error = "the crate server lists this crate no more; none of its modules was written";
        run->crates.push_back(gone);
    }
}

int flash_failure(FlashRun *run, int status, const std::string &text) {
    fprintf(stderr, "qbxmod %s: %s\n", run->command, safe_text(text).c_str());
    if (!run->error.empty()) run->error += "; ";
    run->error += text;
    return status;
}

int plan_flash(FlashRun *run) {
    const CommandOptions &options = *run->options;
    // The walk's own failure (no server, no crate list) comes before any crate, so before
    // any module: it is kept for the JSON document.
    std::string walk_failure;
    Reporter walk_reporter = run_reporter(false);
    walk_reporter.collected = &walk_failure;
    const int walked = walk_crates(options.csn, plan_crate, run, walk_reporter);
    if (walked != 0) {
        fprintf(stderr, "%s\n",
                safe_text(walk_failure).c_str());  // the walk's message leaves its line open
        run->error = walk_failure;
        return EXIT_FAILED;
    }
    if (!serials_found_once(run) || !target_crates_listed(run)) return EXIT_REFUSED;
    slot_file_crates_listed(run);
    bool any_target = false;
    for (const FlashCrate &crate : run->crates) any_target = any_target || !crate.targets.empty();
    bool crate_failed = false;
    for (const FlashCrate &crate : run->crates) crate_failed = crate_failed || !crate.error.empty();
    if (any_target || crate_failed) return 0;
    if (options.csn[0] != '\0' && run->crates.empty())
        return flash_failure(run, EXIT_REFUSED,
                             std::string("the crate server lists no crate ") + options.csn +
                                 "; nothing was written");
    return flash_failure(run, EXIT_REFUSED,
                         "no " + run_kinds(*run) + " module in " +
                             (options.csn[0] != '\0' ? "crate " : "any crate") + options.csn +
                             "; nothing was written");
}

int count_writes(const FlashRun &run) {
    int writes = 0;
    for (const FlashCrate &crate : run.crates)
        for (const FlashTarget &target : crate.targets)
            writes += target.action == ModuleAction::planned;
    return writes;
}
