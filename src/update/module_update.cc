#include "update/module_update.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "firmware/block_text.h"
#include "firmware/identify.h"
#include "firmware/info_block.h"
#include "platform/crate_system.h"
#include "platform/qbxapi.h"
#include "result_codes.h"
#include "update/crate_walk.h"
#include "update/history.h"
#include "update/image_record.h"
#include "update/journal.h"
#include "update/journal_report.h"
#include "update/messages.h"
#include "update/run_guard.h"

unsigned char save_buffer[SAVE_BUFFER_SIZE];

// Narration: printed and flushed at once, so that a label shows while its step runs.
static void narrate(int verbose, const char *text) {
    if (verbose <= 0) return;
    printf("%s", text);
    fflush(stdout);
}

static void report_library_error(int verbose, int code) {
    if (verbose == REPORT_NONE) return;
    narrate(verbose, "err\n");
    module_message("Error %d: %s!\n", code, QBXAVR_GetErrorString(code));
}

static bool has_save_region(const ModuleKind &kind) {
    return kind.save_size > 0 && kind.save_size <= SAVE_BUFFER_SIZE;
}

int open_module(AvrHandle *handle, const char *action, const char *crate_serial, int slot,
                int verbose) {
    QBXAVR_Init(handle);
    if (verbose > 0)
        printf("\nStart %s for module: crate = %s, slot = %d\n", action, crate_serial, slot);
    narrate(verbose, "  Open module...        ");
    const int rc = QBXAVR_Open(handle, SERVER_ADDR, SERVER_PORT, crate_serial, slot);
    if (rc != 0) {
        report_library_error(verbose, rc);
        return rc;
    }
    if (verbose > 0)
        printf("ok: crate = %.*s, slot = %d\n",
               static_cast<int>(strnlen(handle->crate.crate_serial, SERIAL_SIZE)),
               handle->crate.crate_serial, handle->crate.channel);
    return 0;
}

int read_flash(AvrHandle *handle, void *buffer, uint32_t words, uint32_t start_word, int verbose) {
    const int rc = QBXAVR_ReadProgrammMemory(handle, buffer, words, start_word);
    if (rc != 0) report_library_error(verbose, rc);
    return rc;
}

int read_module_block(AvrHandle *handle, const ModuleKind &kind, int verbose, BlockCheck *check) {
    int rc = read_flash(handle, info_buffer, (kind.info_size + 1) / 2, kind.info_addr / 2, verbose);
    if (rc == 0 && has_save_region(kind))
        rc = read_flash(handle, save_buffer, (kind.save_size + 1) / 2, kind.save_addr / 2, verbose);
    if (rc == 0) *check = check_module_block(info_buffer, kind);
    return rc;
}

void narrate_module_block(const ModuleKind &kind, const BlockCheck &check, int verbose) {
    if (verbose <= 0) return;
    printf("%s: ", check.state == BLOCK_VALID ? "ok" : "err");
    if (check.state == BLOCK_VALID) {
        printf("serial = %.*s, ", block_text_length(info_buffer, kind, kind.serial_offset),
               reinterpret_cast<const char *>(info_buffer + kind.serial_offset));
        print_firmware_version(info_buffer, kind);
    } else if (check.state == BLOCK_NOT_OF_KIND) {
        printf("no %s info block in the module\n", kind.name);
    } else {
        printf("invalid flash info crc (0x%x), calculated crc = 0x%x\n", check.stored,
               check.expected);
    }
    printf("\n");
    fflush(stdout);
}

int read_module_data(AvrHandle *handle, const ModuleKind &kind, int verbose, BlockCheck *check) {
    narrate(verbose, "  Read module info...   ");
    const int rc = read_module_block(handle, kind, verbose, check);
    if (rc == 0) narrate_module_block(kind, *check, verbose);
    return rc;
}

