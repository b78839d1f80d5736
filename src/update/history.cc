#include "update/history.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "firmware/block_text.h"
#include "platform/crate_system.h"
#include "update/durable_file.h"
#include "update/messages.h"
#include "update/state_folder.h"

// The process's own settings for its history lines, set once the firmware file is read
// (set_history_firmware; a run of files of several kinds sets its module's file before each
// update): the program, the firmware file and its digest; and the run they belong to with
// its backup folder (set_history_run). They are not passed along each update's steps.
static const char *history_program = "";
static std::string history_file;
static std::string history_sha256;
static std::string history_run;
static std::string history_backup_dir;
// A failed append is reported once per process, not once per module. reset_history puts
// these back as a process starts.
static bool append_failure_reported = false;

void set_history_firmware(const char *program, const char *file_path, const char *sha256) {
    history_program = program;
    history_file = file_path;
    history_sha256 = sha256;
}

void set_history_run(const char *run_id, const char *backup_dir) {
    history_run = run_id;
    history_backup_dir = backup_dir;
}

void record_update(const char *crate_serial, int slot, const ModuleKind &kind,
                   const std::string &version_before, const unsigned char *image, int rc,
                   const Reporter &reporter) {
    HistoryEntry entry;
    entry.crate = printable_text(reinterpret_cast<const unsigned char *>(crate_serial),
                                 static_cast<uint32_t>(strnlen(crate_serial, SERIAL_SIZE)));
    entry.slot = slot;
    entry.kind = kind.name;
    entry.serial = field_text(image + kind.info_addr, kind.serial_offset, kind.serial_size);
    entry.version_before = version_before;
    entry.version_after = version_text(image + kind.info_addr, kind);
    entry.outcome = rc == 0 ? "verified" : "failed";
    entry.code = rc;
    append_history(entry, reporter);
}

bool history_file_path(char *path, uint32_t size) {
    char folder[PATH_MAX];
    if (!state_folder_path(folder, sizeof folder)) return false;
    const int n = snprintf(path, size, "%s/history.jsonl", folder);
    return n > 0 && static_cast<uint32_t>(n) < size;
}

const char *history_file_refusal(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file; move it aside to begin a new one";
    if (st.st_size > static_cast<off_t>(HISTORY_SIZE_LIMIT))
        return "larger than 64 MiB; move it aside to begin a new one";
    return nullptr;
}

static void report_append_failure(const char *path, const char *reason, const Reporter &reporter) {
    if (append_failure_reported) return;
    append_failure_reported = true;
    report(reporter, "Warning: cannot append to the update history %s: %s\n", path, reason);
}

void append_history(const HistoryEntry &entry, const Reporter &reporter) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const char *slash = strrchr(history_file.c_str(), '/');
    nlohmann::ordered_json line = {
        {"time", stamp},
        {"program", history_program},
        {"crate", entry.crate},
        {"slot", entry.slot},
        {"kind", entry.kind},
        {"serial", entry.serial},
        {"version_before", entry.version_before},
        {"version_after", entry.version_after},
        {"file", slash != nullptr ? slash + 1 : history_file},
        {"sha256", history_sha256},
        {"outcome", entry.outcome},
        {"code", entry.code},
    };
    if (!history_run.empty()) line["run"] = history_run;
    if (!history_backup_dir.empty()) line["backup_dir"] = history_backup_dir;
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

    char path[PATH_MAX + 32];
    char folder[PATH_MAX];
    if (!history_file_path(path, sizeof path) || !state_folder_path(folder, sizeof folder)) {
        report_append_failure("(no state folder)", "neither XDG_STATE_HOME nor HOME names one",
                              reporter);
        return;
    }
    const char *reason = "";
    const int dir = open_state_folder(folder, &reason);
    // Opened without waiting (a FIFO in its place would hold the module open), and appended
    // to only when it is a regular file of a size that qbxmod history still reads.
    int fd =
        dir < 0 ? -1
                : openat(dir, "history.jsonl",
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) report_append_failure(path, dir < 0 ? reason : strerror(errno), reporter);
    if (dir >= 0) close(dir);
    if (fd < 0) return;
    const char *refusal = history_file_refusal(fd);
    if (refusal != nullptr) {
        report_append_failure(path, refusal, reporter);
        close(fd);
        return;
    }
    const ssize_t written = write(fd, text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size()))
        report_append_failure(path, written < 0 ? failure_text(errno) : "short write", reporter);
    close(fd);
}

void reset_history() {
    set_history_firmware("", "", "");
    set_history_run("", "");
    append_failure_reported = false;
}
