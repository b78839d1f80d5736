// The status line of qbxmod flash on a terminal: one line below the module lines, redrawn
// in place, with the modules done, the share of the bytes written and verified (the modules
// in hand counted as their writes go on), the crates busy, the time so far and an estimate
// of the time left. Written to standard error when that is a
// terminal, so that the report on standard output (text or JSON) never holds it. The line
// is the process's own (one terminal): status_begin starts it afresh.
#pragma once

#include <stdint.h>

#include <string>

// Starts the line for `modules` modules of `bytes` bytes in all, none done yet, when
// `wanted` and standard error is a terminal (otherwise every call here but the counting
// and status_say does nothing).
void status_begin(int modules, uint64_t bytes, bool wanted);

// A module ended, `bytes` of it written and verified (0 when it was not written): counts it,
// takes it out of the bytes in hand, and redraws the line with `busy` crates at work.
void status_count_module(uint64_t bytes, int busy);

// The bytes written so far of the modules in hand (all crates): redraws the line when the
// last drawing is a fifth of a second old or more, so that it moves within a module.
void status_in_hand(uint64_t bytes, int busy);

// Prints `line` on standard error at once, above the status line, whether or not that is
// shown.
void status_say(const std::string &line);

// What the run answers a signal (Ctrl-C), once per run: "stopping after WHAT" (the modules in
// hand, which are finished first), or with `what` empty "stopping: no further module is
// started".
void status_stopping(const std::string &what);

// Redraws the line with `busy` crates at work.
void status_show(int busy);

// Removes the line, so that module lines print where it stood; status_show draws it again.
void status_clear();

// Seconds on the monotonic clock, for the durations of the line and of the modules.
double monotonic_seconds();
