// qbxmod flash's plan and run: one plain record that the plan fills (what each target will
// get), the update fills (what it got), and the text report, the JSON report and the
// history are all printed from.
#pragma once

#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

#include "mod/commands.h"
#include "update/module_update.h"

// One module to update, and what became of it.
struct FlashTarget {
    std::string crate;         // the crate's serial, printable
    std::string crate_serial;  // the crate's serial as listed, for opening the module
    int slot = 0;
    ModulePlan plan;
    std::string action;        // planned, current, refused, failed; after the run also flashed,
                               // changed (not the module planned: nothing erased) and not
                               // started (a signal ended the run first)
    std::string error;         // why it was refused or failed
    std::string rescue_image;  // the image left waiting after a failure
    std::string backup;        // the module's backup saved before its erase (--backup-dir)
    bool open_failed = false;  // failed at its open, before anything of it was read
    std::vector<std::string> warnings;  // every warning the module's steps gave
    double seconds = 0;
};

// The serial a module is known by: its valid block's, else that of the rescue image it
// resumes from (the module's own); "" when neither tells it.
std::string module_serial(const ModulePlan &plan);

struct FlashCrate {
    std::string crate;  // printable
    std::string error;  // the crate could not be read
    std::vector<FlashTarget> targets;
};

struct FlashRun {
    const CommandOptions *options = nullptr;
    const char *path = nullptr;
    const Firmware *firmware = nullptr;  // the file as read once; every step writes its bytes
    FILE *file = nullptr;                // a stream over firmware's bytes, never the path
    const ModuleKind *kind = nullptr;
    std::string version;
    long size = 0;
    char sha256[65] = "";
    std::vector<FlashCrate> crates;  // in crate list order, targets by slot
    int result_fd = -1;              // a crate's process: where each target's result goes
    int backup_dir = -1;             // --backup-dir, open
    std::string error;               // why the run ended before any module (for --json)
    // Modules failed so far, shared by the crates' processes (--max-failures).
    std::atomic<int> *failures = nullptr;
};

// Prints "qbxmod flash: TEXT" on standard error and keeps TEXT as the run's error, for the
// JSON document of a run that ends before any module. Returns `status`.
int flash_failure(FlashRun *run, int status, const std::string &text);

// The JSON document of a run that ended before any module: {"error": ..., "status": ...}.
void print_error_json(const FlashRun &run, int status);

// True when --max-failures modules have failed: no further module is started.
bool failure_limit_reached(const FlashRun &run);

// Why a module was not started once the limit was reached.
std::string failure_limit_text(const FlashRun &run);

// A target's result as one JSON line ("slot", "action", "error", "rescue_image",
// "seconds", "backup", "open_failed"), and back: what a crate's process tells its parent.
// read_target_result returns the index of the target it filled, or -1 for a line that
// names none.
std::string target_result_line(const FlashTarget &target);
int read_target_result(const std::string &line, FlashCrate *crate);

// The progress of the run on the status line: a module ended (its bytes count when it was
// flashed); a redraw with `busy` crates at work.
void count_module_done(const FlashTarget &target, int busy);
void redraw_status(int busy);

// Walks the crates and plans every target (plan_module_update for each). Returns 0, or
// EXIT_FAILED when the crate server cannot be reached, or EXIT_REFUSED when no target was
// found or a --serial names no module or two (saying why on standard error).
int plan_flash(FlashRun *run);

// How many targets the run will write.
int count_writes(const FlashRun &run);

// Updates each planned target of `crate`, printing its report line as it ends (unless
// --json); a signal lets the module in hand finish and starts no other. Each module is
// read again right before its erase and left alone as "changed" when it is no longer the
// one planned; a module planned as current is read again too, and one that no longer holds
// the image is reported as changed, not written: the run writes no module that its plan
// did not show as one to flash.
void flash_crate(const FlashRun &run, FlashCrate *crate);

// Updates every planned target, crate after crate (or --jobs crates at once).
void execute_flash(FlashRun *run);

// The report: the plan as a table, one target's line, the summary with the failed modules
// again, and the JSON document.
void print_plan(const FlashRun &run, FILE *to = stdout);
void print_target_line(const FlashRun &run, const FlashTarget &target);
std::string target_line_text(const FlashRun &run, const FlashTarget &target);
void print_summary(const FlashRun &run);
void print_flash_json(const FlashRun &run);

// The exit status of a run: 0 every target flashed (or, with --dry-run, planned) or current;
// 1 a module or crate failed, or was refused beside others written; 3 nothing but refusals.
int flash_status(const FlashRun &run);
