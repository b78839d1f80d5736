// The status line of qbxmod flash on a terminal: one line below the module lines, redrawn
// in place, with the modules done, the share of bytes written, the crates busy, the time
// so far and an estimate of the time left. Written to standard error when that is a
// terminal, so that the report on standard output (text or JSON) never holds it.
#pragma once

#include <stdint.h>

// Starts the line for `modules` modules of `bytes` bytes in all, when `wanted` and standard
// error is a terminal (otherwise every call here does nothing).
void status_begin(int modules, uint64_t bytes, bool wanted);

// Redraws the line: `done` modules ended, `bytes_done` of their bytes written, `busy` crates
// at work.
void status_show(int done, uint64_t bytes_done, int busy);

// Removes the line, so that module lines print where it stood; status_show draws it again.
void status_clear();
