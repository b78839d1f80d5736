#include "update/history.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "firmware/block_text.h"
#include "firmware/safe_text.h"
#include "platform/crate_system.h"
#include "update/bounded_json.h"
#include "update/durable_file.h"
#include "update/messages.h"
#include "update/state_folder.h"

static const char HISTORY_NAME[] = "history.jsonl";

// A failed append is reported once per process, not once per module. reset_history puts it
// back as a process starts.
static bool append_failure_reported = false;

static const struct {
    HistoryOutcome outcome;
    const char *name;
} outcome_names[] = {
    {HistoryOutcome::verified, "verified"},       {HistoryOutcome::current, "current"},
    {HistoryOutcome::failed, "failed"},           {HistoryOutcome::refused, "refused"},
    {HistoryOutcome::interrupted, "interrupted"},
};

const char *history_outcome_name(HistoryOutcome outcome) {
    for (const auto &row : outcome_names)
        if (row.outcome == outcome) return row.name;
    return "failed";
}

bool history_outcome_of_name(const std::string &name, HistoryOutcome *outcome) {
    for (const auto &row : outcome_names)
        if (name == row.name) {
            *outcome = row.outcome;
            return true;
        }
    return false;
}

static nlohmann::ordered_json history_entry_json(const HistoryEntry &entry) {
    nlohmann::ordered_json line = {
        {"time", entry.time},
        {"program", entry.program},
        {"crate", entry.crate},
        {"slot", entry.slot},
        {"kind", entry.kind},
        {"serial", entry.serial},
        {"version_before", entry.version_before},
        {"version_after", entry.version_after},
        {"file", entry.file},
        {"sha256", entry.sha256},
    };
    // Older lines have no file digest; a line without a firmware file names none.
    if (!entry.file_sha256.empty()) line["file_sha256"] = entry.file_sha256;
    line["outcome"] = history_outcome_name(entry.outcome);
    line["code"] = entry.code;
    if (!entry.run.empty()) line["run"] = entry.run;
    if (!entry.backup_dir.empty()) line["backup_dir"] = entry.backup_dir;
    if (!entry.backup.empty()) {
        line["backup"] = entry.backup;
        line["backup_sha256"] = entry.backup_sha256;
    }
    return line;
}

std::string history_entry_text(const HistoryEntry &entry, int indent) {
    return history_entry_json(entry).dump(indent, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace);
}

// The entry of a line's JSON. Returns false for a value that is no entry (no object, or an
// outcome of no known word); a missing member reads as empty, so that an older line or one
// edited by hand is still an entry.
static bool history_entry_of_json(const nlohmann::ordered_json &json, HistoryEntry *entry) {
    if (!json.is_object()) return false;
    const auto text = [&json](const char *key) {
        const auto member = json.find(key);
        return member != json.end() && member->is_string() ? member->get<std::string>() : "";
    };
    const auto number = [&json](const char *key) {
        const auto member = json.find(key);
        return member != json.end() && member->is_number_integer() ? member->get<int>() : 0;
    };
    HistoryEntry read;
    if (!history_outcome_of_name(text("outcome"), &read.outcome)) return false;
    read.time = text("time");
    read.program = text("program");
    read.crate = text("crate");
    read.slot = number("slot");
    read.kind = text("kind");
    read.serial = text("serial");
    read.version_before = text("version_before");
    read.version_after = text("version_after");
    read.file = text("file");
    read.sha256 = text("sha256");
    read.file_sha256 = text("file_sha256");
    read.code = number("code");
    read.run = text("run");
    read.backup_dir = text("backup_dir");
    read.backup = text("backup");
    read.backup_sha256 = text("backup_sha256");
    *entry = std::move(read);
    return true;
}

void name_history_firmware(const Firmware &firmware, HistoryEntry *entry) {
    const size_t slash = firmware.path.rfind('/');
    entry->file = slash == std::string::npos ? firmware.path : firmware.path.substr(slash + 1);
    entry->sha256 = firmware.sha256;
    entry->file_sha256 = firmware.file_sha256;
}

HistoryEntry update_entry(const char *crate_serial, int slot, const ModuleKind &kind,
                          const std::string &version_before, const unsigned char *image, int rc,
                          const Firmware *firmware, const HistoryRun &run) {
    HistoryEntry entry;
    entry.program = run.program;
    entry.crate = printable_text(reinterpret_cast<const unsigned char *>(crate_serial),
                                 static_cast<uint32_t>(strnlen(crate_serial, SERIAL_SIZE)));
    entry.slot = slot;
    entry.kind = kind.name;
    entry.serial = field_text(image + kind.info_addr, kind.serial_offset, kind.serial_size);
    entry.version_before = version_before;
    entry.version_after = version_text(image + kind.info_addr, kind);
    if (firmware != nullptr) name_history_firmware(*firmware, &entry);
    entry.outcome = rc == 0 ? HistoryOutcome::verified : HistoryOutcome::failed;
    entry.code = rc;
    entry.run = run.id;
    entry.backup_dir = run.backup_dir;
    return entry;
}

