// qbxmod flash: the update of a lab. A strict command line; a plan of every target made
// before anything is erased (what each module will get, which already hold the image);
// a confirmation; then the module steps of qbxmodflash for each target, one report line
// per module and a summary, or one JSON document.

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "mod/commands.h"
#include "mod/firmware_guard.h"
#include "mod/flash_flow.h"
#include "mod/flash_plan.h"
#include "mod/text.h"

// Printed as it stands for -h and --help. The target forms and pairings it lists are the ones
// check_flash enforces below.
const char flash_help[] =
    "Usage: qbxmod flash [-v] [--dry-run | --yes] [--reinstall] [--allow-older] [--json]\n"
    "                    [--jobs N] [--max-failures N] [--backup-dir DIR]\n"
    "                    [--expect-sha256 HEX]... [--html FILE] TARGET... FIRMWARE...\n"
    "\n"
    "Updates modules with FIRMWARE as qbxmodflash does (the module's serial, keep region and\n"
    "preserved region carried over, the rescue folder consulted), after a plan of every\n"
    "target made before anything is erased. Give one FIRMWARE file per module kind: each\n"
    "module gets the file of its kind, all in one plan, one question and one report. TARGET\n"
    "is one of:\n"
    "  --all [--csn CRATE]        every module of the files' kinds (in CRATE only)\n"
    "  --csn CRATE --slot N...    those slots of one crate (--slot may be repeated)\n"
    "  --target CRATE:N...        slot N of CRATE; repeated, slots of several crates\n"
    "  --serial S...              the module whose valid info block holds serial S (or\n"
    "                             whose cut-off update's rescue image does)\n"
    "\n"
    "  -n, --dry-run    print the plan and stop: nothing is erased\n"
    "  -y, --yes        flash without asking (needed when standard input is no terminal)\n"
    "      --reinstall  write modules that already hold exactly the new image too\n"
    "      --allow-older  write a module whose version would go down; without it such a\n"
    "                   module is planned as a downgrade and not written\n"
    "      --expect-sha256=HEX  the SHA-256 that FIRMWARE must have: give it once per file,\n"
    "                   in the files' order; a file of another digest is refused before the\n"
    "                   crate server is contacted\n"
    "  -j, --jobs=N     update up to N crates at once (1 to 16; default 1)\n"
    "      --max-failures=N  start no further module once N modules failed (default:\n"
    "                   no limit); the modules left are reported as not started\n"
    "      --backup-dir=DIR  right before its erase, save each module whole into DIR\n"
    "                   (made when missing) as CRATE_slotN_KIND_RUN.bin, named by the run's\n"
    "                   id and recorded with its SHA-256; a module that cannot be saved is\n"
    "                   not erased; 'qbxmod rollback' puts these back\n"
    "      --json       one JSON document instead of the text report, in every outcome\n"
    "      --html=FILE  also write the report as an HTML page to FILE (a new file): the\n"
    "                   map of the crates with what became of each module\n"
    "  -v, --verbose    narrate each module's steps\n"
    "  -h, --help       print this help\n"
    "\n"
    "Long options are spelt in full; only --slot, --target, --serial and --expect-sha256 may\n"
    "be repeated. Each firmware file is read once; right before its erase each module is\n"
    "read again, and one that changed since the plan (swapped, rewritten) is reported as\n"
    "changed and not written. A module that already holds exactly the new image is reported\n"
    "as current and not written, so running the same command again only reads. Versions\n"
    "compare number by number as the plan prints them. A run that writes gets an id, printed\n"
    "as it starts (\"Run ID\") and in the JSON document (\"run\"), and recorded with each of\n"
    "its history lines: 'qbxmod history --run ID' shows the run, 'qbxmod rollback ID' undoes\n"
    "it. Each module's line tells crate, slot, kind, serial, versions, the outcome and every\n"
    "warning; failed modules are listed again at the end with the command that restores or\n"
    "resumes them. A serial in parentheses is read from a block whose CRC fails. When\n"
    "standard output is not a terminal, the plan and the question go to standard error; the\n"
    "status line goes to standard error when that is a terminal (never with --json).\n"
    "\n"
    "Exit status: 0 every target flashed and verified, or current; 1 a module or crate\n"
    "failed, was not started, or changed since the plan, or a module was written but its\n"
    "history line could not be (the summary's last line says so); 2 wrong command line\n"
    "(also two files of one kind); 3 refused before anything was written (no target, not\n"
    "confirmed, a firmware file of no supported kind or of another SHA-256 than expected, a\n"
    "backup folder that cannot be made, only downgrades).\n";

// Checks the command line: one target form, and the firmware files (one per kind, which
// load_firmware_files checks). Returns 0 or EXIT_USAGE.
static int check_flash(const CommandOptions &options, const std::vector<const char *> &files) {
    // Targets come from options only, so every operand is a firmware file; with none there is
    // nothing to write.
    if (files.empty()) return usage_error(options, "flash", "name the firmware file");
    const bool by_slot = options.slot_mask != 0;
    const bool by_serial = !options.serials.empty();
    // An empty csn means no --csn was given.
    const bool by_crate = options.csn[0] != '\0';
    const bool by_target = !options.targets.empty();
    // The bools add up as integers. For example, --all with --serial gives 2 and is refused. --csn
    // may only join --all or --slot, never --serial or --target.
    if (options.all + by_slot + by_serial + by_target > 1 || (by_serial && by_crate) ||
        (by_target && by_crate))
        return usage_error(options, "flash",
                           "choose one target: --all [--csn CRATE], --csn CRATE --slot "
                           "N, --target CRATE:N, or --serial S");
    if (options.dry_run && options.yes)
        return usage_error(options, "flash",
                           "--dry-run writes nothing and --yes writes: choose one");
    // Slot numbers mean nothing without the crate they belong to.
    if (by_slot && !by_crate) return usage_error(options, "flash", "--slot needs --csn CRATE");
    // --csn alone also ends here: a crate by itself is not a target form.
    if (!options.all && !by_slot && !by_serial && !by_target)
        return usage_error(options, "flash",
                           "name the modules: --all [--csn CRATE], --csn CRATE --slot "
                           "N, --target CRATE:N, or --serial S");
    return 0;
}

int flash_command(const CommandOptions &options, const std::vector<const char *> &files) {
    // The command line is checked before any file is read.
    const int usage = check_flash(options, files);
    if (usage != 0) return usage;
    FlashRun run;
    run.options = &options;
    // Every file is read, identified and checked before the crate server is contacted.
    std::vector<Firmware> firmware;
    // expect_sha256 is matched to files by position, so its order must follow the operands.
    const FirmwareRefusal refusal = load_firmware_files(files, options.expect_sha256, &firmware);
    // Command-line mistakes found among the files take the same path as check_flash's, via
    // usage_error.
    if (refusal.status == EXIT_USAGE) return usage_error(options, "flash", refusal.text.c_str());
    // A refused file does not return here. flash_failure takes its status and text, and the run
    // still goes through finish_flash_run with that status.
    int status = refusal.status != 0 ? flash_failure(&run, refusal.status, refusal.text) : 0;
    // run.files points into the local firmware vector, which is not resized after this, so the
    // pointers hold until this function returns.
    for (const Firmware &file : firmware) run.files.push_back({&file});
    return finish_flash_run(&run, status);
}
