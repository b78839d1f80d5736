// qbxmod flash --backup-dir: the module in hand saved whole right before its erase.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "mod/module_backup.h"
#include "result_codes.h"
#include "update/journal.h"
#include "update/messages.h"
#include "update/module_update.h"

int save_module_before_erase(AvrHandle *handle, const char *crate, int slot, const ModuleKind &kind,
                             void *context) {
    FlashBackup *backup = static_cast<FlashBackup *>(context);
    backup->saved.clear();
    const uint32_t length = 2 * kind.flash_words;
    unsigned char *flash = static_cast<unsigned char *>(malloc(length));
    if (flash == nullptr) {
        module_message("Memory allocation error! No backup was saved; nothing was erased\n");
        return ERR_RESCUE;
    }
    int rc = read_flash(handle, flash, kind.flash_words, 0, REPORT_NONE);
    if (rc != 0) {
        module_message("cannot read the module for its backup. Error %d: %s! Nothing was erased\n",
                       rc, QBXAVR_GetErrorString(rc));
    } else {
        char name[FILE_NAME_SIZE] = "";
        const ImageRecord record = backup_record(crate, slot, kind, flash);
        if (save_backup_image(backup->dir, crate, slot, kind, flash, length, record, name,
                              sizeof name) == 0) {
            backup->saved = backup->dir_path + "/" + name;
        } else {
            module_message("cannot save the module's backup in %s: %s; nothing was erased\n",
                           backup->dir_path.c_str(), strerror(errno));
            rc = ERR_RESCUE;
        }
    }
    free(flash);
    return rc;
}
