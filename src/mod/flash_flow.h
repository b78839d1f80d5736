// What qbxmod flash and qbxmod rollback do with a run once its files are read: the plan, the
// backup folder, the plan shown and the question, the run's id, the run, and the report with
// its exit status. Both commands go through this one path, so that a rollback is planned,
// confirmed, run, reported and recorded exactly as a rollout.
#pragma once

#include "mod/flash_plan.h"

// Plans `run` (its options, files and slot files set) unless `status` is already a
// failure (said on standard error through flash_failure), then: with --backup-dir and something to
// write, makes and opens the folder; prints the plan (--dry-run, or before the question on a
// terminal); asks, or needs --yes; gives the run its id, printed as it starts ("Run ID\n", or in
// the JSON) and recorded with every history line; runs it; prints the report or the JSON document
// (an error document for a run that ended before its modules). Closes what it opened. Returns the
// exit status.
int finish_flash_run(FlashRun *run, int status);