int read_image_file(FILE *file, const ModuleKind &kind, uint32_t min_length, unsigned char **image,
                    unsigned char **readback, uint32_t *image_length) {
    // A file whose size cannot be taken, or that cannot be read from its start, cannot be
    // read at all.
    const long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        module_message("Read file Error!\n");
        return ERR_LOAD_IMAGE;
    }
    if (size < static_cast<long>(kind.info_addr) + kind.info_size || size > 2L * kind.flash_words) {
        module_message("Invalid firmware flash filesize: %ld\n", size);
        return ERR_FILE_SIZE;
    }
    const uint32_t file_size = static_cast<uint32_t>(size);
    uint32_t length = file_size > min_length ? file_size : min_length;
    length += length % 2;
    *image_length = length;

    // The size check leaves at least the info block's end, so length is never 0.
    *image = static_cast<unsigned char *>(
        malloc(length));  // NOLINT(clang-analyzer-optin.portability.UnixAPI)
    *readback = static_cast<unsigned char *>(
        malloc(length));  // NOLINT(clang-analyzer-optin.portability.UnixAPI)
    if (*image == nullptr || *readback == nullptr) {
        module_message("Memory allocation error!\n");
        return ERR_LOAD_IMAGE;
    }
    if (fread(*image, 1, file_size, file) != file_size) {
        module_message("Read file Error!\n");
        return ERR_LOAD_IMAGE;
    }
    memset(*image + file_size, 0xFF, length - file_size);
    return 0;
}

// Builds the image to write: the file's bytes, the module's serial and keep region when
// its block is valid, the sealed CRC, then the preserved region. The file's block must
// still be the one identification read, and with `first_read` the whole file the bytes
// first read of it: a file replaced during a run is not written.
static int load_image(FILE *file, const ModuleKind &kind, bool block_valid,
                      const Firmware *first_read, unsigned char **image, unsigned char **readback,
                      uint32_t *image_length) {
    const uint32_t save_end = has_save_region(kind) ? kind.save_addr + kind.save_size : 0;
    const int rc = read_image_file(file, kind, save_end, image, readback, image_length);
    if (rc != 0) return rc;
    if (first_read != nullptr) {
        // read_image_file leaves the position at the end of the bytes it read.
        const long size = ftell(file);
        if (size < 0) {
            module_message("Read file Error!\n");
            return ERR_LOAD_IMAGE;
        }
        if (size != static_cast<long>(first_read->bytes.size()) ||
            memcmp(*image, first_read->bytes.data(), first_read->bytes.size()) != 0) {
            module_message(
                "Error! Firmware file %s changed since it was first read; nothing was "
                "written to this module.\n",
                first_read->path.c_str());
            return ERR_LOAD_IMAGE;
        }
    }
    unsigned char *block = *image + kind.info_addr;
    if (memcmp(block, identified_block, kind.info_size) != 0) {
        module_message("Error! Firmware file changed since it was identified\n");
        return ERR_LOAD_IMAGE;
    }
    if (block_valid) {
        if (kind.serial_size != 0)
            memcpy(block + kind.serial_offset, info_buffer + kind.serial_offset, kind.serial_size);
        if (kind.keep_size != 0)
            memcpy(block + kind.keep_offset, info_buffer + kind.keep_offset, kind.keep_size);
    }
    seal_info_block(*image, kind);
    if (has_save_region(kind)) memcpy(*image + kind.save_addr, save_buffer, kind.save_size);
    return 0;
}

int program_flash(AvrHandle *handle, const unsigned char *image, unsigned char *readback,
                  uint32_t image_length, int verbose) {
    const uint32_t words = image_length / 2;
    narrate(verbose, "  Chip erase...         ");
    int rc = QBXAVR_ChipErase(handle);
    if (rc == 0) {
        narrate(verbose, "ok.\n");
        narrate(verbose, "  Write firmware...     ");
        rc = QBXAVR_WriteProgrammMemoryCb(handle, image, words, 0, progress_callback, nullptr);
    }
    if (rc == 0) {
        narrate(verbose, "ok.\n");
        narrate(verbose, "  Verify firmware...    ");
        rc = QBXAVR_ReadProgrammMemory(handle, readback, words, 0);
    }
    if (rc != 0) {
        report_library_error(verbose, rc);
        return rc;
    }
    if (memcmp(readback, image, image_length) == 0) {
        narrate(verbose, "ok.\n");
        return 0;
    }
    for (uint32_t i = 0;; ++i) {  // the first difference, which memcmp does not tell
        if (readback[i] != image[i]) {
            narrate(verbose, "err\n");
            module_message("Error! Invalid byte %d: write 0x%x, read 0x%x\n", static_cast<int>(i),
                           image[i], readback[i]);
            return ERR_VERIFY;
        }
    }
}

