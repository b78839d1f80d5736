// qbxmod flash --jobs: the crates of a run updated in processes of their own, up to N at
// once, so that the module steps keep their single thread, static buffers and signal
// window. Each process reports its modules' lines and results to the parent over pipes;
// the parent prints each crate's lines only after those of the crates before it in the
// crate list (as an output sync does), so the output is the same for any N.
#pragma once

#include "mod/flash_plan.h"

// Updates the planned targets of every crate of `run`, up to `jobs` crates at once, and
// fills each target's outcome. Call with ending signals deferred (defer_ending_signals): a
// signal noted (and forwarded to the crates' processes), or the failure limit reached,
// lets each module in hand finish and starts nothing more; targets not reached are "not
// started".
void flash_crates_in_parallel(FlashRun *run, int jobs);
