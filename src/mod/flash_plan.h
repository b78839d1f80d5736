// qbxmod flash's plan: the plain records that the plan fills (what each target will get),
// the run fills (what it got), and the report and the history are printed from; and the
// walk of the crates that plans every target before anything is erased.
#pragma once

#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

#include "mod/command_options.h"
#include "mod/flash_action.h"
#include "update/module_update.h"

// One module to update, and what became of it.
struct FlashTarget {
    std::string crate;         // the crate's serial, printable
    std::string crate_serial;  // the crate's serial as listed, for opening the module
    int slot = 0;
    uint16_t mid = 0;   // the module ID the crate list gave for the slot (0: not read)
    int file = -1;      // the run's file that it gets (an index of FlashRun::files); -1 none
    ModulePlan plan{};  // all false and empty until planned: a refused slot is never planned
    // The plan sets it to planned, current, refused or failed; the run to what it did.
    // Until then nothing is to be written.
    ModuleAction action = ModuleAction::failed;
    std::string error;                  // why it was refused or failed
    std::string rescue_image;           // the image left waiting after a failure
    std::string backup;                 // the module's backup saved before its erase (--backup-dir)
    bool open_failed = false;           // failed at its open, before anything of it was read
    std::vector<std::string> warnings;  // every warning the module's steps gave
    double seconds = 0;
    // Erased, but its history line could not be appended (a warning said why): qbxmod history
    // and a rollback of the run do not know the module's update, and the run fails for it.
    bool history_missing = false;
};

// The serial a module is known by: its valid block's, else that of the rescue image it
// resumes from (the module's own); "" when neither tells it.
std::string module_serial(const ModulePlan &plan);

// What a module's steps said (their captured messages) as one line for the report: the
// lines joined by "; ", the rescue image's line left out (the image has a field of its own).
std::string messages_line(const char *messages);

struct FlashCrate {
    std::string crate;  // printable
    std::string error;  // the crate could not be read
    std::vector<FlashTarget> targets;
    std::vector<uint16_t> slot_mids;  // what each slot held when planned (a run's page maps it)
};

// A firmware file of the run: the file as read once; every step writes its image.
struct FlashFile {
    const Firmware *firmware = nullptr;
};

// A slot that the caller gives a file of its own (a rollback: the module's backup), and the
// module it must still hold: one of another serial, or (when `version` is given) of another
// version, is planned as changed and not written, unless it holds exactly its image already
// or resumes from its own rescue image.
struct SlotFile {
    std::string crate;  // printable, as the crate list gives it
    int slot = 0;
    int file = -1;        // an index of FlashRun::files; -1 none, then `problem` says why
    std::string serial;   // the serial the module must hold
    std::string version;  // the version it must hold ("" any)
    std::string problem;  // why the slot cannot be written at all ("" it can)
};

struct FlashRun {
    const CommandOptions *options = nullptr;
    const char *command = "flash";  // the subcommand, for its messages ("qbxmod COMMAND: ...")
    std::vector<FlashFile> files;   // one per kind, in the command line's order
    // When not empty, the run's targets: these slots and no other, each with its own file.
    std::vector<SlotFile> slot_files;
    std::string run_id;              // of a run that writes ("" for a plan alone)
    HistoryRun history;              // the run as its history lines and backups name it
    std::string rollback_of;         // the run that a rollback undoes ("" for a rollout)
    std::vector<FlashCrate> crates;  // in crate list order, targets by slot
    // The crate list of the plan's walk: every journal of the run, the act's included, reads
    // an earlier version's names by it.
    ListedCrates listed = {};
    int backup_dir = -1;       // --backup-dir, open
    std::string error;         // why the run ended before any module (for --json)
    bool interrupted = false;  // a signal ended the run before every module was done
    // The modules the plan found current are read again as the act reaches them: a run that
    // writes modules may take minutes (the question, the writes before theirs) and another
    // client may write one meanwhile. A run that writes none acts as soon as its plan is
    // made, which read each of them whole: it reads none again.
    bool current_read_again = true;
    // Modules failed so far, shared by the crates' processes (--max-failures); set while
    // the run writes.
    std::atomic<int> *failures = nullptr;
};

// The file of the run for a module of ID `mid`, or -1 when none is of its kind.
int file_for_module(const FlashRun &run, uint16_t mid);

// The kind of a target's module as planned: its file's, else (no file) null.
const ModuleKind *target_kind(const FlashRun &run, const FlashTarget &target);

// The update of `target` with its file, as the plan and the act both start it: crate, slot,
// firmware and the plan's crate list (a target with a file only).
UpdateTarget update_target_of(const FlashRun &run, const FlashTarget &target);

// The program that the history names for the run's updates: "qbxmod flash" or "qbxmod
// rollback".
const char *run_program(const FlashRun &run);

// The kinds of the run's files as one word: "QBX71", "QBX71/QBX62".
std::string run_kinds(const FlashRun &run);

// Prints "qbxmod COMMAND: TEXT" on standard error and keeps TEXT as the run's error, for the
// JSON document of a run that ends before any module. Returns `status`.
int flash_failure(FlashRun *run, int status, const std::string &text);

// Walks the crates and plans every target (plan_module_update for each). Returns 0, or
// EXIT_FAILED when the crate server cannot be reached, or EXIT_REFUSED when no target was
// found or a --serial names no module or two (saying why on standard error).
int plan_flash(FlashRun *run);

// How many targets of the run are planned to be written.
int count_writes(const FlashRun &run);