int close_module(AvrHandle *handle, int rc, int verbose) {
    narrate(verbose, "  Close module...       ");
    const int close_rc = QBXAVR_Close(handle);
    if (close_rc != 0)
        report_library_error(verbose, close_rc);
    else
        narrate(verbose, "ok.\n");
    return rc != 0 ? rc : close_rc;
}

// Consults the journal after the module's block was read: with images in the rescue folder,
// reads the whole flash and decides whether the update resumes from an image of the module
// (the module's own data then come from the image, or are already the module's) or must not
// erase (ERR_RESCUE). Then completes the read line as the module's data stand for the update.
static int consult_journal(AvrHandle *handle, const ModuleKind &kind, ModuleJournal *journal,
                           BlockCheck *check, int verbose, bool *resumed) {
    *resumed = false;
    if (journal->images.empty()) {
        narrate_module_block(kind, *check, verbose);
        return 0;
    }
    const uint32_t length = 2 * kind.flash_words;
    unsigned char *flash = static_cast<unsigned char *>(malloc(length));
    if (flash == nullptr) {
        narrate(verbose, "err\n");
        module_message("Memory allocation error!\n");
        return ERR_LOAD_IMAGE;
    }
    int rc = read_flash(handle, flash, kind.flash_words, 0, verbose);
    char why[1024] = "";
    JournalFit fit = JournalFit::misfit;
    if (rc == 0)
        fit = fit_waiting_images(journal, kind, flash, length, info_buffer, save_buffer, why,
                                 sizeof why);
    free(flash);
    if (rc != 0) return rc;
    if (fit == JournalFit::resume_from_image) *check = check_module_block(info_buffer, kind);
    narrate_module_block(kind, *check, verbose);
    if (fit == JournalFit::misfit) {
        report_misfit(*journal, why);
        return ERR_RESCUE;
    }
    bool any_belongs = false;
    for (const WaitingImage &image : journal->images) any_belongs = any_belongs || image.belongs;
    if (!any_belongs) return 0;
    report_resume(*journal);
    *resumed = true;
    return 0;
}

// What an update takes from the module before anything is written, shared by the update
// and its plan: the module open, its journal consulted, its own block's serial and version,
// and the image built.
struct PreparedUpdate {
    AvrHandle handle;
    ModuleJournal journal;  // of the crate reached
    BlockCheck check;       // the block the image's carry-over follows
    bool resumed;
    std::string serial_before, version_before;  // of the module's own valid block
    std::string serial_untrusted;               // of the module's block whose CRC fails
    std::vector<std::string> warnings;          // said before the erase
    ModuleFacts own;      // the module's own facts, before a rescue image may stand in
    std::string changed;  // with ERR_CHANGED: what differs from the plan
    unsigned char *image;
    unsigned char *readback;
    uint32_t image_length;
};

