// qbxmod rollback: puts back, in every module that one run of qbxmod flash wrote, the
// firmware it held before, from the backups that run saved, with the module's own data as
// it is now. The run is found in the history; the plan, the question, the run, the report
// and the history are those of qbxmod flash.
#include <string.h>

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "firmware/safe_text.h"
#include "mod/commands.h"
#include "mod/flash_flow.h"
#include "mod/flash_plan.h"
#include "mod/rollback_source.h"
#include "mod/text.h"
#include "update/history.h"
#include "update/messages.h"

const char rollback_help[] =
    "Usage: qbxmod rollback [-v] [--dry-run | --yes] [--json] [--jobs N] [--max-failures N]\n"
    "                       [--backup-dir DIR] [--html FILE] RUN\n"
    "\n"
    "Undoes run RUN of qbxmod flash (its id is printed as it starts, stands in its JSON\n"
    "report and in 'qbxmod history'): every module that the run wrote gets back the firmware\n"
    "it held before, from exactly the backup that its history line names (saved by the run\n"
    "in its --backup-dir right before its first erase), while the module's own data are\n"
    "carried over as they are now: its serial, keep region and preserved region, so that a\n"
    "calibration made since the run is kept. A module that changed since the run (another\n"
    "serial or version in its slot, another kind, moved) is planned as changed and not\n"
    "written. A backup that is missing, of another size than the whole flash or of another\n"
    "SHA-256 than the run recorded is refused, and nothing is written to its module. A module\n"
    "whose update failed in the run and that a later run finished is rolled back too; one\n"
    "never finished is refused. A run that saved no backups cannot be rolled back. The plan,\n"
    "the question, the run, the report and the history are those of qbxmod flash, and so are\n"
    "the options below; a rollback is a run of its own, with an id of its own. A module that\n"
    "already holds its old firmware is current: a rollback cut off in the middle is finished\n"
    "by running it again.\n"
    "\n"
    "  -n, --dry-run    print the plan and stop: nothing is erased\n"
    "  -y, --yes        write without asking (needed when standard input is no terminal)\n"
    "  -j, --jobs=N     roll back up to N crates at once (1 to 16; default 1)\n"
    "      --max-failures=N  start no further module once N modules failed\n"
    "      --backup-dir=DIR  right before its erase, save each module whole into DIR, so\n"
    "                   that the rollback itself can be rolled back\n"
    "      --json       one JSON document instead of the text report, in every outcome\n"
    "      --html=FILE  also write the report as an HTML page to FILE (a new file)\n"
    "  -v, --verbose    narrate each module's steps\n"
    "  -h, --help       print this help\n"
    "\n"
    "Exit status: 0 every module of the run rolled back and verified, or holding its old\n"
    "firmware already; 1 a module or crate failed, was not started, or changed since the\n"
    "run, or a module was written but its history line could not be (the summary's last\n"
    "line says so); 2 wrong command line; 3 refused before anything was written (no such\n"
    "run, a run without backups, not confirmed).\n";

// Every line of a run: the rollback needs the lines after the run's too.
static bool of_some_run(const HistoryEntry &entry, const void *) { return !entry.run.empty(); }

// Reads each module's backup once and gives its slot that file. A backup that cannot be read
// or is not the file the run took refuses its module: nothing is written to it.
static void give_slots_their_backups(const std::vector<RolledModule> &modules,
                                     std::vector<Firmware> *backups, FlashRun *run) {
    backups->clear();
    backups->reserve(modules.size());  // the run keeps pointers to them
    for (const RolledModule &module : modules) {
        SlotFile slot;
        slot.crate = module.crate;
        slot.slot = module.slot;
        slot.serial = module.serial;
        slot.version = module.version_after;
        slot.problem = module.problem;
        if (slot.problem.empty()) {
            backups->emplace_back();
            Firmware &backup = backups->back();
            std::string reason;
            if (!read_firmware(module.backup.c_str(), RAW_IMAGES_ONLY, &backup, &reason))
                slot.problem = "cannot read its backup " + module.backup + ": " + reason;
            else
                slot.problem = backup_refusal(module, backup);
            if (slot.problem.empty()) {
                slot.file = static_cast<int>(run->files.size());
                run->files.push_back({&backup});
            }
        }
        run->slot_files.push_back(slot);
    }
}

int rollback_command(const CommandOptions &options, const std::vector<const char *> &runs) {
    if (runs.empty()) return usage_error(options, "rollback", "name the run to roll back");
    if (runs.size() > 1)
        return usage_error(options, "rollback", "one run only; also given: ", runs[1]);
    if (options.dry_run && options.yes)
        return usage_error(options, "rollback",
                           "--dry-run writes nothing and --yes writes: choose one");
    // Going back to the version a module held is what a rollback is for.
    CommandOptions rollback_options = options;
    rollback_options.allow_older = 1;
    FlashRun run;
    run.options = &rollback_options;
    run.command = "rollback";
    run.rollback_of = runs[0];

    std::vector<HistoryEntry> history;
    if (read_history("qbxmod rollback", of_some_run, nullptr, &history, run_reporter(false)) != 0) {
        if (options.json)
            print_json_error("the update history cannot be read (standard error says why)",
                             EXIT_FAILED);
        return EXIT_FAILED;
    }
    int status = 0;
    const std::vector<RolledModule> modules =
        rolled_modules(run.rollback_of, history, read_image_record);
    if (modules.empty())
        status = flash_failure(
            &run, EXIT_REFUSED,
            "the history holds no update of run " + run.rollback_of + "; nothing was written");
    bool any_backup = false;
    for (const RolledModule &module : modules) any_backup = any_backup || !module.backup.empty();
    if (status == 0 && !any_backup)
        status = flash_failure(&run, EXIT_REFUSED,
                               "run " + run.rollback_of + " cannot be rolled back: " +
                                   modules[0].problem + "; nothing was written");
    std::vector<Firmware> backups;
    if (status == 0) give_slots_their_backups(modules, &backups, &run);
    return finish_flash_run(&run, status);
}
