// The update of one module: open its AVR, read its info block and preserved region,
// build the image from the firmware file with the module's own data carried over,
// seal it, save it as a rescue image, erase, write with progress dots, read back,
// compare, free and close. The steps are also offered one by one, for other programs
// that open, read, write or close a module the same way.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "firmware/info_block.h"
#include "firmware/module_kinds.h"
#include "platform/qbxavrapi.h"
#include "update/module_facts.h"

extern unsigned char save_buffer[SAVE_BUFFER_SIZE];

// `verbose` of the steps below: 1 narrates on standard output, 0 does not, and
// REPORT_NONE also leaves the library's errors to the caller ("Error %d: %s!\n" else).
constexpr int REPORT_NONE = -1;

// Updates the module in `slot` of crate `crate_serial` with the firmware in `file` for
// `kind`, narrating each step on standard output when `verbose` is set. Rescue images that
// wait for the module are consulted before anything is erased: the update resumes from
// them ("Resuming from rescue image ..." on standard error) or, when they do not fit the
// module, erases nothing and returns ERR_RESCUE. Returns 0 (the close's result) when every
// step succeeded, and then no image waits for the module any more; otherwise the first
// failure: ERR_FILE_SIZE, ERR_LOAD_IMAGE (also when the file's info block is no longer the
// one identification read, or, with `first_read`, when the file's bytes are no longer that
// first whole read of it: "Error! Firmware file PATH changed since it was first read..."),
// ERR_RESCUE, ERR_VERIFY or the AVR library's code. A module that was opened is closed
// exactly once; a failed close after an earlier failure is only reported. When the rescue
// image was saved and the write did not verify, its path and the command that restores it
// are printed on standard error after the close.
int update_module(const char *crate_serial, int slot, FILE *file, const ModuleKind &kind,
                  int verbose, const Firmware *first_read = nullptr);

// What became of an update, for a caller that reports it in its own words.
struct UpdateOutcome {
    bool opened;                  // the module was opened (a failure after it is the module's)
    bool resumed;                 // from a rescue image that waited for the module
    bool erased;                  // the erase began (the image was saved)
    char rescue_image[PATH_MAX];  // the image left waiting after a failure, or empty
    std::string changed;          // with ERR_CHANGED: what differs from the plan
};

// A caller's step run with the module open and its image built, right before anything is
// saved or erased (a copy of the module kept elsewhere): `crate` is the crate reached. Its
// non-zero result ends the update there, with nothing erased, and is returned; say why
// through module_message.
struct BeforeErase {
    int (*run)(AvrHandle *handle, const char *crate, int slot, const ModuleKind &kind,
               void *context);
    void *context;
};

struct ModulePlan;

// update_module, filling *outcome too. Each update whose erase began appends its line to
// the update history. With `planned`, the module's facts are read again once it is open
// (the slot's module ID from the crate list, its info block and preserved region) and
// compared with the plan's: when they differ nothing is erased, outcome->changed says what
// differs and the result is ERR_CHANGED. `before_erase` (when given) runs inside the
// module's signal window after that check, just before its rescue image is saved.
int update_module_with_outcome(const char *crate_serial, int slot, FILE *file,
                               const ModuleKind &kind, int verbose, UpdateOutcome *outcome,
                               const ModulePlan *planned = nullptr,
                               const Firmware *first_read = nullptr,
                               const BeforeErase *before_erase = nullptr);

// What an update of a module would do, found without erasing or writing anything.
struct ModulePlan {
    bool carried;                               // the module's serial and keep region go over
    bool resumes;                               // from a rescue image that waits for it
    bool current;                               // the module holds exactly the new image already
    std::string serial_before, version_before;  // of the module's valid block ("" without)
    std::string serial_after, version_after;    // of the image an update writes
    uint32_t image_length = 0;                  // bytes an update writes
    std::string serial_untrusted;  // the serial field of a block whose CRC fails ("" else)
    std::string serial_resumed;    // the serial of the image it resumes from ("" else)
    // Where each part of the module's own data comes from: "module", "rescue image" or
    // "none"; "" for a part the kind does not have.
    std::string carried_serial, carried_keep, carried_preserved;
    std::vector<std::string> warnings;  // said before the erase
    ModuleFacts facts;  // what the plan rests on (the caller sets facts.mid from its crate list)
};

// Opens the module, reads its block and preserved region, consults the rescue images that
// wait for it and builds the image exactly as update_module would, then compares it with
// the module's flash and closes the module. Returns 0 with *plan filled; ERR_RESCUE when
// waiting images do not fit the module; the file's failures (ERR_FILE_SIZE,
// ERR_LOAD_IMAGE); or the library's code. Messages go through module_message. With
// `planned` (an earlier plan of the same module, not `plan`), the module's facts are
// compared with it first, as update_module_with_outcome does: ERR_CHANGED with
// *changed telling what differs.
int plan_module_update(const char *crate_serial, int slot, FILE *file, const ModuleKind &kind,
                       ModulePlan *plan, const ModulePlan *planned = nullptr,
                       std::string *changed = nullptr);

// Initialises `handle` and opens the module. With verbose prints "\nStart ACTION for
// module: crate = %s, slot = %d\n" and the open line. Returns 0 or the library's code
// (reported); a failed open needs no close.
int open_module(AvrHandle *handle, const char *action, const char *crate_serial, int slot,
                int verbose);

// Reads `words` words of program memory from `start_word` into `buffer`. Returns 0 or
// the library's code, reported with "err\n" after the label when verbose.
int read_flash(AvrHandle *handle, void *buffer, uint32_t words, uint32_t start_word, int verbose);

// Reads the module's info block into info_buffer and its preserved region into
// save_buffer, checks the block (*check) and completes the read line when verbose. Prints
// the "  Read module info...   " label itself.
int read_module_data(AvrHandle *handle, const ModuleKind &kind, int verbose, BlockCheck *check);

// The two halves of read_module_data: the reads and the check (errors reported), and the
// read line's result ("ok: serial = ..., ver = ...", or why the block is not valid).
int read_module_block(AvrHandle *handle, const ModuleKind &kind, int verbose, BlockCheck *check);
void narrate_module_block(const ModuleKind &kind, const BlockCheck &check, int verbose);

// Reads the firmware file from its start into a new image buffer of at least `min_length`
// bytes, rounded up to whole words, every byte past the file 0xFF (erased flash), and
// allocates a read-back buffer of the same length. The file's size must lie within the
// kind's bounds: its info block up to the whole flash. Returns 0, or ERR_FILE_SIZE,
// ERR_LOAD_IMAGE after printing the reason; the caller frees both buffers either way.
int read_image_file(FILE *file, const ModuleKind &kind, uint32_t min_length, unsigned char **image,
                    unsigned char **readback, uint32_t *image_length);

// Erases the chip, writes `image_length` bytes with progress dots, reads them back into
// `readback` and compares. Returns 0, ERR_VERIFY or the library's code.
int program_flash(AvrHandle *handle, const unsigned char *image, unsigned char *readback,
                  uint32_t image_length, int verbose);

// The close step: closes the module and reports a failure. Returns `rc` when it is not 0,
// else the close's result.
int close_module(AvrHandle *handle, int rc, int verbose);

// Called by the AVR library once per written block: prints "." and flushes standard
// output. Returns 0 even when standard output is gone, so that no library stops a write
// because nobody watches the dots.
int progress_callback(intptr_t, intptr_t, intptr_t, intptr_t);
