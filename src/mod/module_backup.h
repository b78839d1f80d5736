// The file of a module's backup, as qbxmod backup names and writes it; shared with
// qbxmod flash --backup-dir, which saves each module the same way right before its erase.
#pragma once

#include <stdint.h>

#include <string>

#include "firmware/module_kinds.h"
#include "platform/qbxavrapi.h"
#include "update/image_record.h"

// The identity record of a backup of the module in `slot` of `crate_serial` whose whole
// flash is `flash`: whose module it is, and whether an update of it had not finished (a
// rescue image waiting), so that the file is marked as holding a half-written state.
ImageRecord backup_record(const char *crate_serial, int slot, const ModuleKind &kind,
                          const unsigned char *flash);

// Saves `length` bytes of a module's whole flash with its `record` durably in the open folder
// `dir` as CRATE_slotN_KIND_YYYYMMDDTHHMMSSZ.bin (a taken name draws the next free one, so
// no earlier backup is replaced). `name` (`size` bytes) gets the name written. Returns 0, or
// -1 with errno set.
int save_backup_image(int dir, const char *crate_serial, int slot, const ModuleKind &kind,
                      const unsigned char *flash, uint32_t length, const ImageRecord &record,
                      char *name, uint32_t size);

// Where qbxmod flash --backup-dir saves modules, and the file of the module in hand.
struct FlashBackup {
    int dir = -1;          // the open folder
    std::string dir_path;  // as given
    std::string saved;     // the module's file after a save, else empty
};

// A BeforeErase step for update_module_with_outcome: reads the whole flash of the open
// module and saves it with save_backup_image into the FlashBackup `context`. Returns 0 with
// its `saved` set, or (nothing to be erased then) the library's code of the read or
// ERR_RESCUE after a module_message that says why.
int save_module_before_erase(AvrHandle *handle, const char *crate, int slot, const ModuleKind &kind,
                             void *context);