// What the module's own data give the update, said before its erase: no valid block to carry
// over, or a preserved region that reads erased beside a valid block with no image for it.
static std::vector<std::string> update_warnings(const ModuleKind &kind,
                                                const PreparedUpdate &prepared) {
    std::vector<std::string> warnings;
    char text[512];
    const ModuleJournal &journal = prepared.journal;
    if (prepared.check.state != BLOCK_VALID && !prepared.resumed) {
        snprintf(text, sizeof text,
                 "Warning: crate %s, slot %d: no valid info block in the module; its serial and "
                 "keep region are not carried over",
                 journal.crate, journal.slot);
        warnings.push_back(text);
    }
    if (prepared.check.state == BLOCK_VALID && !prepared.resumed && has_save_region(kind)) {
        bool erased = true;
        for (uint32_t i = 0; i < kind.save_size && erased; ++i) erased = save_buffer[i] == 0xFF;
        if (erased) {
            snprintf(text, sizeof text,
                     "Warning: crate %s, slot %d: the %s's preserved region reads all 0xFF "
                     "beside a valid info block, and no rescue image waits for it: the module "
                     "may have lost it in an update cut off elsewhere; it is carried over as it "
                     "is (restore a backup of the module to bring it back)",
                     journal.crate, journal.slot, kind.name);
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
    return prepared.check.state == BLOCK_VALID ? SERIAL_FROM_MODULE : SERIAL_FROM_FILE;
}

// Opens the module (returns its code with nothing to close when that fails, *opened false)
// and prepares the update, narrating the open and read lines with `verbose`. Returns 0 or
// the first failure; the caller frees the buffers and closes the module either way.
// With `planned`, the module's facts must still be the plan's (ERR_CHANGED otherwise, before
// the journal or the file are consulted); with `first_read`, the file its first read.
static int prepare_update(const char *action, const char *crate_serial, int slot, FILE *file,
                          const ModuleKind &kind, int verbose, const ModulePlan *planned,
                          const Firmware *first_read, PreparedUpdate *prepared, bool *opened) {
    prepared->check = {BLOCK_BAD_CRC, 0, 0};
    prepared->resumed = false;
    prepared->image = prepared->readback = nullptr;
    prepared->image_length = 0;
    int rc = open_module(&prepared->handle, action, crate_serial, slot, verbose);
    *opened = rc == 0;
    if (rc != 0) return rc;
    rc = open_journal(prepared->handle.crate.crate_serial, slot, &prepared->journal);
    if (rc == 0) {
        narrate(verbose, "  Read module info...   ");
        rc = read_module_block(&prepared->handle, kind, verbose, &prepared->check);
    }
    // The module's own data, before a rescue image may stand in for it.
    if (rc == 0 && prepared->check.state == BLOCK_VALID) {
        prepared->serial_before = field_text(info_buffer, kind.serial_offset, kind.serial_size);
        prepared->version_before = version_text(info_buffer, kind);
    }
    if (rc == 0 && prepared->check.state == BLOCK_BAD_CRC)
        prepared->serial_untrusted = field_text(info_buffer, kind.serial_offset, kind.serial_size);
    if (rc == 0)
        prepared->own = read_module_facts(0, prepared->check.state, info_buffer,
                                          has_save_region(kind) ? save_buffer : nullptr, kind);
    if (rc == 0 && planned != nullptr) {
        rc = read_slot_mid(crate_serial, slot, &prepared->own.mid);
        if (rc != 0) {
            narrate(verbose, "err\n");
            module_message("Error %d: %s!\n", rc, QBX_GetErrorString(rc));
        } else {
            prepared->changed = facts_changes(planned->facts, prepared->own, kind);
            if (!prepared->changed.empty()) {
                narrate_module_block(kind, prepared->check, verbose);
                rc = ERR_CHANGED;
            }
        }
    }
    if (rc == 0)
        rc = consult_journal(&prepared->handle, kind, &prepared->journal, &prepared->check, verbose,
                             &prepared->resumed);
    if (rc == 0) prepared->warnings = update_warnings(kind, *prepared);
    if (rc == 0)
        rc = load_image(file, kind, prepared->check.state == BLOCK_VALID, first_read,
                        &prepared->image, &prepared->readback, &prepared->image_length);
    return rc;
}

int update_module_with_outcome(const char *crate_serial, int slot, FILE *file,
                               const ModuleKind &kind, int verbose, UpdateOutcome *outcome,
                               const ModulePlan *planned, const Firmware *first_read,
                               const BeforeErase *before_erase) {
    outcome->erased = false;
    outcome->rescue_image[0] = '\0';
    PreparedUpdate update;
    bool opened = false;
    int rc = prepare_update("write firmware", crate_serial, slot, file, kind, verbose, planned,
                            first_read, &update, &opened);
    outcome->resumed = update.resumed;
    outcome->opened = opened;
    outcome->changed = update.changed;
    if (!opened) return rc;
    ModuleJournal &journal = update.journal;
    // From here to the close no signal reaches the process: a module is never left half
    // written.
    enter_module_window();
    if (rc == 0 && before_erase != nullptr)
        rc = before_erase->run(&update.handle, journal.crate, slot, kind, before_erase->context);
    if (rc == 0)
        rc = save_rescue_image(&journal, kind, update.image, update.image_length,
                               serial_source(update));
    if (rc == 0)
        for (const std::string &warning : update.warnings) module_message("%s\n", warning.c_str());
    outcome->erased = rc == 0;
    if (rc == 0)
        rc = program_flash(&update.handle, update.image, update.readback, update.image_length,
                           verbose);
    if (rc == 0) close_journal(&journal);
    if (outcome->erased)
        record_update(journal.crate, slot, kind, update.version_before, update.image, rc);
    free(update.readback);
    free(update.image);
    rc = close_module(&update.handle, rc, verbose);
    report_rescue_image(journal);
    saved_image_path(journal, outcome->rescue_image, sizeof outcome->rescue_image);
    leave_module_window();
    return rc;
}

int plan_module_update(const char *crate_serial, int slot, FILE *file, const ModuleKind &kind,
                       ModulePlan *plan, const ModulePlan *planned, std::string *changed) {
    *plan = ModulePlan{};
    PreparedUpdate update;
    bool opened = false;
    int rc =
        prepare_update("", crate_serial, slot, file, kind, 0, planned, nullptr, &update, &opened);
    if (changed != nullptr) *changed = update.changed;
    plan->facts = update.own;
    if (!opened) return rc;
    plan->serial_before = update.serial_before;
    plan->version_before = update.version_before;
    plan->resumes = update.resumed;
    plan->carried = update.check.state == BLOCK_VALID;
    plan->serial_untrusted = update.serial_untrusted;
    plan->warnings = update.warnings;
    // The module's own data, as far as they go over: from its valid block, from the image
    // it resumes from, or not at all.
    const char *source = update.journal.resume_from >= 0 ? "rescue image"
                         : plan->carried                 ? "module"
                                                         : "none";
    if (rc == 0 && update.resumed)
        plan->serial_resumed = field_text(info_buffer, kind.serial_offset, kind.serial_size);
    if (kind.serial_size != 0) plan->carried_serial = source;
    if (kind.keep_size != 0) plan->carried_keep = source;
    if (has_save_region(kind))
        plan->carried_preserved = update.journal.resume_from >= 0 ? "rescue image" : "module";
    if (rc == 0) {
        const unsigned char *block = update.image + kind.info_addr;
        plan->serial_after = field_text(block, kind.serial_offset, kind.serial_size);
        plan->version_after = version_text(block, kind);
        plan->image_length = update.image_length;
        // Only a module whose block is already the new one can hold the whole image: then the
        // whole flash is read and compared, the image's bytes and erased flash after them.
        if (!plan->resumes && memcmp(block, info_buffer, kind.info_size) == 0) {
            const uint32_t flash_length = 2 * kind.flash_words;
            unsigned char *flash = static_cast<unsigned char *>(malloc(flash_length));
            if (flash == nullptr) {
                module_message("Memory allocation error!\n");
                rc = ERR_LOAD_IMAGE;
            } else {
                rc = read_flash(&update.handle, flash, kind.flash_words, 0, 0);
                plan->current = rc == 0 && memcmp(flash, update.image, update.image_length) == 0;
                for (uint32_t i = update.image_length; i < flash_length && plan->current; ++i)
                    plan->current = flash[i] == 0xFF;
                free(flash);
            }
        }
    }
    free(update.readback);
    free(update.image);
    return close_module(&update.handle, rc, 0);
}

int update_module(const char *crate_serial, int slot, FILE *file, const ModuleKind &kind,
                  int verbose, const Firmware *first_read) {
    UpdateOutcome outcome;
    return update_module_with_outcome(crate_serial, slot, file, kind, verbose, &outcome, nullptr,
                                      first_read);
}

int progress_callback(intptr_t, intptr_t, intptr_t, intptr_t) {
    if (!progress_dots_shown()) return 0;
    printf(".");
    fflush(stdout);
    return 0;
}
