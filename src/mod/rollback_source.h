// What qbxmod rollback puts back: the modules that one run wrote, as the update history
// tells, each with the backup that the run saved of it right before its erase (in the
// run's --backup-dir, found by the identity record beside every backup).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/image_record.h"

// A backup file and its identity record.
struct BackupFile {
    std::string path;
    ImageRecord record;
};

// One module that the run wrote, and what it held before.
struct RolledModule {
    std::string crate;  // printable, as the history and the backup records name it
    int slot = 0;
    std::string kind;
    std::string serial;          // the module's serial after the run
    std::string version_before;  // the version the run found
    std::string version_after;   // the version the run wrote
    std::string backup;          // the module's backup from right before its erase ("" none)
    std::string problem;         // why it cannot be rolled back ("" it can)
};

// The modules of a run from its history lines (`entries`, in file order, all of one run
// `run_id`) and the backups of its folder: per crate and slot its last line. A module whose
// last update did not verify, that has no backup taken between the run's start and its
// line, or whose backup holds a half-written state, carries its `problem`.
std::vector<RolledModule> rolled_modules(const std::string &run_id,
                                         const std::vector<nlohmann::ordered_json> &entries,
                                         const std::vector<BackupFile> &backups);

// The backups in folder `path`: every NAME.bin with its record NAME.bin.json. Returns false
// with *reason set when the folder cannot be read.
bool list_backups(const std::string &path, std::vector<BackupFile> *backups, std::string *reason);

// The UTC time of a history line's "time" ("2026-12-13T01:37:04Z") as backups are stamped
// ("20261213T013704Z").
std::string stamp_of_history_time(const std::string &time);
