// qbxmod: looks at crates, modules and firmware files, backs modules up and restores
// them. One table of subcommands, dispatched in one place.
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "command_line/slot_numbers.h"
#include "firmware/safe_text.h"
#include "mod/commands.h"
#include "mod/text.h"
#include "update/run_guard.h"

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
    {"flash", flash_command, "update modules with new firmware: planned, confirmed, reported"},
    {"history", history_command, "show the updates of modules that this computer made"},
    {"rollback", rollback_command, "put back the firmware that modules held before a rollout"},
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

// Every option of every subcommand: its long name, whether it takes a value, the code the
// handler sees, and its short letter (0: long only). A letter goes to the first option that
// a subcommand allows with it: -j is --jobs where that is allowed, else --json.
struct CommandOption {
    const char *name;
    bool takes_value;
    int code;
    char letter;
};

static const CommandOption command_options[] = {
    {"csn", true, 'c', 'c'},        {"slot", true, 's', 's'},     {"all", false, 'a', 0},
    {"force", false, 'f', 'f'},     {"verbose", false, 'v', 'v'}, {"modules", false, 'm', 'm'},
    {"jobs", true, 'j', 'j'},       {"json", false, 'J', 'j'},    {"output", true, 'o', 'o'},
    {"dry-run", false, 'n', 'n'},   {"yes", false, 'y', 'y'},     {"reinstall", false, 'r', 0},
    {"serial", true, 'S', 0},       {"help", false, 'h', 'h'},    {"target", true, 'T', 0},
    {"max-failures", true, 'M', 0}, {"backup-dir", true, 'B', 0}, {"expect-sha256", true, 'E', 0},
    {"allow-older", false, 'O', 0}, {"run", true, 'R', 0},        {"html", false, 'H', 0},
    {"html", true, 'P', 0},
};
// Options that may stand once: a second one would silently win over the first.
static const char once_only[] = "cjJnyroMBORHP";
// The most --max-failures takes: far beyond the modules of any crate system.
constexpr int MAX_FAILURES_LIMIT = 100000;
constexpr int OPTION_COUNT = sizeof command_options / sizeof command_options[0];

// The option a short letter stands for in a subcommand that allows `allowed`, or null.
static const CommandOption *short_option(const char *allowed, int letter) {
    for (const CommandOption &o : command_options)
        if (o.letter == letter && strchr(allowed, o.code) != nullptr) return &o;
    return nullptr;
}

// True when a row named `name` has a code that `allowed` holds.
static bool allowed_row_named(const char *allowed, const char *name) {
    for (const CommandOption &o : command_options)
        if (strcmp(o.name, name) == 0 && strchr(allowed, o.code) != nullptr) return true;
    return false;
}

// True when `word` is "--NAME=VALUE" for a long option that takes no value (NAME may be
// shortened), which getopt reports as an unknown option.
static bool takes_no_value(const struct option *long_options, int code, const char *word) {
    const char *equals = strchr(word, '=');
    if (code == 0 || strncmp(word, "--", 2) != 0 || equals == nullptr) return false;
    const size_t length = static_cast<size_t>(equals - word) - 2;
    for (const struct option *o = long_options; o->name != nullptr; ++o)
        if (o->val == code && o->has_arg == no_argument && strncmp(o->name, word + 2, length) == 0)
            return true;
    return false;
}

// Digits only, 1 to `most`; 0 for anything else.
static int strict_count(const char *text, int most) {
    long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || value > most) return 0;
        value = value * 10 + (*p - '0');
    }
    return value >= 1 && value <= most ? static_cast<int>(value) : 0;
}

// The long option word as written ("--NAME" or "--NAME=VALUE"), or null for a short one.
static const char *long_word(char **argv, const CommandOption &known) {
    // A value given as the next word moved optind past it too.
    const int back = known.takes_value && optarg == argv[optind - 1] ? 2 : 1;
    const char *word = argv[optind - back];
    return strncmp(word, "--", 2) == 0 ? word : nullptr;
}

// "CRATE:N", the crate before the last ':'. False for anything else.
static bool parse_slot_target(const char *text, SlotTarget *target) {
    const char *colon = strrchr(text, ':');
    if (colon == nullptr || colon == text) return false;
    target->slot = strict_slot_number(colon + 1);
    target->crate.assign(text, static_cast<size_t>(colon - text));
    return target->slot != 0;
}

// True when the command line asks for --json (or -j where that is --json) in a word of its
// own or among short letters, before any "--": a wrong word elsewhere on it must still be
// told as a JSON document to the script that asked for one.
static bool asks_for_json(const char *allowed, int argc, char **argv) {
    const CommandOption *json_letter = short_option(allowed, 'j');
    const bool j_is_json = json_letter != nullptr && json_letter->code == 'J';
    if (strchr(allowed, 'J') == nullptr) return false;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "--") == 0) return false;
        if (strcmp(word, "--json") == 0) return true;
        if (word[0] != '-' || word[1] == '-' || word[1] == '\0') continue;
        for (const char *letter = word + 1; *letter != '\0'; ++letter) {
            if (*letter == 'j' && j_is_json) return true;
            const CommandOption *option = short_option(allowed, *letter);
            if (option != nullptr && option->takes_value) break;  // the rest is its value
        }
    }
    return false;
}

