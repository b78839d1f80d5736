// What a crate's process tells its parent about each module it ended: one JSON line per
// module on the crate's result pipe ("slot", "action" as JSON spells it, "error",
// "rescue_image", "backup", "open_failed", "warnings", "seconds", "history_missing"),
// readable as it stands;
// and, while a module is written, lines of its progress ("slot", "written": bytes so far).
#pragma once

#include <stdint.h>

#include <string>

#include "mod/flash_plan.h"

// The line of `target`'s outcome, "\n" ended.
std::string target_result_line(const FlashTarget &target);

// The line of a module's progress: `written` bytes of its image written so far, "\n" ended.
std::string progress_line(int slot, uint64_t written);

// The slot and bytes of a progress line. Returns false for a line that is no progress line
// (an outcome's, or none at all).
bool read_progress_line(const std::string &line, int *slot, uint64_t *written);

// Fills the target of `crate` that the line names with the outcome it tells. Returns that
// target's index, or -1 for a line that is no such result (not JSON, no slot of the crate,
// an action of no known spelling): then nothing is changed.
int read_target_result(const std::string &line, FlashCrate *crate);
