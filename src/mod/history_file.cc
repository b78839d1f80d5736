/*
 * Reads the update history file back as JSON objects and gives lenient getters for their members.
 * read_history_entries opens the file without blocking and lets history_file_refusal vet the
 * descriptor. It then reads a character at a time, parses each capped line, and passes every
 * object to the caller's keep filter. A missing file is an empty history; lines that are not
 * objects are counted and told once after the loop.
 */
#include "mod/history_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "firmware/safe_text.h"
#include "mod/commands.h"
#include "update/bounded_json.h"
#include "update/history.h"

// No line of the history is longer; a longer one is passed over, not read whole.
static constexpr size_t MAX_HISTORY_LINE = 64 * 1024;

std::string history_text(const nlohmann::ordered_json &entry, const char *key) {
    const auto member = entry.find(key);
    return member != entry.end() && member->is_string() ? member->get<std::string>() : "";
}

int history_number(const nlohmann::ordered_json &entry, const char *key) {
    const auto member = entry.find(key);
    return member != entry.end() && member->is_number_integer() ? member->get<int>() : 0;
}

// Says that the history file cannot be read, and what to do.
static void report_unreadable(const char *command, const char *path, int error) {
    fprintf(stderr,
            "qbxmod %s: cannot read %s: %s; make it readable by you, or move it aside to "
            "begin a new one\n",
            command, safe_text(path).c_str(), strerror(error));
}

int read_history_entries(const char *command,
                         bool (*keep)(const nlohmann::ordered_json &entry, const void *context),
                         const void *context, std::vector<nlohmann::ordered_json> *entries) {
    char path[PATH_MAX + 32];
    if (!history_file_path(path, sizeof path)) {
        fprintf(stderr,
                "qbxmod %s: no state folder to read the history from: neither "
                "XDG_STATE_HOME (an absolute path) nor HOME names one; set them as they were "
                "for the updates\n",
                command);
        return EXIT_FAILED;
    }
    // Opened without waiting on a FIFO; read only as a regular file within the history's
    // size, one bounded line at a time.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const char *refusal = fd >= 0 ? history_file_refusal(fd) : nullptr;
    // ENOENT is no error but a history not yet begun: fd stays negative and the loop below reads
    // nothing.
    if ((fd < 0 && errno != ENOENT) || refusal != nullptr) {
        if (refusal != nullptr)
            fprintf(stderr, "qbxmod %s: cannot read %s: %s\n", command, safe_text(path).c_str(),
                    refusal);
        else
            report_unreadable(command, path, errno);
        if (fd >= 0) close(fd);
        return EXIT_FAILED;
    }
    // Without a file, the loop starts at EOF with an empty line and stops at once.
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fd >= 0 && file == nullptr) {
        report_unreadable(command, path, errno);
        close(fd);
        return EXIT_FAILED;
    }
    std::string line;
    bool too_long = false;
    int number = 0;
    long junk_lines = 0;
    int first_junk_line = 0;
    for (int c = file != nullptr ? getc(file) : EOF;; c = getc(file)) {
        if (c != EOF && c != '\n') {
            // Characters past the cap are dropped and the line is flagged, so memory stays bounded
            // however long the line runs.
            if (line.size() < MAX_HISTORY_LINE)
                line += static_cast<char>(c);
            else
                too_long = true;
            continue;
        }
        // A last line without a newline is still parsed; only an empty tail at end of file ends
        // the loop without counting a line.
        if (c == EOF && line.empty() && !too_long) break;
        // Every line is counted, rejected or not, so the reported numbers match the file's own
        // line numbers.
        ++number;
        nlohmann::ordered_json entry =
            too_long ? nlohmann::ordered_json() : parse_bounded_json<nlohmann::ordered_json>(line);
        line.clear();
        const bool entry_line = !too_long && !entry.is_discarded() && entry.is_object();
        too_long = false;
        if (!entry_line) {
            if (junk_lines++ == 0) first_junk_line = number;
        } else if (keep(entry, context)) {
            entries->push_back(std::move(entry));
        }
        if (c == EOF) break;
    }
    // Told once: a history of a million lines that are no entries must not print a million.
    if (junk_lines == 1)
        fprintf(stderr, "qbxmod %s: %s line %d is no history entry; passed over\n", command,
                safe_text(path).c_str(), first_junk_line);
    else if (junk_lines > 1)
        fprintf(stderr,
                "qbxmod %s: %s: %ld lines are no history entries (the first is line %d); passed "
                "over\n",
                command, safe_text(path).c_str(), junk_lines, first_junk_line);
    // getc returns EOF both at the end and on a read error, so ferror tells the two apart; the
    // errno of the failure is not kept, hence EIO below.
    const bool read_failed = file != nullptr && ferror(file) != 0;
    if (file != nullptr) fclose(file);
    if (read_failed) {
        report_unreadable(command, path, EIO);
        return EXIT_FAILED;
    }
    return 0;
}
