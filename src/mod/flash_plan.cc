#include "mod/flash_plan.h"

#include <string.h>

#include "firmware/block_text.h"
#include "update/crate_walk.h"
#include "update/messages.h"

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

std::string module_serial(const ModulePlan &plan) {
    return plan.serial_before.empty() ? plan.serial_resumed : plan.serial_before;
}

static void plan_target(const FlashRun &run, FlashTarget *target) {
    std::string messages;
    const FirmwareSource firmware = firmware_source(*run.firmware, run.file, false);
    const int rc = plan_module_update({target->crate_serial.c_str(), target->slot, &firmware},
                                      module_reporter(false, &messages), &target->plan);
    target->warnings = target->plan.warnings;
    target->plan.facts.mid = static_cast<uint16_t>(run.kind->mid);  // as the walk listed it
    if (rc == 0) {
        target->action = target->plan.current && !run.options->reinstall ? ModuleAction::current
                                                                         : ModuleAction::planned;
        return;
    }
    // The module's own failures are failures; what the file or the journal forbid, refusals.
    target->action = rc > 0 ? ModuleAction::failed : ModuleAction::refused;
    target->error = messages_line(messages.c_str());
}

// The slots of crate `serial` that the command line names: --csn's --slot (the walk visits
// that crate only), or the --target CRATE:N of this crate. 0: none named.
static uint32_t named_slots(const CommandOptions &options, const char *serial) {
    uint32_t mask = options.slot_mask;
    for (const SlotTarget &target : options.targets)
        if (target.crate == serial) mask |= 1u << target.slot;
    return mask;
}

static bool plan_crate(const CrateVisit &visit, void *context) {
    FlashRun *run = static_cast<FlashRun *>(context);
    const CommandOptions &options = *run->options;
    const uint32_t slot_mask = named_slots(options, visit.serial);
    // A crate that no --target names is no part of the run, readable or not.
    if (!options.targets.empty() && slot_mask == 0) return true;
    run->crates.push_back({});
    FlashCrate &crate = run->crates.back();
    crate.crate =
        printable_text(reinterpret_cast<const unsigned char *>(visit.serial), SERIAL_SIZE);
    if (visit.failed_step != 0) {
        crate.error = crate_failure_text(visit);
        return true;
    }
    for (int slot = 1; slot <= SLOT_COUNT; ++slot) {
        const uint16_t mid = visit.slot_mids[slot - 1];
        const bool named = (slot_mask & (1u << slot)) != 0;
        if (!named && mid != static_cast<uint16_t>(run->kind->mid)) continue;
        if (slot_mask != 0 && !named) continue;
        FlashTarget target;
        target.crate = crate.crate;
        target.crate_serial = visit.reached_serial;
        target.slot = slot;
        target.error = slot_refusal_text(mid, run->kind);
        if (!target.error.empty())
            target.action = ModuleAction::refused;
        else
            plan_target(*run, &target);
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
                          std::string("no ") + run->kind->name + " module holds serial " + serial +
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

int flash_failure(FlashRun *run, int status, const std::string &text) {
    fprintf(stderr, "qbxmod flash: %s\n", text.c_str());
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
        fprintf(stderr, "%s\n", walk_failure.c_str());  // the walk's message leaves its line open
        run->error = walk_failure;
        return EXIT_FAILED;
    }
    if (!serials_found_once(run) || !target_crates_listed(run)) return EXIT_REFUSED;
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
                         std::string("no ") + run->kind->name + " module in " +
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
