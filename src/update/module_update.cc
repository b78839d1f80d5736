#include "update/module_update.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/block_text.h"
#include "firmware/safe_text.h"
#include "platform/crate_system.h"
#include "platform/qbxapi.h"
#include "result_codes.h"
#include "update/crate_walk.h"
#include "update/history.h"
#include "update/image_build.h"
#include "update/image_record.h"
#include "update/journal_report.h"
#include "update/module_lock.h"
#include "update/module_steps.h"
#include "update/run_guard.h"

// Consults the journal after the module's block was read: with images in the rescue folder,
// reads the whole flash and decides whether the update resumes from an image of the module
// (its data then come from the image, or are already the module's) or must not erase
// (ERR_RESCUE). Then completes the read line as the module's data stand for the update.
static int consult_journal(AvrHandle *handle, const ModuleKind &kind, ModuleJournal *journal,
                           const Reporter &reporter, ModuleData *data, bool *resumed) {
    *resumed = false;
    // Images of other modules that their records name cannot concern this one: the whole
    // flash is read only when an image may.
    if (journal->images.empty() || !waiting_images_need_flash(journal, kind, data->block.data())) {
        narrate_module_block(kind, *data, reporter);
        return 0;
    }
    Bytes flash;
    const int rc = read_whole_flash(handle, kind, reporter, &flash);
    if (rc != 0) return rc;
    char why[1024] = "";
    // A kind without a preserved region takes none from an image: a byte of room suffices.
    unsigned char no_region[1];
    Bytes block = data->block;
    Bytes preserved = data->preserved;
    const JournalFit fit =
        fit_waiting_images(journal, kind, flash.data(), static_cast<uint32_t>(flash.size()),
                           block.data(), preserved.empty() ? no_region : preserved.data(), why,
                           sizeof why, nullptr, module_slot_reader());
    if (fit == JournalFit::resume_from_image) {
        data->block = std::move(block);
        data->preserved = std::move(preserved);
        data->check = check_module_block(data->block.data(), kind);
        data->source = DataSource::rescue_image;
    }
    narrate_module_block(kind, *data, reporter);
    if (fit == JournalFit::misfit) {
        report_misfit(*journal, why, reporter);
        return ERR_RESCUE;
    }
    bool any_belongs = false;
    for (const WaitingImage &image : journal->images) any_belongs = any_belongs || image.belongs;
    if (!any_belongs) return 0;
    report_resume(*journal, reporter);
    *resumed = true;
    return 0;
}

// The path and digest of the rescue image that `journal` resumes from; both "" when it cannot
// be read (then no plan can rest on it).
static void resumed_image_identity(const ModuleJournal &journal, std::string *path,
                                   std::string *sha256) {
    char image[PATH_MAX];
    waiting_image_path(journal, journal.resume_from, image, sizeof image);
    Firmware read;
    std::string reason;
    *path = image;
    *sha256 = read_firmware(image, RAW_IMAGES_ONLY, &read, &reason) ? read.sha256 : "";
}

// What an update takes from the module before anything is written, shared by the update
// and its plan: the module open, its journal consulted, its own block's serial and version,
// and the image built.
struct PreparedUpdate {
    AvrHandle handle;
    ModuleJournal journal;  // of the crate reached
    ModuleData data;        // what the image's carry-over follows
    bool resumed = false;
    std::string serial_before, version_before;  // of the module's own valid block
    std::string serial_untrusted;               // of the module's block whose CRC fails
    std::vector<std::string> warnings;          // said before the erase
    ModuleFacts own;  // the module's own facts, before a rescue image may stand in
    std::string resume_image, resume_sha256;  // the image whose data are taken, its digest
    std::string changed;                      // with ERR_CHANGED: what differs from the plan
    Bytes image;
};

// What the module's own data give the update, said before its erase: no valid block to carry
// over, or a preserved region that reads erased beside a valid block with no image for it.
static std::vector<std::string> update_warnings(const ModuleKind &kind,
                                                const PreparedUpdate &prepared) {
    std::vector<std::string> warnings;
    char text[512];
    const ModuleJournal &journal = prepared.journal;
    const bool valid = prepared.data.check.state == BlockState::valid;
    if (!valid && !prepared.resumed) {
        snprintf(text, sizeof text,
                 "Warning: crate %s, slot %d: no valid info block in the module; its serial and "
                 "keep region are not carried over",
                 safe_text(journal.crate).c_str(), journal.slot);
        warnings.push_back(text);
    }
    if (valid && !prepared.resumed && has_save_region(kind)) {
        const Bytes &save = prepared.data.preserved;
        const bool erased =
            std::all_of(save.begin(), save.end(), [](unsigned char b) { return b == 0xFF; });
        if (erased) {
            snprintf(text, sizeof text,
                     "Warning: crate %s, slot %d: the %s's preserved region reads all 0xFF "
                     "beside a valid info block, and no rescue image waits for it: the module "
                     "may have lost it in an update cut off elsewhere; it is carried over as it "
                     "is (restore a backup of the module to bring it back)",
                     safe_text(journal.crate).c_str(), journal.slot, kind.name);
            warnings.push_back(text);
        }
    }
    return warnings;
}

