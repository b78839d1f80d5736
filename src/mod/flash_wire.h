// What a crate's process tells its parent about each module it ended: one JSON line per
// module on the crate's result pipe ("slot", "action" as JSON spells it, "error",
// "rescue_image", "backup", "open_failed", "warnings", "seconds"), readable as it stands.
#pragma once

#include <string>

#include "mod/flash_plan.h"

// The line of `target`'s outcome, "\n" ended.
std::string target_result_line(const FlashTarget &target);

// Fills the target of `crate` that the line names with the outcome it tells. Returns that
// target's index, or -1 for a line that is no such result (not JSON, no slot of the crate,
// an action of no known spelling): then nothing is changed.
int read_target_result(const std::string &line, FlashCrate *crate);
