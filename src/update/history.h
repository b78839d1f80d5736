// The history of module updates: one JSON line per update of a module (by qbxmodflash,
// qbxmod flash, qbxmod rollback or qbxmod restore) appended to history.jsonl in the state
// folder ($XDG_STATE_HOME/qbxmodflash, beside the rescue images), so that a lab can tell which
// firmware went into which module, when, in which run, and from which backup it can be put
// back. This unit is the one reader and writer of those lines: everyone else sees entries.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "firmware/module_kinds.h"
#include "update/messages.h"

// How an update of a module ended.
enum class HistoryOutcome {
    verified,     // written and read back equal
    current,      // held the image already
    failed,       // erased, and the write did not verify
    refused,      // not written
    interrupted,  // its process ended in the middle of it; the module's state is unknown
};

// The outcome's word in a line: "verified", "current", ...
const char *history_outcome_name(HistoryOutcome outcome);

// The outcome a line's word names. Returns false for a word that names none.
bool history_outcome_of_name(const std::string &name, HistoryOutcome *outcome);

// Who writes the updates, named in each of their lines.
struct HistoryRun {
    const char *program = "";  // "qbxmodflash", "qbxmod flash", ...
    std::string id;            // the run's id ("" for a program without runs)
    std::string backup_dir;    // where the run saves each module before its erase ("" none)
};

// One update of a module, as its history line records it.
struct HistoryEntry {
    std::string time;  // UTC, "2026-12-13T01:37:04Z"; append_history stamps an empty one
    std::string program;
    std::string crate;  // printable
    int slot = 0;
    std::string kind;
    std::string serial;          // the serial the module holds after the update ("" none)
    std::string version_before;  // of the module's valid block ("" when none)
    std::string version_after;   // of the image written
    std::string file;            // the firmware file's name, without its folder
    std::string sha256;          // the digest of the image written (the bytes), hex
    std::string file_sha256;     // the digest of the file as published (HEX, ELF), hex
    HistoryOutcome outcome = HistoryOutcome::failed;
    int code = 0;     // the update's result code (0 when verified); for interrupted the process's
                      // status as a shell shows it
    std::string run;  // "" none
    std::string backup_dir;     // "" none
    std::string backup;         // the module's copy saved right before its erase ("" none)
    std::string backup_sha256;  // that copy's digest, hex
};

// The entry as JSON, its members in the line's order (the file digest, run and backup members
// only when set): on one line with `indent` -1, else indented by `indent` spaces.
std::string history_entry_text(const HistoryEntry &entry, int indent);

// Names the firmware file in `entry`: its name without the folder, its image's digest and
// the file's own.
void name_history_firmware(const Firmware &firmware, HistoryEntry *entry);

// The entry of an update of `kind` in crate `crate_serial`, `slot`, that wrote (or tried to
// write) `image` of the file `firmware` (null: none named) for `run`, with its result `rc`.
HistoryEntry update_entry(const char *crate_serial, int slot, const ModuleKind &kind,
                          const std::string &version_before, const unsigned char *image, int rc,
                          const Firmware *firmware, const HistoryRun &run);

// Appends the entry's line. The line goes out in one write() on a file opened with O_APPEND
// under an exclusive lock, so that lines of processes writing at once never interleave; a file
// whose last line was cut (no newline at its end) gets the newline first, so that a cut line
// costs that line only. A file that would grow past HISTORY_SIZE_LIMIT is first moved to
// history.jsonl.1 (an older .1 to .2, and so on): nothing is ever dropped. A failure (also a
// file that is no regular file) is reported through `reporter` once per process and never
// undoes an update. Returns whether the line was written whole: without it the update is
// unknown to the history and to a rollback, which the caller's outcome has to tell.
bool append_history(const HistoryEntry &entry, const Reporter &reporter);

// Reads every entry that `keep` accepts (given `context`), oldest first: the rotated files
// from the oldest, then history.jsonl. A line that is no entry is passed over after "WHO:
// PATH line N is no history entry; passed over" through `reporter`. Returns 0 (also when
// there is no history yet), or -1 after "WHO: ..." says what cannot be read and what to do.
int read_history(const char *who, bool (*keep)(const HistoryEntry &entry, const void *context),
                 const void *context, std::vector<HistoryEntry> *entries, const Reporter &reporter);

// The size at which the history file is moved aside to history.jsonl.1 and a new one begun,
// so that appending and reading stay quick.
constexpr uint64_t HISTORY_SIZE_LIMIT = 64u << 20;

// The path of the history file (in `path`), or false when no state folder can be named.
bool history_file_path(char *path, uint32_t size);

// The history file's path as a message names it (control bytes escaped), or "the update
// history" when no state folder can be named.
std::string history_file_text();

// Puts the unit back as a process starts: a failed append not yet reported. For tests that
// run many updates in one process.
void reset_history();
