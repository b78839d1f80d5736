/*
 * Each step of working with one module through the AVR library lives here: open, read program
 * memory, erase-write-verify and close, each narrated through a Reporter, with library failures
 * reported with the library's text. Counts go to the library in 16-bit words, while buffers are
 * sized in bytes, twice the words. read_module_data is split into read_module_block (the reads and
 * the block check) and narrate_module_block (the result line), so a caller can work between the
 * two. read_other_slot, handed out by module_slot_reader, reads another slot with no narration and
 * closes any module it opens.
 */
#include "update/module_steps.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/block_text.h"
#include "firmware/info_block.h"
#include "firmware/safe_text.h"
#include "platform/crate_system.h"
#include "platform/qbxapi.h"
#include "result_codes.h"
#include "update/crate_walk.h"

// Silent reporters get nothing. Otherwise "err" first ends the pending step label, so the label
// and its outcome share one line before the error line.
static void report_library_error(const Reporter &reporter, int code) {
    if (reporter.mode == Narration::silent) return;
    narrate(reporter, "err\n");
    report(reporter, "Error %d: %s!\n", code, QBXAVR_GetErrorString(code));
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
    // Each word is two bytes, so 100 of 4096 words is told as 200 of 8192 bytes. The casts come
    // before the doubling, so the product is formed in 64 bits.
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
    // The ok line echoes the crate serial and channel the opened handle holds, not the caller's
    // arguments.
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
    // Two bytes per word: a kind of 16384 words gets a 32768-byte buffer, zeroed before the read.
    flash->assign(2 * kind.flash_words, 0);
    return read_flash(handle, flash->data(), kind.flash_words, 0, reporter);
}

int read_module_block(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                      ModuleData *data) {
    // The block buffer is rounded up to whole words. An info_size of 37 gives 38 bytes, read as
    // (37+1)/2 = 19 words from word info_addr/2.
    data->block.assign((kind.info_size + 1) & ~1u, 0);
    data->preserved.assign(has_save_region(kind) ? kind.save_size : 0, 0);
    // The check and source are reset before any read, so a failed read leaves data marked none
    // rather than holding an earlier result.
    data->check = BlockCheck{};
    data->source = DataSource::none;
    int rc = read_flash(handle, data->block.data(), (kind.info_size + 1) / 2, kind.info_addr / 2,
                        reporter);
    // An odd region is read whole words: the word's last byte lands past the region.
    Bytes save((data->preserved.size() + 1) & ~static_cast<size_t>(1));
    // The preserved region is read only after the block read succeeded, and only for a kind that
    // has one; otherwise save is empty.
    if (rc == 0 && !save.empty())
        rc =
            read_flash(handle, save.data(), (kind.save_size + 1) / 2, kind.save_addr / 2, reporter);
    if (rc != 0) return rc;
    // Only preserved.size() bytes are kept. With a save_size of 5, six bytes are read and the
    // sixth is dropped.
    std::copy(save.begin(), save.begin() + static_cast<long>(data->preserved.size()),
              data->preserved.begin());
    data->check = check_module_block(data->block.data(), kind);
    // A not_of_kind or bad_crc block leaves the source at none.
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

int program_flash(AvrHandle *handle, const Bytes &image, const Reporter &reporter) {
    const uint32_t words = static_cast<uint32_t>(image.size() / 2);
    // Made before the erase: nothing that can fail is left between erase and verify.
    Bytes readback(image.size());
    narrate(reporter, "  Chip erase...         ");
    int rc = QBXAVR_ChipErase(handle);
    if (rc == 0) {
        narrate(reporter, "ok.\n");
        narrate(reporter, "  Write firmware...     ");
        // A reporter's own progress function wins over dots, and dots win over the silent
        // callback.
        const QBXAVR_ProgressCallback callback = reporter.progress != nullptr ? reporter_progress
                                                 : reporter.dots              ? progress_dot
                                                                              : no_progress;
        // The reporter's address comes back to reporter_progress as its third integer argument;
        // the other callbacks get null and ignore it.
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
    // readback has exactly image.size() bytes, so the comparison never runs past it. If byte 10
    // differs, "Invalid byte 10" is reported with the written and read values.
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
    // The caller's failure wins over the close's. An rc of 5 with a failed close returns 5, while
    // an rc of 0 returns the close's own code.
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
    // A slot whose ID is unknown is still read as this kind. An empty slot, or one of another
    // kind, counts as holding no module.
    if (mid == MID_EMPTY || (mid != MID_UNKNOWN && mid != kind.mid)) return SlotHolds::no_module;
    AvrHandle handle;
    QBXAVR_Init(&handle);
    rc = QBXAVR_Open(&handle, SERVER_ADDR, SERVER_PORT, crate_serial, slot);
    if (rc == 0) {
        flash->assign(2 * kind.flash_words, 0);
        rc = QBXAVR_ReadProgrammMemory(&handle, flash->data(), kind.flash_words, 0);
        // The module is closed whatever the read gave, and a read failure's code wins over the
        // close's.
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
    // Built once and shared by every caller; its context is null, and read_other_slot ignores that
    // argument.
    static const SlotReader reader = {read_other_slot, nullptr};
    return &reader;
}