// Where the serial of the image an update writes comes from, for its rescue image's record.
static const char *serial_source(const PreparedUpdate &prepared) {
    const ModuleJournal &journal = prepared.journal;
    if (journal.resume_from >= 0)
        return journal.images[static_cast<size_t>(journal.resume_from)].serial_own
                   ? SERIAL_FROM_MODULE
                   : SERIAL_FROM_IMAGE;
    return prepared.data.check.state == BlockState::valid ? SERIAL_FROM_MODULE : SERIAL_FROM_FILE;
}

// Opens the module (returns its code with nothing to close when that fails, *opened false)
// and prepares the update, narrating the open and read lines. Returns 0 or the first
// failure; the caller closes the module either way. With target.planned, the module's facts
// must still be the plan's (ERR_CHANGED otherwise, before the journal or the file are
// consulted).
static int prepare_update(const char *action, const UpdateTarget &target, const Reporter &reporter,
                          PreparedUpdate *prepared, bool *opened) {
    const ModuleKind &kind = *target.firmware->kind;
    int rc = open_module(&prepared->handle, action, target.crate_serial, target.slot, reporter);
    *opened = rc == 0;
    if (rc != 0) return rc;
    rc = open_journal(prepared->handle.crate.crate_serial, target.slot, target.listed,
                      &prepared->journal, reporter);
    if (rc == 0) {
        narrate(reporter, "  Read module info...   ");
        rc = read_module_block(&prepared->handle, kind, reporter, &prepared->data);
    }
    const ModuleData &data = prepared->data;
    // The module's own data, before a rescue image may stand in for it.
    if (rc == 0 && data.check.state == BlockState::valid) {
        prepared->serial_before =
            field_text(data.block.data(), kind.serial_offset, kind.serial_size);
        prepared->version_before = version_text(data.block.data(), kind);
    }
    if (rc == 0 && data.check.state == BlockState::bad_crc)
        prepared->serial_untrusted =
            field_text(data.block.data(), kind.serial_offset, kind.serial_size);
    if (rc == 0) prepared->own = read_module_facts(0, data, kind);
    if (rc == 0 && target.planned != nullptr) {
        rc = read_slot_mid(target.crate_serial, target.slot, &prepared->own.mid);
        if (rc != 0) {
            narrate(reporter, "err\n");
            report(reporter, "Error %d: %s!\n", rc, QBX_GetErrorString(rc));
        } else {
            prepared->changed = facts_changes(target.planned->facts, prepared->own, kind);
            if (!prepared->changed.empty()) {
                narrate_module_block(kind, data, reporter);
                rc = ERR_CHANGED;
            }
        }
    }
    if (rc == 0)
        rc = consult_journal(&prepared->handle, kind, &prepared->journal, reporter, &prepared->data,
                             &prepared->resumed);
    if (rc == 0 && prepared->journal.resume_from >= 0)
        resumed_image_identity(prepared->journal, &prepared->resume_image,
                               &prepared->resume_sha256);
    // The data a plan takes from a rescue image come from that very image still.
    if (rc == 0 && target.planned != nullptr && !target.planned->resume_image.empty() &&
        (prepared->resume_image != target.planned->resume_image ||
         prepared->resume_sha256 != target.planned->resume_sha256)) {
        prepared->changed = "the rescue image " + target.planned->resume_image +
                            " that the plan resumes from is gone or changed";
        rc = ERR_CHANGED;
    }
    if (rc == 0) prepared->warnings = update_warnings(kind, *prepared);
    if (rc == 0)
        rc = build_module_image(*target.firmware, kind, prepared->data, reporter, &prepared->image);
    return rc;
}

int write_module_image(const ModuleWrite &write, int rc, const Reporter &reporter,
                       WriteResult *result) {
    ModuleJournal &journal = *write.journal;
    const ModuleKind &kind = *write.kind;
    result->erased = false;
    result->rescue_image[0] = '\0';
    result->history_written = false;
    // From here to the close no signal reaches the process: a module is never left half
    // written.
    enter_module_window();
    // No other run, of this user or another, writes the module until it is closed.
    int lock = -1;
    if (rc == 0) rc = lock_module(journal.crate, journal.slot, &lock, reporter);
    SavedCopy copy;
    if (rc == 0 && write.before_erase != nullptr)
        rc = write.before_erase->run(write, reporter, write.before_erase->context, &copy);
    // An interrupted write leaves its image in the journal, for the next run to resume from.
    if (rc == 0 && write.serial_from != nullptr)
        rc = save_rescue_image(&journal, kind, write.image->data(),
                               static_cast<uint32_t>(write.image->size()), write.serial_from,
                               reporter);
    if (rc == 0)
        for (const std::string &warning : write.warnings) report(reporter, "%s\n", warning.c_str());
    result->erased = rc == 0;
    if (rc == 0) rc = program_flash(write.handle, *write.image, reporter);
    // A test's stand-in for a process killed between its verify and its history line.
    if (rc == 0 && getenv("QBX_TEST_KILL_AFTER_VERIFY") != nullptr) raise(SIGKILL);
    if (rc == 0) close_journal(&journal, reporter);
    if (result->erased) {
        const HistoryRun nobody;
        HistoryEntry entry = update_entry(journal.crate, journal.slot, kind, write.version_before,
                                          write.image->data(), rc, write.firmware,
                                          write.run != nullptr ? *write.run : nobody);
        entry.backup = copy.path;
        entry.backup_sha256 = copy.sha256;
        result->history_written = append_history(entry, reporter);
    }
    // The image goes before the module is closed (its read-back went with the write): a run
    // that updates many modules holds no module's image past its close.
    Bytes().swap(*write.image);
    rc = close_module(write.handle, rc, reporter);
    report_rescue_image(journal, reporter);
    saved_image_path(journal, result->rescue_image, sizeof result->rescue_image);
    unlock_module(lock);
    leave_module_window();
    return rc;
}

