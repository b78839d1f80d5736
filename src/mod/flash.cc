// qbxmod flash: the update of a lab. A strict command line; a plan of every target made
// before anything is erased (what each module will get, which already hold the image);
// a confirmation; then the module steps of qbxmodflash for each target, one report line
// per module and a summary, or one JSON document.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "firmware/firmware.h"
#include "mod/commands.h"
#include "mod/flash_plan.h"
#include "mod/flash_report.h"
#include "mod/flash_run.h"
#include "update/history.h"

static const char flash_help[] =
    "Usage: qbxmod flash [-v] [--dry-run | --yes] [--reinstall] [--json] [--jobs N]\n"
    "                    [--max-failures N] [--backup-dir DIR] TARGET... FIRMWARE\n"
    "\n"
    "Updates modules with FIRMWARE as qbxmodflash does (the module's serial, keep region and\n"
    "preserved region carried over, the rescue folder consulted), after a plan of every\n"
    "target made before anything is erased. TARGET is one of:\n"
    "  --all [--csn CRATE]        every module of the firmware's kind (in CRATE only)\n"
    "  --csn CRATE --slot N...    those slots of one crate (--slot may be repeated)\n"
    "  --target CRATE:N...        slot N of CRATE; repeated, slots of several crates\n"
    "  --serial S...              the module whose valid info block holds serial S (or\n"
    "                             whose cut-off update's rescue image does)\n"
    "\n"
    "  -n, --dry-run    print the plan and stop: nothing is erased\n"
    "  -y, --yes        flash without asking (needed when standard input is no terminal)\n"
    "      --reinstall  write modules that already hold exactly the new image too\n"
    "  -j, --jobs=N     update up to N crates at once (1 to 16; default 1)\n"
    "      --max-failures=N  start no further module once N modules failed (default:\n"
    "                   no limit); the modules left are reported as not started\n"
    "      --backup-dir=DIR  right before its erase, save each module whole into DIR\n"
    "                   (made when missing), named as qbxmod backup names its files; a\n"
    "                   module that cannot be saved is not erased\n"
    "      --json       one JSON document instead of the text report, in every outcome\n"
    "  -v, --verbose    narrate each module's steps\n"
    "  -h, --help       print this help\n"
    "\n"
    "Long options are spelt in full; only --slot, --target and --serial may be repeated.\n"
    "The firmware file is read once; right before its erase each module is read again, and\n"
    "one that changed since the plan (swapped, rewritten) is reported as changed and not\n"
    "written. A module that already holds exactly the new image is reported as current and not\n"
    "written, so running the same command again only reads. Each module's line tells\n"
    "crate, slot, kind, serial, versions, the outcome and every warning; failed modules are\n"
    "listed again at the end with the command that restores or resumes them. A serial in\n"
    "parentheses is read from a block whose CRC fails. Every update is appended to the\n"
    "history ('qbxmod history'). When standard output is not a terminal, the plan and the\n"
    "question go to standard error; the status line goes to standard error when that is a\n"
    "terminal (never with --json).\n"
    "\n"
    "Exit status: 0 every target flashed and verified, or current; 1 a module or crate\n"
    "failed, was not started, or changed since the plan; 2 wrong command line; 3 refused\n"
    "before anything was written (no target, not confirmed, a firmware file of no\n"
    "supported kind, a backup folder that cannot be made).\n";

// Checks the command line: one target form, one firmware file. Returns 0 or EXIT_USAGE.
static int parse_flash(int argc, char **argv, CommandOptions *options, const char **firmware) {
    if (parse_command_options("flash", "vnyrJjSacshTMB", flash_help, argc, argv, options) != 0)
        return EXIT_USAGE;
    if (options->help) return 0;
    if (optind >= argc) return usage_error("flash", "name the firmware file");
    if (argc - optind > 1)
        return usage_error("flash", "one firmware file only; also given: ", argv[optind + 1]);
    *firmware = argv[optind];
    const bool by_slot = options->slot_mask != 0;
    const bool by_serial = !options->serials.empty();
    const bool by_crate = options->csn[0] != '\0';
    const bool by_target = !options->targets.empty();
    if (options->all + by_slot + by_serial + by_target > 1 || (by_serial && by_crate) ||
        (by_target && by_crate))
        return usage_error("flash",
                           "choose one target: --all [--csn CRATE], --csn CRATE --slot "
                           "N, --target CRATE:N, or --serial S");
    if (options->dry_run && options->yes)
        return usage_error("flash", "--dry-run writes nothing and --yes writes: choose one");
    if (by_slot && !by_crate) return usage_error("flash", "--slot needs --csn CRATE");
    if (!options->all && !by_slot && !by_serial && !by_target)
        return usage_error("flash",
                           "name the modules: --all [--csn CRATE], --csn CRATE --slot "
                           "N, --target CRATE:N, or --serial S");
    return 0;
}

