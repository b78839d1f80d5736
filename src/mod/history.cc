// qbxmod history: the updates of modules that this computer made, newest last.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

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
    "The history is kept to 64 MiB: a larger file, or one that is no regular file, is\n"
    "neither appended to nor read; move it aside to begin a new one.\n"
    "\n"
    "Exit status: 0 shown (also when there is no history yet); 1 the history cannot be\n"
    "read; 2 wrong command line.\n";

// No line of the history is longer; a longer one is passed over, not read whole.
static constexpr size_t MAX_HISTORY_LINE = 64 * 1024;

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

// Says that the history file cannot be read, and what to do.
static void report_unreadable(const char *path, int error) {
    fprintf(stderr,
            "qbxmod history: cannot read %s: %s; make it readable by you, or move it aside to "
            "begin a new one\n",
            path, strerror(error));
}

int history_command(int argc, char **argv) {
    CommandOptions options;
    if (parse_command_options("history", "csSJh", history_help, argc, argv, &options) != 0)
        return EXIT_USAGE;
    if (options.help) return EXIT_DONE;
    if (optind < argc) return usage_error("history", "unexpected argument ", argv[optind]);
    if (options.serials.size() > 1) return usage_error("history", "name one --serial only");

    char path[PATH_MAX + 32];
    if (!history_file_path(path, sizeof path)) {
        fprintf(stderr,
                "qbxmod history: no state folder to read the history from: neither "
                "XDG_STATE_HOME (an absolute path) nor HOME names one; set them as they were "
                "for the updates\n");
        return EXIT_FAILED;
    }
    // Opened without waiting on a FIFO; read only as a regular file within the history's
    // size, one bounded line at a time.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const char *refusal = fd >= 0 ? history_file_refusal(fd) : nullptr;
    if ((fd < 0 && errno != ENOENT) || refusal != nullptr) {
        if (refusal != nullptr)
            fprintf(stderr, "qbxmod history: cannot read %s: %s\n", path, refusal);
        else
            report_unreadable(path, errno);
        if (fd >= 0) close(fd);
        return EXIT_FAILED;
    }
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fd >= 0 && file == nullptr) {
        report_unreadable(path, errno);
        close(fd);
        return EXIT_FAILED;
    }
    std::vector<nlohmann::ordered_json> entries;
    std::string line;
    bool too_long = false;
    int number = 0;
    for (int c = file != nullptr ? getc(file) : EOF;; c = getc(file)) {
        if (c != EOF && c != '\n') {
            if (line.size() < MAX_HISTORY_LINE)
                line += static_cast<char>(c);
            else
                too_long = true;
            continue;
        }
        if (c == EOF && line.empty() && !too_long) break;
        ++number;
        nlohmann::ordered_json entry = too_long
                                           ? nlohmann::ordered_json()
                                           : nlohmann::ordered_json::parse(line, nullptr, false);
        line.clear();
        const bool entry_line = !too_long && !entry.is_discarded() && entry.is_object();
        too_long = false;
        if (!entry_line)
            fprintf(stderr, "qbxmod history: %s line %d is no history entry; passed over\n", path,
                    number);
        else if ((options.csn[0] == '\0' || text_of(entry, "crate") == options.csn) &&
                 (options.slot == 0 || number_of(entry, "slot") == options.slot) &&
                 (options.serials.empty() || text_of(entry, "serial") == options.serials[0]))
            entries.push_back(std::move(entry));
        if (c == EOF) break;
    }
    const bool read_failed = file != nullptr && ferror(file) != 0;
    if (file != nullptr) fclose(file);
    if (read_failed) {
        report_unreadable(path, EIO);
        return EXIT_FAILED;
    }
    if (options.json) {
        // As the array's own dump would print it, an entry at a time.
        printf("[");
        for (size_t i = 0; i < entries.size(); ++i) {
            std::string text =
                entries[i].dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3))
                text.replace(at, 1, "\n  ");
            printf("%s\n  %s", i == 0 ? "" : ",", text.c_str());
        }
        printf(entries.empty() ? "]\n" : "\n]\n");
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
