// Identification of a firmware file: which module kind's name stands, zero-terminated,
// in that kind's info block at its fixed file offset.
#pragma once

#include <stdio.h>

#include <string>

#include "firmware/bytes.h"
#include "firmware/module_kinds.h"

// What identification found in a file: the kind, and that kind's info block as the file
// holds it, so that each module update can tell whether the file changed since.
struct Identification {
    const ModuleKind *kind = nullptr;  // null: no supported kind
    Bytes block;                       // kind->info_size bytes, empty without a kind
};

// Probes the rows of module_kinds in table order, reading each row's block from `file`;
// the first row whose name stands in its block wins. Returns that row and its block, or
// no kind when none matches (a row whose block cannot be reached is passed by). The file
// is left at any position.
Identification identify_firmware(FILE *file);

// "Firmware for module NAME. ver = ..., date = ..." for a file of a kind, without a line end.
std::string identified_text(const Identification &found);
