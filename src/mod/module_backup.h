// The file of a module's backup, as qbxmod backup names and writes it; shared with
// qbxmod flash --backup-dir, which saves each module the same way right before its erase.
#pragma once

#include <stdint.h>

#include <string>

#include "firmware/bytes.h"
#include "firmware/module_kinds.h"
#include "platform/qbxavrapi.h"
#include "update/image_record.h"
#include "update/messages.h"
#include "update/module_file_names.h"
#include "update/module_update.h"

// A module's whole flash as read from the module in `slot` of crate `crate_serial`.
struct ModuleCopy {
    const char *crate_serial = "";
    int slot = 0;
    const ModuleKind *kind = nullptr;
    const Bytes *flash = nullptr;  // 2 * flash_words bytes
    // The crate list of the walk that reached the module, for the rescue folder's names.
    ListedCrates listed = {};
};

// The identity record of a backup of `copy`: whose module it is, the digest and size of its
// bytes, and whether an update of it had not finished (a rescue image waiting), so that the
// file is marked as holding a half-written state. A rescue folder that cannot be read is said
// through `reporter`.
ImageRecord backup_record(const ModuleCopy &copy, const Reporter &reporter);

// Saves `copy` with its `record` durably in the open folder `dir` as
// CRATE_slotN_KIND_RUN.bin for a record of a run (its id), else as
// CRATE_slotN_KIND_YYYYMMDDTHHMMSSZ.bin (a taken name draws the next free one, so no
// earlier backup is replaced). `name` (`size` bytes) gets the name written. Returns 0, or
// -1 with errno set. `sync_folder` as for save_module_image.
int save_backup_image(int dir, const ModuleCopy &copy, const ImageRecord &record, char *name,
                      uint32_t size, bool sync_folder = true);

// Where qbxmod flash --backup-dir saves modules, and the file of the module in hand.
struct FlashBackup {
    int dir = -1;              // the open folder
    std::string dir_path;      // as given, for the report
    std::string recorded_dir;  // absolute, as the history names it
    std::string run_id;        // the run that saves, in each file's name and record
    std::string saved;         // the module's file after a save, else empty
    ListedCrates listed = {};  // the crate list of the run's plan (ModuleCopy::listed)
};

// A BeforeErase step of update_module: reads the whole flash of the open module and saves
// it with save_backup_image into the FlashBackup `context`, named by its run. Returns 0 with
// its `saved` and *copy set (the file and its digest), or (nothing to be erased then) the
// library's code of the read or ERR_RESCUE after saying why through `reporter`.
int save_module_before_erase(const ModuleWrite &write, const Reporter &reporter, void *context,
                             SavedCopy *copy);
