// qbxmod flash's report, all from one FlashRun: the plan as a table, one line per module as
// it ends, the summary with the failed modules again, the JSON document, and the run's exit
// status.
#pragma once

#include <stdio.h>

#include <string>

#include "mod/flash_plan.h"

// The plan as a table, with the firmware above it and the counts below, on `to`.
void print_plan(const FlashRun &run, FILE *to = stdout);

// One module's line as it ended ("CRATE slot N KIND SERIAL A -> B: OUTCOME...\n"), and the
// same printed on standard output with the status line cleared first.
std::string target_line_text(const FlashTarget &target);
void print_target_line(const FlashTarget &target);

// The counts of every outcome, then the failed and changed modules again with the command
// that restores, resumes or plans each; last, when modules were written without their
// history line, one line that says so and what to do.
void print_summary(const FlashRun &run);

// The JSON document of a run that planned (and wrote): its id, exit status and whether a
// signal interrupted it, firmware, modules, failed crates, counts.
void print_flash_json(const FlashRun &run);

// Why a module was not started when a signal ended the run.
constexpr char INTERRUPTED_TEXT[] = "the run was interrupted";

// The JSON document of a run that ended before any module: {"error": ..., "status": ...}.
void print_error_json(const FlashRun &run, int status);

// The exit status of a run: 0 every target flashed (or, with --dry-run, planned) or current;
// 1 a module or crate failed, was refused beside others written, or was written without its
// history line; 3 nothing but refusals.
int flash_status(const FlashRun &run);