int parse_command_options(const char *command, const char *allowed, const char *help, int argc,
                          char **argv, CommandOptions *options) {
    struct option long_options[OPTION_COUNT + 1] = {};
    int rows[OPTION_COUNT] = {};  // the row of command_options of each long option
    int count = 0;
    std::string shorts = ":";
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const CommandOption &o = command_options[i];
        // A name of two rows (--html with a file and without) is the row this command allows.
        if (strchr(allowed, o.code) == nullptr && allowed_row_named(allowed, o.name)) continue;
        rows[count] = i;
        long_options[count++] = {o.name, o.takes_value ? required_argument : no_argument, nullptr,
                                 o.code};
        if (o.letter != 0 && short_option(allowed, o.letter) == &o)
            shorts += std::string(1, o.letter) + (o.takes_value ? ":" : "");
    }
    *options = CommandOptions{};
    options->json = asks_for_json(allowed, argc, argv) ? 1 : 0;
    std::string seen;  // the once-only options met so far
    // glibc: 0 starts the parser afresh; 1 would go on within a cluster of short options
    // where an earlier parse stopped, in an argument vector that may be gone.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = -1;
        const int reported = getopt_long(argc, argv, shorts.c_str(), long_options, &index);
        if (reported == -1) break;
        // The option as written: its long name, its letter, or (unknown) the word itself.
        char letter[3] = {
            '-', static_cast<char>(reported == '?' || reported == ':' ? optopt : reported), '\0'};
        std::string given = index >= 0 ? std::string("--") + long_options[index].name : letter;
        // A missing value is missing at the end: the last word is the option as written.
        if (reported == ':' || (reported == '?' && optopt == 0)) given = argv[optind - 1];
        if (reported == ':')
            return usage_error(*options, command, "missing value of ", given.c_str());
        if (reported == '?' && takes_no_value(long_options, optopt, argv[optind - 1]))
            return usage_error(*options, command, "option takes no value: ", argv[optind - 1]);
        const CommandOption *known = index >= 0        ? &command_options[rows[index]]
                                     : reported == '?' ? nullptr
                                                       : short_option(allowed, reported);
        if (known == nullptr || strchr(allowed, known->code) == nullptr)
            return usage_error(*options, command, "unknown option ", given.c_str());
        // getopt takes any unique beginning of a long name; a word that happens to be one
        // today may name another option tomorrow.
        const char *word = long_word(argv, *known);
        if (word != nullptr) {
            const size_t length = strcspn(word + 2, "=");
            if (length != strlen(known->name) || strncmp(word + 2, known->name, length) != 0)
                return usage_error(*options, command, "unknown option ",
                                   std::string(word, length + 2).c_str());
        }
        // A value from an unset variable is no value.
        if (known->takes_value && optarg[0] == '\0')
            return usage_error(*options, command, "empty value of ", given.c_str());
        if (strchr(once_only, known->code) != nullptr) {
            if (seen.find(static_cast<char>(known->code)) != std::string::npos)
                return usage_error(*options, command, "option given twice: ",
                                   (std::string("--") + known->name).c_str());
            seen += static_cast<char>(known->code);
        }
        switch (known->code) {
        case 'c':
            options->csn = optarg;
            break;
        case 's':
            options->slot = strict_slot_number(optarg);
            if (options->slot == 0)
                return usage_error(*options, command, "invalid slot number ", optarg);
            options->slot_mask |= 1u << options->slot;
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
        case 'J':
            options->json = 1;
            break;
        case 'o':
            options->output = optarg;
            break;
        case 'n':
            options->dry_run = 1;
            break;
        case 'y':
            options->yes = 1;
            break;
        case 'r':
            options->reinstall = 1;
            break;
        case 'S':
            options->serials.push_back(optarg);
            break;
        case 'T': {
            SlotTarget target;
            if (!parse_slot_target(optarg, &target))
                return usage_error(*options, command,
                                   "--target takes CRATE:SLOT (a slot 1 to 16), not ", optarg);
            options->targets.push_back(target);
            break;
        }
        case 'M':
            options->max_failures = strict_count(optarg, MAX_FAILURES_LIMIT);
            if (options->max_failures == 0)
                return usage_error(*options, command,
                                   "--max-failures takes a number from 1 to 100000, not ", optarg);
            break;
        case 'B':
            options->backup_dir = optarg;
            break;
        case 'E':
            options->expect_sha256.push_back(optarg);
            break;
        case 'O':
            options->allow_older = 1;
            break;
        case 'R':
            options->run = optarg;
            break;
        case 'H':
            options->html = 1;
            break;
        case 'P':
            options->html_file = optarg;
            break;
        case 'j':
            options->jobs = strict_count(optarg, MAX_JOBS);
            if (options->jobs == 0)
                return usage_error(*options, command, "--jobs takes a number from 1 to 16, not ",
                                   optarg);
            break;
        default:
            printf("%s", help);
            options->help = true;
            return 0;  // 'h'
        }
    }
    return 0;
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
        const int status = command.run(argc - 1, argv + 1);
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
