// Identification of a firmware image: which module kind's name stands, zero-terminated,
// in that kind's info block at its fixed flash address.
#pragma once

#include <string>

#include "firmware/bytes.h"
#include "firmware/module_kinds.h"

// What identification found in an image: the kind, and that kind's info block as the image
// holds it.
struct Identification {
    const ModuleKind *kind = nullptr;  // null: no supported kind
    Bytes block;                       // kind->info_size bytes, empty without a kind
};

// Probes the rows of module_kinds in table order over `image` (byte i is flash byte i); the
// first row whose name stands in its block wins. Returns that row and its block, or no kind
// when none matches (a row whose block lies past the image's end is passed by).
Identification identify_firmware(const Bytes &image);

// "Firmware for module NAME. ver = ..., date = ..." for an image of a kind, without a line
// end.
std::string identified_text(const Identification &found);