bool history_file_path(char *path, uint32_t size) {
    char folder[PATH_MAX];
    if (!state_folder_path(folder, sizeof folder)) return false;
    const int n = snprintf(path, size, "%s/%s", folder, HISTORY_NAME);
    return n > 0 && static_cast<uint32_t>(n) < size;
}

std::string history_file_text() {
    char path[PATH_MAX + 32];
    return history_file_path(path, sizeof path) ? safe_text(path) : "the update history";
}

// The name of rotated file `number` ("history.jsonl.3"); 0 is the current file.
static std::string rotated_name(int number) {
    return number == 0 ? HISTORY_NAME : std::string(HISTORY_NAME) + "." + std::to_string(number);
}

// How many rotated files stand in `dir`: .1 to .N without a gap.
static int rotated_count(int dir) {
    int count = 0;
    struct stat st;
    while (fstatat(dir, rotated_name(count + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ++count;
    return count;
}

// Moves the current file to .1, each older one a number up, the oldest first so that no
// name is ever overwritten. Returns 0, or -1 with errno set.
static int rotate_history(int dir) {
    for (int number = rotated_count(dir); number >= 0; --number)
        if (renameat(dir, rotated_name(number).c_str(), dir, rotated_name(number + 1).c_str()) != 0)
            return -1;
    return fsync(dir);
}

static void report_append_failure(const char *path, const char *reason, const Reporter &reporter) {
    if (append_failure_reported) return;
    append_failure_reported = true;
    report(reporter, "Warning: cannot append to the update history %s: %s\n", path, reason);
}

// Opens the current history file of `dir` for appending, locked: without waiting on a FIFO in
// its place (it would hold the module open), a regular file only, and the file that stands
// under the name once the lock is held (another process may have rotated it meanwhile).
// Returns the descriptor, or -1 with *reason set.
static int open_locked_history(int dir, const char **reason) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd =
            openat(dir, HISTORY_NAME,
                   O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            *reason = strerror(errno);
            return -1;
        }
        struct stat own, named;
        if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
            *reason = "not a regular file; move it aside to begin a new one";
            close(fd);
            return -1;
        }
        if (flock(fd, LOCK_EX) != 0) {
            *reason = strerror(errno);
            close(fd);
            return -1;
        }
        if (fstatat(dir, HISTORY_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == own.st_dev && named.st_ino == own.st_ino)
            return fd;
        close(fd);
    }
    *reason = "it is moved aside again and again by others";
    return -1;
}

bool append_history(const HistoryEntry &entry, const Reporter &reporter) {
    HistoryEntry stamped = entry;
    if (stamped.time.empty()) {
        char stamp[32];
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        stamped.time = stamp;
    }
    std::string text = history_entry_text(stamped, -1) + "\n";

    char path[PATH_MAX + 32];
    char folder[PATH_MAX];
    if (!history_file_path(path, sizeof path) || !state_folder_path(folder, sizeof folder)) {
        report_append_failure("(no state folder)", "neither XDG_STATE_HOME nor HOME names one",
                              reporter);
        return false;
    }
    const char *reason = "";
    const int dir = open_state_folder(folder, &reason);
    int fd = dir < 0 ? -1 : open_locked_history(dir, &reason);
    struct stat st = {};
    if (fd >= 0 && fstat(fd, &st) != 0) {
        reason = strerror(errno);
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) + text.size() > HISTORY_SIZE_LIMIT) {
        // The lock is held on the file moved aside: whoever waits for it finds it renamed and
        // opens the new one.
        const bool rotated = rotate_history(dir) == 0;
        const int failure = errno;
        close(fd);
        fd = rotated ? open_locked_history(dir, &reason) : -1;
        if (!rotated) reason = strerror(failure);
        if (fd >= 0 && fstat(fd, &st) != 0) st.st_size = 0;
    }
    if (fd < 0) report_append_failure(path, reason, reporter);
    if (dir >= 0) close(dir);
    if (fd < 0) return false;
    // A line cut by an earlier failed append ends here, so that this one stands alone.
    char last = '\n';
    if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        text.insert(0, "\n");
    const ssize_t written = write(fd, text.data(), text.size());
    const bool whole = written == static_cast<ssize_t>(text.size());
    if (!whole)
        report_append_failure(path, written < 0 ? failure_text(errno) : "short write", reporter);
    close(fd);
    return whole;
}

