// The history of module updates: one JSON line per update of a module (by qbxmodflash,
// qbxmod flash or qbxmod restore) appended to history.jsonl in the state folder
// ($XDG_STATE_HOME/qbxmodflash, beside the rescue images), so that a lab can tell which
// firmware went into which module, and when.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "firmware/module_kinds.h"
#include "update/messages.h"

// One update of a module, as its history line records it.
struct HistoryEntry {
    std::string crate;
    int slot;
    std::string kind;
    std::string serial;          // the serial the module holds after the update ("" none)
    std::string version_before;  // of the module's valid block ("" when none)
    std::string version_after;   // of the image written
    std::string outcome;         // "verified", "current", "failed", "refused", or
                                 // "interrupted" (its process ended in the middle of it)
    int code;                    // the update's result code (0 when verified); for
                                 // "interrupted" the process's status as a shell shows it
};

// The program and the firmware file that this process's updates write. `sha256` is the
// file's digest in hex.
void set_history_firmware(const char *program, const char *file_path, const char *sha256);

// The run (a rollout or a rollback) that this process's updates belong to, and the folder
// where the run saved each module before its erase (absolute; "" none), recorded with every
// line so that the run can be shown, and undone, as one. "" for a run without an id.
void set_history_run(const char *run_id, const char *backup_dir);

// Appends the entry's line: UTC time, program, crate, slot, kind, serial, versions, file
// name and SHA-256, outcome. One write() of the whole line on a file opened with O_APPEND,
// so that lines of processes writing at once never interleave. A failure (also a file that
// is no regular file, or is over HISTORY_SIZE_LIMIT) is reported through `reporter` once per
// process and never fails an update.
void append_history(const HistoryEntry &entry, const Reporter &reporter);

// Appends the line of an update of `kind` in crate `crate_serial`, `slot`, that wrote (or
// tried to write) `image`, with its result code `rc`; a failure said through `reporter`.
void record_update(const char *crate_serial, int slot, const ModuleKind &kind,
                   const std::string &version_before, const unsigned char *image, int rc,
                   const Reporter &reporter);

// The history is kept to this size, so that reading it stays quick and small: a larger file
// is neither appended to nor read.
constexpr uint64_t HISTORY_SIZE_LIMIT = 64u << 20;

// Why the open history file `fd` is neither appended to nor read (no regular file, too
// large, or the system's text), or null when it may be.
const char *history_file_refusal(int fd);

// The path of the history file (in `path`), or false when no state folder can be named.
bool history_file_path(char *path, uint32_t size);

// Puts the unit back as a process starts: no firmware set, a failed append not yet
// reported. For tests that run many updates in one process.
void reset_history();
