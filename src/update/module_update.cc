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
#include "update/image_record.h"
#include "update/journal_report.h"
#include "update/module_lock.h"
#include "update/run_guard.h"

static void report_library_error(const Reporter &reporter, int code) {
    if (reporter.mode == Narration::silent) return;
    narrate(reporter, "err\n");
    report(reporter, "Error %d: %s!\n", code, QBXAVR_GetErrorString(code));
}

static bool has_save_region(const ModuleKind &kind) {
    return kind.save_size > 0 && kind.save_size <= SAVE_BUFFER_SIZE;
}

// Called by the AVR library once per written block: prints "." and flushes standard
// output. Returns 0 even when standard output is gone, so that no library stops a write
// because nobody watches the dots.
static int progress_dot(intptr_t, intptr_t, intptr_t, intptr_t) {
    printf(".");
    fflush(stdout);
    return 0;
}

// The callback of a write whose reporter shows no dots.
static int no_progress(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }

// The callback of a write whose reporter takes the progress: words become bytes.
static int reporter_progress(intptr_t words_done, intptr_t words, intptr_t reporter, intptr_t) {
    // The library hands its argument back as an integer.
    const Reporter &told =
        *reinterpret_cast<const Reporter *>(reporter);  // NOLINT(performance-no-int-to-ptr)
    told.progress(2 * static_cast<uint64_t>(words_done), 2 * static_cast<uint64_t>(words),
                  told.progress_context);
    return 0;
}

int open_module(AvrHandle *handle, const char *action, const char *crate_serial, int slot,
                const Reporter &reporter) {
    QBXAVR_Init(handle);
    narrate_held(reporter, "\nStart %s for module: crate = %s, slot = %d\n", action,
                 safe_text(crate_serial).c_str(), slot);
    narrate(reporter, "  Open module...        ");
    const int rc = QBXAVR_Open(handle, SERVER_ADDR, SERVER_PORT, crate_serial, slot);
    if (rc != 0) {
        report_library_error(reporter, rc);
        return rc;
    }
    narrate_held(reporter, "ok: crate = %s, slot = %d\n",
                 safe_text(handle->crate.crate_serial, SERIAL_SIZE).c_str(), handle->crate.channel);
    return 0;
}

int read_flash(AvrHandle *handle, void *buffer, uint32_t words, uint32_t start_word,
               const Reporter &reporter) {
    const int rc = QBXAVR_ReadProgrammMemory(handle, buffer, words, start_word);
    if (rc != 0) report_library_error(reporter, rc);
    return rc;
}

int read_whole_flash(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                     Bytes *flash) {
    flash->assign(2 * kind.flash_words, 0);
    return read_flash(handle, flash->data(), kind.flash_words, 0, reporter);
}

int read_module_block(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                      ModuleData *data) {
    data->block.assign((kind.info_size + 1) & ~1u, 0);
    data->preserved.assign(has_save_region(kind) ? kind.save_size : 0, 0);
    data->check = BlockCheck{};
    data->source = DataSource::none;
    int rc = read_flash(handle, data->block.data(), (kind.info_size + 1) / 2, kind.info_addr / 2,
                        reporter);
    // An odd region is read whole words: the word's last byte lands past the region.
    Bytes save((data->preserved.size() + 1) & ~static_cast<size_t>(1));
    if (rc == 0 && !save.empty())
        rc =
            read_flash(handle, save.data(), (kind.save_size + 1) / 2, kind.save_addr / 2, reporter);
    if (rc != 0) return rc;
    std::copy(save.begin(), save.begin() + static_cast<long>(data->preserved.size()),
              data->preserved.begin());
    data->check = check_module_block(data->block.data(), kind);
    if (data->check.state == BlockState::valid) data->source = DataSource::module;
    return 0;
}

