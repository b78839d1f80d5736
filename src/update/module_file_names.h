// The names of the files that hold a module's images (rescue images, backups): the crate and
// slot first, encoded so that distinct crates never share a name and the name gives them
// back, then the time. Names that earlier versions gave rescue images are still recognised.
#pragma once

#include <stdint.h>

#include "platform/crate_system.h"

// No image file name is longer (its terminating zero included).
constexpr int FILE_NAME_SIZE = 256;

// A file name that names a module: "CRATE_slotN_" then `rest`, the crate serial with every
// byte other than a letter, a digit, '-' and '.' written as %HH (a leading '.' too, so that
// no name is hidden), so that distinct crates never share a name and the name gives crate
// and slot back. Returns false when it does not fit `size`.
bool module_file_name(const char *crate_serial, int slot, const char *rest, char *name,
                      uint32_t size);

// Reads crate and slot back from a name that module_file_name made. Returns false for any
// other name.
bool module_of_file_name(const char *name, char *crate_serial, uint32_t size, int *slot);

// The current UTC time as "YYYYMMDDTHHMMSSZ", the time part of such names.
void utc_time_stamp(char *stamp, uint32_t size);

// The name of a new rescue image of crate `crate_serial`, `slot`, saved now:
// "CRATE_slotN_YYYYMMDDTHHMMSSZ.bin". Returns false when it does not fit `size`.
bool rescue_image_name(const char *crate_serial, int slot, char *name, uint32_t size);

// What the name of a file in the state folder says of it as a rescue image.
struct RescueImageName {
    bool is_image = false;             // the name is a rescue image's (a backup's is not)
    char crate[SERIAL_SIZE + 1] = "";  // the crate and slot it was saved for
    int slot = 0;
    // An earlier version's name that another listed crate maps to as well: that crate, else
    // empty. The image may be either crate's.
    char ambiguous[SERIAL_SIZE + 1] = "";
};

// Reads the name `entry` of a file in the state folder, as the journal of crate
// `crate_serial`, `slot` sees it: a rescue image's name of this version (of any crate and
// slot), or one an earlier version gave an image of this very crate and slot (every byte of
// the serial other than a letter, a digit, '-' and '.' written '_'); when another listed
// crate (remember_listed_crates) maps to that name too, `ambiguous` names it.
RescueImageName read_rescue_image_name(const char *entry, const char *crate_serial, int slot);

// True when rescue image name `a` is older than `b`, by the time in their names and the
// "-N" that a taken name draws.
bool older_rescue_image(const char *a, const char *b);

// Keeps the crate list that a walk read, so that the names earlier versions gave images
// (alike for some distinct crates) count only where one listed crate maps to them. The list
// is process-wide: each walk replaces it, and it only ever narrows which old names count.
void remember_listed_crates(const char list[MAX_CRATES][SERIAL_SIZE]);
// Forgets that list, as a process starts. For tests that run many walks in one process.
void forget_listed_crates();
