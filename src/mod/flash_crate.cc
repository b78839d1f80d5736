#include "mod/flash_crate.h"

#include <string.h>
#include <unistd.h>

#include "mod/flash_report.h"
#include "mod/flash_wire.h"
#include "mod/module_backup.h"
#include "mod/status_line.h"
#include "result_codes.h"
#include "update/history.h"
#include "update/messages.h"
#include "update/module_lock.h"
#include "update/run_guard.h"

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
    const FlashFile &file = run.files[static_cast<size_t>(target->file)];
    const FirmwareSource firmware = firmware_source(*file.firmware, file.stream, false);
    UpdateTarget update = {target->crate_serial.c_str(), target->slot, &firmware};
    update.planned = &target->plan;
    // The plan compared the whole flash: now the module's block and preserved region, read
    // again under the module's lock (no run of ours writes it meanwhile), tell whether it
    // changed since.
    update.current_by_block = true;
    const Reporter reporter = module_reporter(false, &messages);
    int lock = -1;
    int rc = lock_module(target->crate_serial.c_str(), target->slot, &lock, reporter);
    if (rc == 0) rc = plan_module_update(update, reporter, &now, &changed);
    unlock_module(lock);
    if (rc == 0 && !now.current)
        changed = "it no longer holds the image (version " +
                  (now.version_before.empty() ? std::string("unknown") : now.version_before) +
                  " now); it was not written";
    if (rc == ERR_CHANGED || (rc == 0 && !now.current)) {
        target->action = ModuleAction::changed;
        target->error = CHANGED_TEXT + changed;
    } else if (rc != 0) {
        target->action = ModuleAction::failed;
        target->error = messages_line(messages.c_str());
    }
}

static void flash_target(const FlashRun &run, FlashTarget *target) {
    if (target->action != ModuleAction::planned && target->action != ModuleAction::current) return;
    note_pending_signals();
    if (pending_signal() != 0) {
        if (target->action == ModuleAction::planned) target->action = ModuleAction::not_started;
        return;
    }
    if (target->action == ModuleAction::current) {
        recheck_current(run, target);
        return;
    }
    if (failure_limit_reached(run)) {
        target->action = ModuleAction::not_started;
        target->error = failure_limit_text(run);
        return;
    }
    FlashBackup backup;
    backup.dir = run.backup_dir;
    backup.dir_path = run.options->backup_dir != nullptr ? run.options->backup_dir : "";
    const BeforeErase save_first = {save_module_before_erase, &backup};
    const double start = monotonic_seconds();
    std::string messages;
    const FlashFile &file = run.files[static_cast<size_t>(target->file)];
    const FirmwareSource firmware = firmware_source(*file.firmware, file.stream, true);
    UpdateTarget update = {target->crate_serial.c_str(), target->slot, &firmware};
    update.planned = &target->plan;
    update.before_erase = run.backup_dir >= 0 ? &save_first : nullptr;
    UpdateOutcome outcome;
    // Each module's history line names the file it gets.
    set_history_firmware(run_program(run), file.firmware->path.c_str(), file.firmware->sha256);
    const int rc =
        update_module(update, module_reporter(run.options->verbose != 0, &messages), &outcome);
    target->seconds = monotonic_seconds() - start;
    target->action = rc == 0             ? ModuleAction::flashed
                     : rc == ERR_CHANGED ? ModuleAction::changed
                                         : ModuleAction::failed;
    if (rc == ERR_CHANGED)
        target->error = CHANGED_TEXT + outcome.changed;
    else if (rc != 0)
        target->error = messages_line(messages.c_str());
    if (target->action == ModuleAction::failed && run.failures != nullptr)
        run.failures->fetch_add(1);
    // What the update said before its erase is the module's to the end, success or not.
    const std::vector<std::string> said = warning_lines(messages.c_str());
    if (outcome.erased || !said.empty()) target->warnings = said;
    target->rescue_image = outcome.rescue_image;
    target->backup = backup.saved;
    target->open_failed = rc != 0 && !outcome.opened;
}

void count_module_done(const FlashTarget &target, int busy) {
    status_count_module(target.action == ModuleAction::flashed ? target.plan.image_length : 0,
                        busy);
}

void flash_crate(const FlashRun &run, FlashCrate *crate, int result_fd) {
    for (FlashTarget &target : crate->targets) {
        const bool planned = target.action == ModuleAction::planned;
        if (planned) status_show(1);  // the line stands from the first module on
        flash_target(run, &target);
        if (!run.options->json) print_target_line(run, target);
        if (result_fd >= 0) {
            const std::string line = target_result_line(target);
            if (write(result_fd, line.data(), line.size()) < 0) {
                // The parent is gone: the module lines say what happened.
            }
        }
        if (planned) count_module_done(target, 1);
    }
}