// Reads the history file `name` of the folder `dir` (`path` for the messages), giving each
// entry that `keep` accepts to *entries. Returns 0 (also for a missing file) or -1 after
// saying why.
static int read_history_file(const char *who, int dir, const char *name, const char *path,
                             bool (*keep)(const HistoryEntry &, const void *), const void *context,
                             std::vector<HistoryEntry> *entries, const Reporter &reporter) {
    // No line of the history is longer; a longer one is passed over, not read whole.
    static constexpr size_t MAX_HISTORY_LINE = 64 * 1024;
    const int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return 0;
    struct stat st = {};
    const char *refusal = fd < 0 || fstat(fd, &st) != 0 ? strerror(errno)
                          : !S_ISREG(st.st_mode)        ? "not a regular file"
                                                        : nullptr;
    if (refusal != nullptr) {
        report(reporter, "%s: cannot read %s: %s; %s to begin a new one\n", who, path, refusal,
               fd < 0 ? "make it readable by you, or move it aside" : "move it aside");
        if (fd >= 0) close(fd);
        return -1;
    }
    // No history grows past its limit by more than a line: a larger file is none of ours.
    if (static_cast<uint64_t>(st.st_size) > HISTORY_SIZE_LIMIT + MAX_HISTORY_LINE) {
        report(reporter,
               "%s: %s is larger than 64 MiB, which no history grows to; passed over (move it "
               "aside)\n",
               who, path);
        close(fd);
        return 0;
    }
    std::string line;
    bool too_long = false;
    int number = 0;
    char buffer[65536];
    bool failed = false;
    long junk_lines = 0;
    int first_junk_line = 0;
    const auto end_line = [&]() {
        ++number;
        HistoryEntry entry;
        const bool is_entry =
            !too_long &&
            history_entry_of_json(parse_bounded_json<nlohmann::ordered_json>(line), &entry);
        if (!is_entry) {
            if (junk_lines++ == 0) first_junk_line = number;
        } else if (keep(entry, context)) {
            entries->push_back(std::move(entry));
        }
        line.clear();
        too_long = false;
    };
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        for (const char *at = buffer, *end = buffer + n; at < end;) {
            const char *newline = static_cast<const char *>(memchr(at, '\n', end - at));
            const char *stop = newline != nullptr ? newline : end;
            const size_t length = static_cast<size_t>(stop - at);
            if (!too_long && line.size() + length <= MAX_HISTORY_LINE)
                line.append(at, length);
            else
                too_long = true;
            if (newline == nullptr) break;
            end_line();
            at = newline + 1;
        }
    }
    if (!line.empty() || too_long) end_line();
    close(fd);
    // Told once: a history of a million lines that are no entries must not print a million.
    if (junk_lines == 1)
        report(reporter, "%s: %s line %d is no history entry; passed over\n", who, path,
               first_junk_line);
    else if (junk_lines > 1)
        report(reporter,
               "%s: %s: %ld lines are no history entries (the first is line %d); passed over\n",
               who, path, junk_lines, first_junk_line);
    if (failed) {
        report(reporter,
               "%s: cannot read %s: %s; make it readable by you, or move it aside to begin a "
               "new one\n",
               who, path, strerror(EIO));
        return -1;
    }
    return 0;
}

int read_history(const char *who, bool (*keep)(const HistoryEntry &entry, const void *context),
                 const void *context, std::vector<HistoryEntry> *entries,
                 const Reporter &reporter) {
    char folder[PATH_MAX];
    if (!state_folder_path(folder, sizeof folder)) {
        report(reporter,
               "%s: no state folder to read the history from: neither XDG_STATE_HOME (an "
               "absolute path) nor HOME names one; set them as they were for the updates\n",
               who);
        return -1;
    }
    const char *reason = nullptr;
    const int dir = open_existing_state_folder(folder, &reason);
    if (dir < 0 && reason == nullptr) return 0;  // no history yet
    if (dir < 0) {
        report(reporter, "%s: cannot read the history in %s: %s\n", who, folder, reason);
        return -1;
    }
    int rc = 0;
    for (int number = rotated_count(dir); number >= 0 && rc == 0; --number) {
        const std::string name = rotated_name(number);
        const std::string path = std::string(folder) + "/" + name;
        rc = read_history_file(who, dir, name.c_str(), path.c_str(), keep, context, entries,
                               reporter);
    }
    close(dir);
    return rc;
}

void reset_history() { append_failure_reported = false; }