int update_module(const UpdateTarget &target, const Reporter &reporter, UpdateOutcome *outcome) {
    UpdateOutcome own_outcome;
    if (outcome == nullptr) outcome = &own_outcome;
    outcome->erased = false;
    outcome->rescue_image[0] = '\0';
    outcome->history_written = false;
    PreparedUpdate update;
    bool opened = false;
    const int rc = prepare_update("write firmware", target, reporter, &update, &opened);
    outcome->resumed = update.resumed;
    outcome->opened = opened;
    outcome->changed = update.changed;
    if (!opened) return rc;
    ModuleWrite write;
    write.handle = &update.handle;
    write.journal = &update.journal;
    write.kind = target.firmware->kind;
    write.image = &update.image;
    write.serial_from = serial_source(update);
    write.version_before = update.version_before;
    write.warnings = update.warnings;
    write.before_erase = target.before_erase;
    write.firmware = target.firmware;
    write.run = target.run;
    WriteResult result;
    const int written = write_module_image(write, rc, reporter, &result);
    outcome->erased = result.erased;
    outcome->history_written = result.history_written;
    memcpy(outcome->rescue_image, result.rescue_image, sizeof outcome->rescue_image);
    return written;
}

int plan_module_update(const UpdateTarget &target, const Reporter &reporter, ModulePlan *plan,
                       std::string *changed) {
    *plan = ModulePlan{};
    const ModuleKind &kind = *target.firmware->kind;
    // A plan reads without narrating, whatever the run's narration.
    const Reporter quiet = without_narration(reporter);
    PreparedUpdate update;
    bool opened = false;
    int rc = prepare_update("", target, quiet, &update, &opened);
    if (changed != nullptr) *changed = update.changed;
    plan->facts = update.own;
    plan->opened = opened;
    if (!opened) return rc;
    plan->serial_before = update.serial_before;
    plan->version_before = update.version_before;
    plan->resumes = update.resumed;
    plan->carried = update.data.check.state == BlockState::valid;
    plan->serial_untrusted = update.serial_untrusted;
    plan->warnings = update.warnings;
    plan->resume_image = update.resume_image;
    plan->resume_sha256 = update.resume_sha256;
    // The module's own data, as far as they go over: from its valid block, from the image
    // it resumes from, or not at all.
    const bool from_image = update.journal.resume_from >= 0;
    plan->carried_from = from_image      ? DataSource::rescue_image
                         : plan->carried ? DataSource::module
                                         : DataSource::none;
    const char *source = data_source_name(plan->carried_from);
    const unsigned char *data_block = update.data.block.data();
    if (rc == 0 && update.resumed)
        plan->serial_resumed = field_text(data_block, kind.serial_offset, kind.serial_size);
    if (kind.serial_size != 0) plan->carried_serial = source;
    if (kind.keep_size != 0) plan->carried_keep = source;
    if (has_save_region(kind))
        plan->carried_preserved =
            data_source_name(from_image ? DataSource::rescue_image : DataSource::module);
    if (rc == 0) {
        const unsigned char *block = update.image.data() + kind.info_addr;
        plan->serial_after = field_text(block, kind.serial_offset, kind.serial_size);
        plan->version_after = version_text(block, kind);
        plan->image_length = static_cast<uint32_t>(update.image.size());
        // Only a module whose block is already the new one can hold the whole image: then the
        // whole flash is read and compared, the image's bytes and erased flash after them.
        if (!plan->resumes && memcmp(block, data_block, kind.info_size) == 0) {
            Bytes flash;
            rc = read_whole_flash(&update.handle, kind, quiet, &flash);
            plan->current = rc == 0 &&
                            std::equal(update.image.begin(), update.image.end(), flash.begin()) &&
                            std::all_of(flash.begin() + static_cast<long>(update.image.size()),
                                        flash.end(), [](unsigned char b) { return b == 0xFF; });
        }
    }
    // As in an update, no image outlives its module's close.
    Bytes().swap(update.image);
    return close_module(&update.handle, rc, quiet);
}