void narrate_module_block(const ModuleKind &kind, const ModuleData &data,
                          const Reporter &reporter) {
    const BlockCheck &check = data.check;
    const unsigned char *block = data.block.data();
    narrate_held(reporter, "%s: ", check.state == BlockState::valid ? "ok" : "err");
    if (check.state == BlockState::valid) {
        narrate_held(
            reporter, "serial = %s, %s",
            safe_text(reinterpret_cast<const char *>(block + kind.serial_offset),
                      static_cast<size_t>(block_text_length(block, kind, kind.serial_offset)))
                .c_str(),
            version_line(block, kind).c_str());
    } else if (check.state == BlockState::not_of_kind) {
        narrate_held(reporter, "no %s info block in the module\n", kind.name);
    } else {
        narrate_held(reporter, "invalid flash info crc (0x%x), calculated crc = 0x%x\n",
                     check.stored, check.expected);
    }
    narrate(reporter, "\n");
}

int read_module_data(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                     ModuleData *data) {
    narrate(reporter, "  Read module info...   ");
    const int rc = read_module_block(handle, kind, reporter, data);
    if (rc == 0) narrate_module_block(kind, *data, reporter);
    return rc;
}

// Whether the image and its read-back (`length` bytes each) can be had. A vector cannot tell
// its caller that memory was refused in a build without exceptions: the process would end,
// and with it the modules still to come. So malloc is asked first, in this single-threaded
// step, and a module whose buffers cannot be had is reported and passed over.
static bool image_buffers_available(size_t length) {
    void *image = malloc(length);
    void *readback = malloc(length);
    const bool available = image != nullptr && readback != nullptr;
    free(image);
    free(readback);
    return available;
}

int firmware_image(const Firmware &firmware, const ModuleKind &kind, const Reporter &reporter,
                   Bytes *image) {
    image->clear();
    // A raw file is its image, and its own size is the one refused: a file too large to read
    // whole is still refused by the size it has.
    const uint64_t size =
        firmware.format == FirmwareFormat::raw ? firmware.file_size : firmware.bytes.size();
    if (size < static_cast<uint64_t>(kind.info_addr) + kind.info_size ||
        size > 2ull * kind.flash_words) {
        report(reporter, "Invalid firmware flash filesize: %ld\n", static_cast<long>(size));
        return ERR_FILE_SIZE;
    }
    const uint32_t bytes = static_cast<uint32_t>(size);
    const uint32_t save_end = has_save_region(kind) ? kind.save_addr + kind.save_size : 0;
    if (!image_buffers_available(std::max(bytes, save_end) + 1)) {
        report(reporter, "Memory allocation error!\n");
        return ERR_LOAD_IMAGE;
    }
    // Every byte past the firmware's is erased flash.
    image->assign(bytes + bytes % 2, 0xFF);
    std::copy_n(firmware.bytes.begin(), std::min<size_t>(bytes, firmware.bytes.size()),
                image->begin());
    return 0;
}

// Builds the image to write: the firmware's bytes, the module's serial and keep region when
// its data come from a valid block, the sealed CRC, then the preserved region.
static int load_image(const Firmware &firmware, const ModuleKind &kind, const ModuleData &data,
                      const Reporter &reporter, Bytes *image) {
    const int rc = firmware_image(firmware, kind, reporter, image);
    if (rc != 0) return rc;
    // An image that stops short of the preserved region reaches it with erased flash.
    const uint32_t save_end = has_save_region(kind) ? kind.save_addr + kind.save_size : 0;
    if (image->size() < save_end) image->resize(save_end + save_end % 2, 0xFF);
    unsigned char *block = image->data() + kind.info_addr;
    if (data.check.state == BlockState::valid) {
        const unsigned char *own = data.block.data();
        if (kind.serial_size != 0)
            memcpy(block + kind.serial_offset, own + kind.serial_offset, kind.serial_size);
        if (kind.keep_size != 0)
            memcpy(block + kind.keep_offset, own + kind.keep_offset, kind.keep_size);
    }
    seal_info_block(image->data(), kind);
    if (has_save_region(kind))
        memcpy(image->data() + kind.save_addr, data.preserved.data(), kind.save_size);
    return 0;
}

