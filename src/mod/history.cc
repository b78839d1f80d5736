// qbxmod history: the updates of modules that this computer made, newest last.
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mod/commands.h"
#include "update/history.h"

static const char history_help[] =
    "Usage: qbxmod history [--csn CRATE] [--slot N] [--serial S] [--json]\n"
    "\n"
    "Shows the updates of modules that qbxmodflash, qbxmod flash and qbxmod restore made on\n"
    "this computer, newest last: time, program, crate, slot, kind, serial, versions before\n"
    "and after, the firmware file and its SHA-256, and the outcome. They are kept as one\n"
    "JSON line each in history.jsonl in the state folder ($XDG_STATE_HOME/qbxmodflash, or\n"
    "~/.local/state/qbxmodflash).\n"
    "\n"
    "  -c, --csn=CRATE  only this crate's modules\n"
    "  -s, --slot=N     only slot N\n"
    "      --serial=S   only the module of serial S\n"
    "  -j, --json       a JSON array instead of the table\n"
    "  -h, --help       print this help\n"
    "\n"
    "Exit status: 0 shown (also when there is no history yet); 1 the history cannot be\n"
    "read; 2 wrong command line.\n";

// A member of a line, or "" (0) when it is missing or of another type: a line edited by
// hand must not end the program.
static std::string text_of(const nlohmann::ordered_json &entry, const char *key) {
    const auto member = entry.find(key);
    return member != entry.end() && member->is_string() ? member->get<std::string>() : "";
}

static int number_of(const nlohmann::ordered_json &entry, const char *key) {
    const auto member = entry.find(key);
    return member != entry.end() && member->is_number_integer() ? member->get<int>() : 0;
}

int history_command(int argc, char **argv) {
    CommandOptions options;
    if (parse_command_options("history", "csSJh", history_help, argc, argv, &options) != 0)
        return EXIT_USAGE;
    if (options.help) return EXIT_DONE;
    if (optind < argc) return usage_error("history", "unexpected argument ", argv[optind]);
    if (options.serials.size() > 1) return usage_error("history", "name one --serial only");

    char path[PATH_MAX + 32];
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    FILE *file = history_file_path(path, sizeof path) ? fopen(path, "re") : nullptr;
    if (file == nullptr && errno != ENOENT) {
        fprintf(stderr, "qbxmod history: cannot read %s: %s\n", path, strerror(errno));
        return EXIT_FAILED;
    }
    char *line = nullptr;
    size_t capacity = 0;
    int number = 0;
    while (file != nullptr && getline(&line, &capacity, file) > 0) {
        ++number;
        nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object()) {
            fprintf(stderr, "qbxmod history: %s line %d is no history entry; passed over\n", path,
                    number);
            continue;
        }
        if ((options.csn[0] != '\0' && text_of(entry, "crate") != options.csn) ||
            (options.slot != 0 && number_of(entry, "slot") != options.slot) ||
            (!options.serials.empty() && text_of(entry, "serial") != options.serials[0]))
            continue;
        entries.push_back(entry);
    }
    free(line);
    if (file != nullptr) fclose(file);
    if (options.json) {
        printf(
            "%s\n",
            entries.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return EXIT_DONE;
    }
    std::vector<std::vector<std::string>> lines = {
        {"TIME", "PROGRAM", "CRATE", "SLOT", "KIND", "SERIAL", "VERSION", "FILE", "OUTCOME"}};
    for (const nlohmann::ordered_json &entry : entries)
        lines.push_back(
            {text_of(entry, "time"), text_of(entry, "program"), text_of(entry, "crate"),
             std::to_string(number_of(entry, "slot")), text_of(entry, "kind"),
             text_of(entry, "serial"),
             text_of(entry, "version_before") + " -> " + text_of(entry, "version_after"),
             text_of(entry, "file"), text_of(entry, "outcome")});
    print_columns(lines);
    if (entries.empty()) printf("(no update recorded)\n");
    return EXIT_DONE;
}