// Reads the firmware file once (a regular file, never waiting on a FIFO) and identifies it;
// the run then reads only that value. Returns 0, or EXIT_REFUSED after saying why.
static int open_firmware(FlashRun *run, Firmware *firmware) {
    std::string reason;
    if (!read_firmware(run->path, firmware, &reason))
        return flash_failure(run, EXIT_REFUSED,
                             std::string("cannot read firmware file ") + run->path + ": " + reason);
    run->firmware = firmware;
    run->kind = firmware->kind;
    if (run->kind == nullptr)
        return flash_failure(
            run, EXIT_REFUSED,
            std::string(run->path) + " is firmware of no supported kind; nothing was written");
    run->version = firmware->version;
    run->size = static_cast<long>(firmware->bytes.size());
    memcpy(run->sha256, firmware->sha256, sizeof run->sha256);
    run->file = firmware_stream(*firmware);
    if (run->file == nullptr)
        return flash_failure(
            run, EXIT_REFUSED,
            std::string("cannot read firmware file ") + run->path + ": " + strerror(errno));
    return 0;
}

// Opens (and makes, when missing) the folder of --backup-dir. Returns 0, or EXIT_REFUSED
// after saying why: nothing is written without the backups asked for.
static int open_backup_folder(FlashRun *run) {
    const char *folder = run->options->backup_dir;
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        return flash_failure(run, EXIT_REFUSED,
                             std::string("cannot make backup folder ") + folder + ": " +
                                 strerror(errno) + "; nothing was written");
    run->backup_dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run->backup_dir < 0)
        return flash_failure(run, EXIT_REFUSED,
                             std::string("cannot open backup folder ") + folder + ": " +
                                 strerror(errno) + "; nothing was written");
    return 0;
}

// Asks "Flash N modules? [y/N] " on `to`, the terminal. True for y or yes.
static bool confirmed(int count, FILE *to) {
    fprintf(to, "Flash %d module%s? [y/N] ", count, count == 1 ? "" : "s");
    fflush(to);
    char answer[16] = "";
    if (fgets(answer, sizeof answer, stdin) == nullptr) return false;
    return strcmp(answer, "y\n") == 0 || strcmp(answer, "yes\n") == 0 || strcmp(answer, "Y\n") == 0;
}

int flash_command(int argc, char **argv) {
    CommandOptions options;
    FlashRun run;
    run.options = &options;
    const int usage = parse_flash(argc, argv, &options, &run.path);
    if (usage != 0) return usage;
    if (options.help) return EXIT_DONE;
    Firmware firmware;
    int status = open_firmware(&run, &firmware);
    if (status == 0) status = plan_flash(&run);
    const int writes = status == 0 ? count_writes(run) : 0;
    if (status == 0 && writes > 0 && !options.dry_run && options.backup_dir != nullptr)
        status = open_backup_folder(&run);
    const bool asking = !options.dry_run && !options.yes && isatty(0);
    // The plan and the question reach the person who answers: on standard output when that
    // is the terminal, else on standard error, so that a redirected report (or the JSON
    // document) never hides what is asked.
    FILE *terminal = isatty(1) && !options.json ? stdout : stderr;
    if (status == 0 && options.dry_run && !options.json) print_plan(run, stdout);
    if (status == 0 && asking && (writes > 0 || !options.json)) print_plan(run, terminal);
    if (status == 0 && !options.dry_run && writes > 0 && !options.yes) {
        if (!isatty(0))
            status = flash_failure(&run, EXIT_REFUSED,
                                   "standard input is no terminal and --yes was not given; "
                                   "nothing was flashed");
        else if (!confirmed(writes, terminal))
            status = flash_failure(&run, EXIT_REFUSED, "not confirmed; nothing was flashed");
    }
    if (status == 0 && !options.dry_run) {
        set_history_firmware("qbxmod flash", run.path, run.sha256);
        execute_flash(&run);
    }
    if (status == 0) {
        if (options.json) print_flash_json(run);
        if (!options.json && !options.dry_run) print_summary(run);
        status = flash_status(run);
    } else if (options.json) {
        print_error_json(run, status);
    }
    if (run.backup_dir >= 0) close(run.backup_dir);
    if (run.file != nullptr) fclose(run.file);
    return status;
}
