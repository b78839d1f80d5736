// qbxmod: looks at crates, modules and firmware files, backs modules up and restores
// them. One table of subcommands, dispatched in one place.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "firmware/safe_text.h"
#include "mod/command_parser.h"
#include "mod/commands.h"
#include "update/run_guard.h"

// A subcommand: its name, its handler, its line in qbxmod's help, the codes of the options
// it allows (as parse_command_options takes them) and its own help text.
struct Subcommand {
    const char *name;
    int (*run)(const CommandOptions &options, const std::vector<const char *> &operands);
    const char *summary;
    const char *allowed;
    const char *help;
};

static const Subcommand subcommands[] = {
    {"list", list_command, "list crates and their slots; --modules also reads each module", "cmJHh",
     list_help},
    {"info", info_command, "show the kind, version and data that firmware files hold", "Jh",
     info_help},
    {"backup", backup_command, "save the whole flash of modules as image files", "csafoh",
     backup_help},
    {"restore", restore_command, "write an image file (a rescue image, a backup) into a module",
     "csfvh", restore_help},
    {"flash", flash_command, "update modules with new firmware: planned, confirmed, reported",
     "vnyrJjSacshTMBEOP", flash_help},
    {"history", history_command, "show the updates of modules that this computer made", "csSJRh",
     history_help},
    {"rollback", rollback_command, "put back the firmware that modules held before a rollout",
     "vnyJjMBPh", rollback_help},
};

static void print_help() {
    printf(
        "Usage: qbxmod COMMAND [OPTIONS] [ARGS]\n"
        "\n"
        "Looks at the modules of QBX crates and at firmware files, backs modules up and\n"
        "restores them. Commands:\n\n");
    for (const Subcommand &command : subcommands)
        printf("  %-8s %s\n", command.name, command.summary);
    printf(
        "\n"
        "'qbxmod COMMAND --help' tells more of each; 'qbxmod --version' the version. Exit\n"
        "status: 0 done, 1 something failed, 2 wrong command line, 3 refused with nothing\n"
        "written (restore, flash, rollback).\n");
}

// Parses the options of `command` from its own argv (argv[0] is its name) and runs its
// handler with them; returns the exit status.
static int run_subcommand(const Subcommand &command, int argc, char **argv) {
    ParsedCommand parsed;
    const int usage =
        parse_command_options(command.name, command.allowed, command.help, argc, argv, &parsed);
    if (usage != 0) return usage;
    if (parsed.help) return EXIT_DONE;
    return command.run(parsed.options, parsed.operands);
}

int main(int argc, char **argv) {
    if (guard_process() != 0) {
        fprintf(stderr, "qbxmod: cannot open /dev/null for a closed standard stream\n");
        return EXIT_FAILED;
    }
    if (argc < 2) {
        print_help();
        return EXIT_USAGE;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("qbxmod %s\n", QBX_VERSION);
        return EXIT_DONE;
    }
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 ||
        strcmp(argv[1], "help") == 0) {
        print_help();
        return EXIT_DONE;
    }
    for (const Subcommand &command : subcommands) {
        if (strcmp(argv[1], command.name) != 0) continue;
        const int status = run_subcommand(command, argc - 1, argv + 1);
        fflush(stdout);
        end_if_interrupted("qbxmod");
        return status;
    }
    fprintf(stderr,
            "qbxmod: unknown command '%s'; the commands are list, info, backup, restore, "
            "flash, history and rollback (see qbxmod --help)\n",
            safe_text(argv[1]).c_str());
    return EXIT_USAGE;
}
