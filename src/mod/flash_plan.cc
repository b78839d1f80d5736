// qbxmod flash: the plan of every target, and the updates.
#include "mod/flash_plan.h"

#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "firmware/block_text.h"
#include "mod/flash_jobs.h"
#include "mod/module_backup.h"
#include "mod/status_line.h"
#include "platform/qbxapi.h"
#include "result_codes.h"
#include "update/crate_walk.h"
#include "update/messages.h"
#include "update/run_guard.h"
#include "update/slots.h"

// What the module steps said, as one line; the rescue image has a field of its own.
static std::string one_line(const char *messages) {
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

// The warning lines of what the module steps said.
static std::vector<std::string> warning_lines(const char *messages) {
    std::vector<std::string> warnings;
    for (const char *line = messages; *line != '\0';) {
        const char *end = strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        if (strncmp(line, "Warning: ", 9) == 0) warnings.emplace_back(line, length);
        line += length + (end != nullptr ? 1 : 0);
    }
    return warnings;
}

std::string module_serial(const ModulePlan &plan) {
    return plan.serial_before.empty() ? plan.serial_resumed : plan.serial_before;
}

// Why a named slot cannot take the firmware, or "" when it can.
static std::string slot_mismatch(uint16_t mid, const ModuleKind &kind) {
    if (mid == static_cast<uint16_t>(kind.mid)) return "";
    if (mid == MID_EMPTY) return "the slot is empty";
    if (mid == MID_UNKNOWN) return "the module in the slot is not identified";
    const ModuleKind *other = kind_of_mid(mid);
    char text[96];
    if (other != nullptr)
        snprintf(text, sizeof text, "the slot holds a %s, not a %s", other->name, kind.name);
    else
        snprintf(text, sizeof text, "module ID 0x%x in the slot is of no supported kind", mid);
    return text;
}

static void plan_target(const FlashRun &run, FlashTarget *target) {
    std::string messages;
    const FirmwareSource firmware = firmware_source(*run.firmware, run.file, false);
    const int rc = plan_module_update({target->crate_serial.c_str(), target->slot, &firmware},
                                      module_reporter(false, &messages), &target->plan);
    target->warnings = target->plan.warnings;
    target->plan.facts.mid = static_cast<uint16_t>(run.kind->mid);  // as the walk listed it
    if (rc == 0) {
        target->action = target->plan.current && !run.options->reinstall ? "current" : "planned";
        return;
    }
    // The module's own failures are failures; what the file or the journal forbid, refusals.
    target->action = rc > 0 ? "failed" : "refused";
    target->error = one_line(messages.c_str());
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
        target.error = slot_mismatch(mid, *run->kind);
        if (!target.error.empty())
            target.action = "refused";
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
        for (const FlashTarget &target : crate.targets) writes += target.action == "planned";
    return writes;
}

static double seconds_since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

bool failure_limit_reached(const FlashRun &run) {
    return run.options->max_failures != 0 && run.failures != nullptr &&
           run.failures->load() >= run.options->max_failures;
}

std::string failure_limit_text(const FlashRun &run) {
    const int limit = run.options->max_failures;
    return std::to_string(limit) + " module" + (limit == 1 ? "" : "s") +
           " failed (--max-failures " + std::to_string(limit) + ")";
}

static const char CHANGED_TEXT[] = "changed since the plan: ";

// A module the plan called current, read again: still current, or changed.
static void recheck_current(const FlashRun &run, FlashTarget *target) {
    std::string messages;
    ModulePlan now;
    std::string changed;
    const FirmwareSource firmware = firmware_source(*run.firmware, run.file, false);
    UpdateTarget update = {target->crate_serial.c_str(), target->slot, &firmware};
    update.planned = &target->plan;
    const int rc = plan_module_update(update, module_reporter(false, &messages), &now, &changed);
    if (rc == 0 && !now.current)
        changed = "it no longer holds the image (version " +
                  (now.version_before.empty() ? std::string("unknown") : now.version_before) +
                  " now); it was not written";
    if (rc == ERR_CHANGED || (rc == 0 && !now.current)) {
        target->action = "changed";
        target->error = CHANGED_TEXT + changed;
    } else if (rc != 0) {
        target->action = "failed";
        target->error = one_line(messages.c_str());
    }
}

static void flash_target(const FlashRun &run, FlashTarget *target) {
    if (target->action != "planned" && target->action != "current") return;
    note_pending_signals();
    if (pending_signal() != 0) {
        if (target->action == "planned") target->action = "not started";
        return;
    }
    if (target->action == "current") {
        recheck_current(run, target);
        return;
    }
    if (failure_limit_reached(run)) {
        target->action = "not started";
        target->error = failure_limit_text(run);
        return;
    }
    FlashBackup backup;
    backup.dir = run.backup_dir;
    backup.dir_path = run.options->backup_dir != nullptr ? run.options->backup_dir : "";
    const BeforeErase save_first = {save_module_before_erase, &backup};
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string messages;
    const FirmwareSource firmware = firmware_source(*run.firmware, run.file, true);
    UpdateTarget update = {target->crate_serial.c_str(), target->slot, &firmware};
    update.planned = &target->plan;
    update.before_erase = run.backup_dir >= 0 ? &save_first : nullptr;
    UpdateOutcome outcome;
    const int rc =
        update_module(update, module_reporter(run.options->verbose != 0, &messages), &outcome);
    target->seconds = seconds_since(start);
    target->action = rc == 0 ? "flashed" : rc == ERR_CHANGED ? "changed" : "failed";
    if (rc == ERR_CHANGED)
        target->error = CHANGED_TEXT + outcome.changed;
    else if (rc != 0)
        target->error = one_line(messages.c_str());
    if (target->action == "failed" && run.failures != nullptr) run.failures->fetch_add(1);
    // What the update said before its erase is the module's to the end, success or not.
    const std::vector<std::string> said = warning_lines(messages.c_str());
    if (outcome.erased || !said.empty()) target->warnings = said;
    target->rescue_image = outcome.rescue_image;
    target->backup = backup.saved;
    target->open_failed = rc != 0 && !outcome.opened;
}

static int progress_done = 0;
static uint64_t progress_bytes = 0;

void count_module_done(const FlashTarget &target, int busy) {
    ++progress_done;
    if (target.action == "flashed") progress_bytes += target.plan.image_length;
    redraw_status(busy);
}

void redraw_status(int busy) { status_show(progress_done, progress_bytes, busy); }

void flash_crate(const FlashRun &run, FlashCrate *crate) {
    for (FlashTarget &target : crate->targets) {
        const bool planned = target.action == "planned";
        if (planned) redraw_status(1);  // the line stands from the first module on
        flash_target(run, &target);
        if (!run.options->json) print_target_line(run, target);
        if (run.result_fd >= 0) {
            const std::string line = target_result_line(target);
            if (write(run.result_fd, line.data(), line.size()) < 0) {
                // The parent is gone: the module lines say what happened.
            }
        }
        if (planned) count_module_done(target, 1);
    }
}

void execute_flash(FlashRun *run) {
    int modules = 0;
    uint64_t bytes = 0;
    for (const FlashCrate &crate : run->crates)
        for (const FlashTarget &target : crate.targets)
            if (target.action == "planned") {
                ++modules;
                bytes += target.plan.image_length;
            }
    status_begin(modules, bytes, !run->options->json && !run->options->verbose);
    // Each module is a window of its own (erase to close), so that Ctrl-Z stops the run
    // between two modules; between them an ending signal is recorded, not obeyed at once:
    // no further module starts and the summary still lists every module.
    defer_ending_signals();
    // The failures are counted where every crate's process sees them; without shared
    // memory each process counts its own.
    std::atomic<int> own_count{0};
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    run->failures = shared != MAP_FAILED ? new (shared) std::atomic<int>(0) : &own_count;
    // A module that failed in the plan failed all the same.
    for (const FlashCrate &crate : run->crates)
        for (const FlashTarget &target : crate.targets)
            if (target.action == "failed") run->failures->fetch_add(1);
    if (run->options->jobs > 1)
        flash_crates_in_parallel(run, run->options->jobs);
    else
        for (FlashCrate &crate : run->crates) flash_crate(*run, &crate);
    status_clear();
    run->failures = nullptr;
    if (shared != MAP_FAILED) munmap(shared, sizeof(std::atomic<int>));
}
