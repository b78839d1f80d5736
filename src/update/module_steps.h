// One module's low-level steps through the AVR library, for the update and for every other
// program that opens, reads, writes or closes a module the same way: open, read (a region,
// the whole flash, the info block with the preserved region), erase-write-verify, close, and
// the journal's reader of other slots. Each step says what it does through its Reporter.
#pragma once

#include <stdint.h>

#include "firmware/bytes.h"
#include "firmware/module_kinds.h"
#include "platform/qbxavrapi.h"
#include "update/journal.h"
#include "update/messages.h"
#include "update/module_data.h"

// Initialises `handle` and opens the module. Narrates "\nStart ACTION for module: crate =
// %s, slot = %d\n" and the open line. Returns 0 or the library's code (reported unless
// silent); a failed open needs no close.
int open_module(AvrHandle *handle, const char *action, const char *crate_serial, int slot,
                const Reporter &reporter);

// Reads `words` words of program memory from `start_word` into `buffer`. Returns 0 or
// the library's code, reported (unless silent) with "err\n" narrated after the label.
int read_flash(AvrHandle *handle, void *buffer, uint32_t words, uint32_t start_word,
               const Reporter &reporter);

// Reads the module's whole flash into *flash. Returns 0 or the library's code, reported.
int read_whole_flash(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                     Bytes *flash);

// Reads the module's info block and preserved region into *data (source `module` for a
// valid block, else `none`), checks the block and narrates the read line, its label
// ("  Read module info...   ") included. Returns 0 or the library's code.
int read_module_data(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                     ModuleData *data);

// The two halves of read_module_data: the reads and the check (errors reported), and the
// read line's result ("ok: serial = ..., ver = ...", or why the block is not valid).
int read_module_block(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                      ModuleData *data);
void narrate_module_block(const ModuleKind &kind, const ModuleData &data, const Reporter &reporter);

// Erases the chip, writes the image (whole words) with progress dots, reads it back and
// compares. The read-back buffer is made before the erase and released on return. Returns 0,
// ERR_VERIFY or the library's code.
int program_flash(AvrHandle *handle, const Bytes &image, const Reporter &reporter);

// The close step: closes the module and reports a failure. Returns `rc` when it is not 0,
// else the close's result.
int close_module(AvrHandle *handle, int rc, const Reporter &reporter);

// The journal's reader of other slots (SlotReader): through the crate libraries, with nothing
// narrated.
const SlotReader *module_slot_reader();
