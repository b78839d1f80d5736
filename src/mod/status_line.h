// The status line of qbxmod flash on a terminal: one line below the module lines, redrawn
// in place, with the modules done, the share of bytes written, the crates busy, the time
// so far and an estimate of the time left. Written to standard error when that is a
// terminal, so that the report on standard output (text or JSON) never holds it. The line
// is the process's own (one terminal): status_begin starts it afresh.
#pragma once

#include <stdint.h>

// Starts the line for `modules` modules of `bytes` bytes in all, none done yet, when
// `wanted` and standard error is a terminal (otherwise every call here but the counting
// does nothing).
void status_begin(int modules, uint64_t bytes, bool wanted);

// A module ended, `bytes` of it written (0 when it was not written): counts it and redraws
// the line with `busy` crates at work.
void status_count_module(uint64_t bytes, int busy);

// Redraws the line with `busy` crates at work.
void status_show(int busy);

// Removes the line, so that module lines print where it stood; status_show draws it again.
void status_clear();

// Seconds on the monotonic clock, for the durations of the line and of the modules.
double monotonic_seconds();
