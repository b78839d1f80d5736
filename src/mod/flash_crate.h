// One crate's modules updated in turn: the step that a sequential run takes for each crate
// and that each crate's process takes for its own (--jobs).
#pragma once

#include <string>

#include "mod/flash_plan.h"

// True when --max-failures modules have failed: no further module is started.
bool failure_limit_reached(const FlashRun &run);

// Why a module was not started once the limit was reached.
std::string failure_limit_text(const FlashRun &run);

// Updates each planned target of `crate`, printing its report line as it ends (unless
// --json) and, when `result_fd` is not -1, writing its result line there (a crate's
// process to its parent). A signal lets the module in hand finish and starts no other.
// Each module is read again right before its erase and left alone as changed when it is
// no longer the one planned; a module planned as current is read again too, and one that
// no longer holds the image is reported as changed, not written: the run writes no module
// that its plan did not show as one to flash.
void flash_crate(const FlashRun &run, FlashCrate *crate, int result_fd);

// Counts a module that ended on the status line (its bytes when it was flashed), with
// `busy` crates at work.
void count_module_done(const FlashTarget &target, int busy);
