#include "mod/command_parser.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "command_line/slot_numbers.h"
#include "mod/text.h"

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

// The options one subcommand allows, as getopt_long takes them.
struct OptionTable {
    struct option long_options[OPTION_COUNT + 1];
    int rows[OPTION_COUNT];  // the row of command_options of each long option
    std::string shorts;      // the short letters, ':' first so that a missing value shows
};

// One parse under way: the subcommand, what it allows, and the options met so far.
struct OptionParse {
    const char *command;
    const char *allowed;
    OptionTable table;
    std::string seen;  // the once-only options met so far
    CommandOptions *options;
};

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

// Every long option (the ones `allowed` refuses too, so that they are told as unknown by
// their whole name) and the short letters that `allowed` gives.
static OptionTable option_table(const char *allowed) {
    OptionTable table = {};
    table.shorts = ":";
    int count = 0;
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const CommandOption &o = command_options[i];
        // A name of two rows (--html with a file and without) is the row this command allows.
        if (strchr(allowed, o.code) == nullptr && allowed_row_named(allowed, o.name)) continue;
        table.rows[count] = i;
        table.long_options[count++] = {o.name, o.takes_value ? required_argument : no_argument,
                                       nullptr, o.code};
        if (o.letter != 0 && short_option(allowed, o.letter) == &o)
            table.shorts += std::string(1, o.letter) + (o.takes_value ? ":" : "");
    }
    return table;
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

// Prints the usage error of `parse`'s subcommand; returns EXIT_USAGE.
static int wrong(const OptionParse &parse, const char *message, const char *detail) {
    return usage_error(*parse.options, parse.command, message, detail);
}

// Tells the usage error of `parse`'s subcommand; null, for recognise.
static const CommandOption *refused(const OptionParse &parse, const char *message,
                                    const char *detail) {
    wrong(parse, message, detail);
    return nullptr;
}

// The option that getopt_long reported (`reported`, the long option at `index` or -1), as
// one the subcommand allows; or null after the message for a missing or empty value, a value
// where none is taken, or an option that this subcommand does not know by its whole name.
static const CommandOption *recognise(const OptionParse &parse, char **argv, int reported,
                                      int index) {
    const struct option *long_options = parse.table.long_options;
    // The option as written: its long name, its letter, or (unknown) the word itself.
    char letter[3] = {
        '-', static_cast<char>(reported == '?' || reported == ':' ? optopt : reported), '\0'};
    std::string given = index >= 0 ? std::string("--") + long_options[index].name : letter;
    // A missing value is missing at the end: the last word is the option as written.
    if (reported == ':' || (reported == '?' && optopt == 0)) given = argv[optind - 1];
    if (reported == ':') return refused(parse, "missing value of ", given.c_str());
    if (reported == '?' && takes_no_value(long_options, optopt, argv[optind - 1]))
        return refused(parse, "option takes no value: ", argv[optind - 1]);
    const CommandOption *known = index >= 0        ? &command_options[parse.table.rows[index]]
                                 : reported == '?' ? nullptr
                                                   : short_option(parse.allowed, reported);
    if (known == nullptr || strchr(parse.allowed, known->code) == nullptr)
        return refused(parse, "unknown option ", given.c_str());
    // getopt takes any unique beginning of a long name; a word that happens to be one
    // today may name another option tomorrow.
    const char *word = long_word(argv, *known);
    if (word != nullptr) {
        const size_t length = strcspn(word + 2, "=");
        if (length != strlen(known->name) || strncmp(word + 2, known->name, length) != 0)
            return refused(parse, "unknown option ", std::string(word, length + 2).c_str());
    }
    // A value from an unset variable is no value.
    if (known->takes_value && optarg[0] == '\0')
        return refused(parse, "empty value of ", given.c_str());
    return known;
}

// Notes a once-only option; EXIT_USAGE after the message when it was met before.
static int count_once(OptionParse *parse, const CommandOption &known) {
    if (strchr(once_only, known.code) == nullptr) return 0;
    if (parse->seen.find(static_cast<char>(known.code)) != std::string::npos)
        return wrong(*parse, "option given twice: ", (std::string("--") + known.name).c_str());
    parse->seen += static_cast<char>(known.code);
    return 0;
}

// The field that an option without a value sets to 1, or null for the others.
static int *flag_of(CommandOptions *options, int code) {
    switch (code) {
    case 'a':
        return &options->all;
    case 'f':
        return &options->force;
    case 'v':
        return &options->verbose;
    case 'm':
        return &options->modules;
    case 'J':
        return &options->json;
    case 'n':
        return &options->dry_run;
    case 'y':
        return &options->yes;
    case 'r':
        return &options->reinstall;
    case 'O':
        return &options->allow_older;
    case 'H':
        return &options->html;
    default:
        return nullptr;
    }
}

// Takes the value of the option of `code` into parse->options; EXIT_USAGE after the message
// for a value that the option refuses.
static int take_value(const OptionParse &parse, int code, const char *value) {
    CommandOptions *options = parse.options;
    switch (code) {
    case 'c':
        options->csn = value;
        break;
    case 's':
        options->slot = strict_slot_number(value);
        if (options->slot == 0) return wrong(parse, "invalid slot number ", value);
        options->slot_mask |= 1u << options->slot;
        break;
    case 'o':
        options->output = value;
        break;
    case 'S':
        options->serials.push_back(value);
        break;
    case 'T': {
        SlotTarget target;
        if (!parse_slot_target(value, &target))
            return wrong(parse, "--target takes CRATE:SLOT (a slot 1 to 16), not ", value);
        options->targets.push_back(target);
        break;
    }
    case 'M':
        options->max_failures = strict_count(value, MAX_FAILURES_LIMIT);
        if (options->max_failures == 0)
            return wrong(parse, "--max-failures takes a number from 1 to 100000, not ", value);
        break;
    case 'B':
        options->backup_dir = value;
        break;
    case 'E':
        options->expect_sha256.push_back(value);
        break;
    case 'R':
        options->run = value;
        break;
    case 'P':
        options->html_file = value;
        break;
    case 'j':
        options->jobs = strict_count(value, MAX_JOBS);
        if (options->jobs == 0)
            return wrong(parse, "--jobs takes a number from 1 to 16, not ", value);
        break;
    default:
        break;
    }
    return 0;
}

int parse_command_options(const char *command, const char *allowed, const char *help, int argc,
                          char **argv, ParsedCommand *parsed) {
    *parsed = ParsedCommand{};
    CommandOptions *options = &parsed->options;
    options->json = asks_for_json(allowed, argc, argv) ? 1 : 0;
    OptionParse parse = {command, allowed, option_table(allowed), "", options};
    // glibc: 0 starts the parser afresh; 1 would go on within a cluster of short options
    // where an earlier parse stopped, in an argument vector that may be gone.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = -1;
        const int reported =
            getopt_long(argc, argv, parse.table.shorts.c_str(), parse.table.long_options, &index);
        if (reported == -1) break;
        const CommandOption *known = recognise(parse, argv, reported, index);
        if (known == nullptr) return EXIT_USAGE;
        if (count_once(&parse, *known) != 0) return EXIT_USAGE;
        if (known->code == 'h') {
            printf("%s", help);
            parsed->help = true;
            return 0;
        }
        int *flag = flag_of(options, known->code);
        if (flag != nullptr)
            *flag = 1;
        else if (take_value(parse, known->code, optarg) != 0)
            return EXIT_USAGE;
    }
    parsed->operands.assign(argv + optind, argv + argc);
    return 0;
}
