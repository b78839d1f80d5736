// qbxmod: looks at crates, modules and firmware files, backs modules up and restores
// them. One table of subcommands, dispatched in one place.
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "mod/commands.h"
#include "update/run_guard.h"
#include "update/slots.h"

struct Subcommand {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *summary;
};

static const Subcommand subcommands[] = {
    {"list", list_command, "list crates and their slots; --modules also reads each module"},
    {"info", info_command, "show the kind, version and data that firmware files hold"},
    {"backup", backup_command, "save the whole flash of modules as image files"},
    {"restore", restore_command, "write an image file (a rescue image, a backup) into a module"},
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
        "'qbxmod COMMAND --help' tells more of each. Exit status: 0 done, 1 something\n"
        "failed, 2 wrong command line, 3 restore refused with the module untouched.\n");
}

// True when `word` is "--NAME=VALUE" for a long option of letter `letter` (NAME may be
// shortened), which getopt reports by its letter when the option takes no value.
static bool takes_no_value(const struct option *long_options, int letter, const char *word) {
    const char *equals = strchr(word, '=');
    if (letter == 0 || strncmp(word, "--", 2) != 0 || equals == nullptr) return false;
    const size_t length = static_cast<size_t>(equals - word) - 2;
    for (const struct option *o = long_options; o->name != nullptr; ++o)
        if (o->val == letter && o->has_arg == no_argument &&
            strncmp(o->name, word + 2, length) == 0)
            return true;
    return false;
}

int parse_command_options(const char *command, const char *allowed, const char *help, int argc,
                          char **argv, CommandOptions *options) {
    static const struct option long_options[] = {
        {"csn", required_argument, nullptr, 'c'}, {"slot", required_argument, nullptr, 's'},
        {"all", no_argument, nullptr, 'a'},       {"force", no_argument, nullptr, 'f'},
        {"verbose", no_argument, nullptr, 'v'},   {"modules", no_argument, nullptr, 'm'},
        {"json", no_argument, nullptr, 'j'},      {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},      {nullptr, 0, nullptr, 0},
    };
    *options = CommandOptions{"", 0, 0, 0, 0, 0, 0, nullptr, false};
    optind = 1;
    opterr = 0;
    for (;;) {
        int index = -1;
        // --all has no short form: its letter is refused as a short option below.
        const int option = getopt_long(argc, argv, ":c:s:afvmjo:h", long_options, &index);
        if (option == -1) break;
        // The option as written: its long name, its letter, or (unknown) the word itself.
        char letter[3] = {'-', static_cast<char>(option == '?' || option == ':' ? optopt : option),
                          '\0'};
        std::string given = index >= 0 ? std::string("--") + long_options[index].name : letter;
        // A missing value is missing at the end: the last word is the option as written.
        if (option == ':' || (option == '?' && optopt == 0)) given = argv[optind - 1];
        if (option == ':') return usage_error(command, "missing value of ", given.c_str());
        if (option == '?' && takes_no_value(long_options, optopt, argv[optind - 1]))
            return usage_error(command, "option takes no value: ", argv[optind - 1]);
        if (option == '?' || strchr(allowed, option) == nullptr || (option == 'a' && index < 0))
            return usage_error(command, "unknown option ", given.c_str());
        switch (option) {
        case 'c':
            options->csn = optarg;
            break;
        case 's':
            options->slot = strict_slot_number(optarg);
            if (options->slot == 0) return usage_error(command, "invalid slot number ", optarg);
            break;
        case 'a':
            options->all = 1;
            break;
        case 'f':
            options->force = 1;
            break;
        case 'v':
            options->verbose = 1;
            break;
        case 'm':
            options->modules = 1;
            break;
        case 'j':
            options->json = 1;
            break;
        case 'o':
            options->output = optarg;
            break;
        default:
            printf("%s", help);
            options->help = true;
            return 0;  // 'h'
        }
    }
    return 0;
}

int usage_error(const char *subcommand, const char *message, const char *detail) {
    fprintf(stderr, "qbxmod %s: %s%s\nTry 'qbxmod %s --help'.\n", subcommand, message, detail,
            subcommand);
    return EXIT_USAGE;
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
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 ||
        strcmp(argv[1], "help") == 0) {
        print_help();
        return EXIT_DONE;
    }
    for (const Subcommand &command : subcommands) {
        if (strcmp(argv[1], command.name) != 0) continue;
        const int status = command.run(argc - 1, argv + 1);
        fflush(stdout);
        end_if_interrupted("qbxmod");
        return status;
    }
    fprintf(stderr,
            "qbxmod: unknown command '%s'; the commands are list, info, backup and "
            "restore (see qbxmod --help)\n",
            argv[1]);
    return EXIT_USAGE;
}