int program_flash(AvrHandle *handle, const Bytes &image, const Reporter &reporter) {
    const uint32_t words = static_cast<uint32_t>(image.size() / 2);
    // Made before the erase: nothing that can fail is left between erase and verify.
    Bytes readback(image.size());
    narrate(reporter, "  Chip erase...         ");
    int rc = QBXAVR_ChipErase(handle);
    if (rc == 0) {
        narrate(reporter, "ok.\n");
        narrate(reporter, "  Write firmware...     ");
        const QBXAVR_ProgressCallback callback = reporter.progress != nullptr ? reporter_progress
                                                 : reporter.dots              ? progress_dot
                                                                              : no_progress;
        void *told = reporter.progress != nullptr ? const_cast<Reporter *>(&reporter) : nullptr;
        rc = QBXAVR_WriteProgrammMemoryCb(handle, image.data(), words, 0, callback, told);
    }
    if (rc == 0) {
        narrate(reporter, "ok.\n");
        narrate(reporter, "  Verify firmware...    ");
        rc = QBXAVR_ReadProgrammMemory(handle, readback.data(), words, 0);
    }
    if (rc != 0) {
        report_library_error(reporter, rc);
        return rc;
    }
    const auto differ = std::mismatch(image.begin(), image.end(), readback.begin());
    if (differ.first == image.end()) {
        narrate(reporter, "ok.\n");
        return 0;
    }
    narrate(reporter, "err\n");
    report(reporter, "Error! Invalid byte %d: write 0x%x, read 0x%x\n",
           static_cast<int>(differ.first - image.begin()), *differ.first, *differ.second);
    return ERR_VERIFY;
}

int close_module(AvrHandle *handle, int rc, const Reporter &reporter) {
    narrate(reporter, "  Close module...       ");
    const int close_rc = QBXAVR_Close(handle);
    if (close_rc != 0)
        report_library_error(reporter, close_rc);
    else
        narrate(reporter, "ok.\n");
    return rc != 0 ? rc : close_rc;
}

// Reads what another slot holds for the journal, without narrating: its module ID from the
// crate, then the whole flash of a module of the kind.
static SlotHolds read_other_slot(const char *crate_serial, int slot, const ModuleKind &kind,
                                 std::vector<unsigned char> *flash, std::string *why, void *) {
    uint16_t mid = 0;
    int rc = read_slot_mid(crate_serial, slot, &mid);
    if (rc != 0) {
        *why = std::string("its crate cannot be read: ") + QBX_GetErrorString(rc);
        return SlotHolds::unknown;
    }
    if (mid == MID_EMPTY || (mid != MID_UNKNOWN && mid != kind.mid)) return SlotHolds::no_module;
    AvrHandle handle;
    QBXAVR_Init(&handle);
    rc = QBXAVR_Open(&handle, SERVER_ADDR, SERVER_PORT, crate_serial, slot);
    if (rc == 0) {
        flash->assign(2 * kind.flash_words, 0);
        rc = QBXAVR_ReadProgrammMemory(&handle, flash->data(), kind.flash_words, 0);
        const int close_rc = QBXAVR_Close(&handle);
        if (rc == 0) rc = close_rc;
    }
    if (rc != 0) {
        *why = std::string("its module cannot be read: ") + QBXAVR_GetErrorString(rc);
        return SlotHolds::unknown;
    }
    return SlotHolds::module;
}

const SlotReader *module_slot_reader() {
    static const SlotReader reader = {read_other_slot, nullptr};
    return &reader;
}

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
    rc = open_journal(prepared->handle.crate.crate_serial, target.slot, &prepared->journal,
                      reporter);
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
        rc = load_image(*target.firmware, kind, prepared->data, reporter, &prepared->image);
    return rc;
}

int write_module_image(const ModuleWrite &write, int rc, const Reporter &reporter,
                       WriteResult *result) {
    ModuleJournal &journal = *write.journal;
    const ModuleKind &kind = *write.kind;
    result->erased = false;
    result->rescue_image[0] = '\0';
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
        append_history(entry, reporter);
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
