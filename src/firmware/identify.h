// Identification of a firmware file: which module kind's name stands, zero-terminated,
// in that kind's info block at its fixed file offset.
#pragma once

#include <stdio.h>

#include "firmware/module_kinds.h"

// The file's info block as identification read it (info_size bytes of the identified
// kind), so that each module update can tell whether the file changed since.
extern unsigned char identified_block[INFO_BUFFER_SIZE];

// Probes the rows of module_kinds in table order as identify_firmware does, silently.
// Returns the first row whose name stands in the file's block (left in info_buffer), or
// null when none does.
const ModuleKind *find_firmware_kind(FILE *file);

// Probes the rows of module_kinds in table order, reading each row's block into
// info_buffer; the first row whose name matches wins. Returns 0, sets *kind to that row
// and copies the block into identified_block (with `verbose`, prints "Firmware for module
// NAME. ver = ..., date = ...\n" and flushes), or prints "Error! Unsupported firmware
// file...\n" to standard error and returns ERR_UNSUPPORTED with *kind untouched. The file
// is left at any position.
int identify_firmware(FILE *file, const ModuleKind **kind, int verbose);
