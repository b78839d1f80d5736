#include "mod/flash_crate.h"

#include <string.h>
#include <unistd.h>

#include "mod/flash_report.h"
#include "mod/flash_wire.h"
#include "mod/module_backup.h"
#include "mod/status_line.h"
#include "result_codes.h"
#include "update/messages.h"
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
    UpdateTarget update = update_target_of(run, *target);
    update.planned = &target->plan;
    const int rc = plan_module_update(update, module_reporter(false, &messages), &now, &changed);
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

// A module being written, as its write's progress tells it.
struct WriteProgress {
    const FlashTarget *target;
    int result_fd;       // a crate's process: its result pipe; -1 in the run's own process
    double sent_at = 0;  // when the parent was last told
};

// Told after each written block. In the run's own process the status line moves and a
// signal (Ctrl-C) is answered at once, though the module is finished first; a crate's
// process tells its parent, which keeps the line and answers the signal.
static void on_write_progress(uint64_t written, uint64_t size, void *context) {
    WriteProgress &progress = *static_cast<WriteProgress *>(context);
    const FlashTarget &target = *progress.target;
    if (progress.result_fd >= 0) {
        const double now = monotonic_seconds();
        if (now - progress.sent_at < 0.2 && written < size) return;
        progress.sent_at = now;
        const std::string line = progress_line(target.slot, written);
        if (write(progress.result_fd, line.data(), line.size()) < 0) {
            // The parent is gone: the module's end is all that matters now.
        }
        return;
    }
    status_in_hand(written, 1);
    note_pending_signals();
    if (pending_signal() != 0)
        status_stopping(target.crate + " slot " + std::to_string(target.slot) + " (being written)");
}

static void flash_target(const FlashRun &run, FlashTarget *target, int result_fd) {
    if (target->action != ModuleAction::planned && target->action != ModuleAction::current) return;
    note_pending_signals();
    if (pending_signal() != 0) {
        if (result_fd < 0) status_stopping("");
        if (target->action == ModuleAction::planned) {
            target->action = ModuleAction::not_started;
            target->error = INTERRUPTED_TEXT;
        }
        return;
    }
    if (target->action == ModuleAction::current) {
        if (run.current_read_again) recheck_current(run, target);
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
    backup.recorded_dir = run.history.backup_dir;
    backup.run_id = run.run_id;
    backup.listed = run.listed;
    const BeforeErase save_first = {save_module_before_erase, &backup};
    const double start = monotonic_seconds();
    std::string messages;
    UpdateTarget update = update_target_of(run, *target);
    update.planned = &target->plan;
    update.before_erase = run.backup_dir >= 0 ? &save_first : nullptr;
    update.run = &run.history;
    UpdateOutcome outcome;
    WriteProgress progress = {target, result_fd};
    Reporter reporter = module_reporter(run.options->verbose != 0, &messages);
    reporter.progress = on_write_progress;
    reporter.progress_context = &progress;
    const int rc = update_module(update, reporter, &outcome);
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
    target->history_missing = outcome.erased && !outcome.history_written;
}

void count_module_done(const FlashTarget &target, int busy) {
    // Written and verified: each byte twice.
    status_count_module(target.action == ModuleAction::flashed ? 2 * target.plan.image_length : 0,
                        busy);
}

void flash_crate(const FlashRun &run, FlashCrate *crate, int result_fd) {
    for (FlashTarget &target : crate->targets) {
        const bool planned = target.action == ModuleAction::planned;
        if (planned) status_show(1);  // the line stands from the first module on
        flash_target(run, &target, result_fd);
        if (!run.options->json) print_target_line(target);
        if (result_fd >= 0) {
            const std::string line = target_result_line(target);
            if (write(result_fd, line.data(), line.size()) < 0) {
                // The parent is gone: the module lines say what happened.
            }
        }
        if (planned) count_module_done(target, 1);
    }
}
