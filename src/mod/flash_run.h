// qbxmod flash's run: every planned target updated, crate after crate in this process, or
// --jobs crates at once in processes of their own, each over the same per-crate step.
#pragma once

#include "mod/flash_plan.h"

// Updates every planned target and fills each target's outcome, with the status line on a
// terminal. Ending signals stay deferred afterwards: a signal lets the module in hand
// finish, starts no other, and the summary still lists every module.
void execute_flash(FlashRun *run);
