// qbxmod flash --backup-dir: the module in hand saved whole right before its erase.
#include <errno.h>
#include <string.h>

#include "mod/module_backup.h"
#include "result_codes.h"
#include "update/durable_file.h"
#include "update/journal.h"
#include "update/module_steps.h"
#include "update/module_update.h"

// Runs through BeforeErase with context pointing at a FlashBackup. It reads the whole flash and
// saves it in backup->dir, returning 0 only once the copy is saved; a nonzero return is reported
// as nothing erased.
int save_module_before_erase(const ModuleWrite &write, const Reporter &reporter, void *context,
                             SavedCopy *saved) {
    FlashBackup *backup = static_cast<FlashBackup *>(context);
    const char *crate = write.journal->crate;
    const int slot = write.journal->slot;
    const ModuleKind &kind = *write.kind;
    // Cleared first, so saved names a file only after this save succeeds.
    backup->saved.clear();
    // The read's failure is said below, in the words of the backup.
    Reporter silent = reporter;
    silent.mode = Narration::silent;
    Bytes flash;
    int rc = read_whole_flash(write.handle, kind, silent, &flash);
    if (rc != 0) {
        report(reporter,
               "cannot read the module for its backup. Error %d: %s! Nothing was erased\n", rc,
               QBXAVR_GetErrorString(rc));
        return rc;
    }
    char name[FILE_NAME_SIZE] = "";
    const ModuleCopy copy = {crate, slot, &kind, &flash, backup->listed};
    ImageRecord record = backup_record(copy, reporter);
    record.run = backup->run_id;
    // errno is read right after the failing save, for its text.
    if (save_backup_image(backup->dir, copy, record, name, sizeof name) != 0) {
        report(reporter, "cannot save the module's backup in %s: %s; nothing was erased\n",
               backup->dir_path.c_str(), failure_text(errno));
        return ERR_RESCUE;
    }
    // The report names the folder as given on the command line; the caller's SavedCopy gets the
    // folder as recorded in the run's history.
    backup->saved = backup->dir_path + "/" + name;
    saved->path = backup->recorded_dir + "/" + name;
    saved->sha256 = record.sha256;
    return 0;
}
