// What qbxmod rollback puts back: the modules that one run wrote, as the update history
// tells, each with the backup that its history line names (the copy of the module saved right
// before its first erase in the run), and what the module must hold now for the rollback to
// write it.
#pragma once

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "update/history.h"
#include "update/image_record.h"

// One module that the run wrote, and what it held before.
struct RolledModule {
    std::string crate;  // printable, as the history names it
    int slot = 0;
    std::string kind;
    std::string serial;          // the serial the module must hold now
    std::string version_before;  // the version the run found
    std::string version_after;   // the version the module must hold now
    std::string backup;          // the backup the history line names ("" none)
    std::string backup_sha256;   // its digest when it was taken
    std::string backup_run;      // the run that took it
    std::string problem;         // why it cannot be rolled back ("" it can)
};

// The modules of run `run_id` from the whole history (`history`, oldest first), per crate and
// slot in the order of their first line in the run. A module whose update in the run
// verified must still hold what the run wrote; one whose update failed, and that a later
// line verified, must hold what that line wrote; both are put back from the backup named by
// the module's first line in the run that names one. Where that backup holds a half-written
// state (an earlier run's update of the module had failed), the backup of that earlier
// update is taken instead, so that rollbacks of the two runs, in either order, end with
// the firmware the module held before both. `read_record` reads a backup's identity record
// (read_image_record). A module that cannot be rolled back carries its `problem`.
std::vector<RolledModule> rolled_modules(const std::string &run_id,
                                         const std::vector<HistoryEntry> &history,
                                         bool (*read_record)(const char *path,
                                                             ImageRecord *record));

// Why `backup` (the file read whole) is not the backup `module` names: "" when it is, else
// the refusal (another size than the whole flash of its kind, another digest, another kind).
std::string backup_refusal(const RolledModule &module, const Firmware &backup);
