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

// The crate list that a walk read (update/crate_walk.h), for the names earlier versions gave
// images: such a name is alike for some distinct crates, and counts as shared only between
// crates of this list. Empty entries are no crate; an empty list shares no name.
struct ListedCrates {
    char serials[MAX_CRATES][SERIAL_SIZE + 1] = {};  // each zero-terminated
};

// The ListedCrates of a crate library's crate list (MAX_CRATES fields of SERIAL_SIZE bytes,
// not always zero-terminated).
ListedCrates listed_crates_of(const char list[MAX_CRATES][SERIAL_SIZE]);

// What the name of a file in the state folder says of it as a rescue image.
struct RescueImageName {
    bool is_image = false;             // the name is a rescue image's (a backup's is not)
    char crate[SERIAL_SIZE + 1] = "";  // the crate and slot it was saved for
    int slot = 0;
    // An earlier version's name that another crate of the list maps to as well: that crate, else
    // empty. The image may be either crate's.
    char ambiguous[SERIAL_SIZE + 1] = "";
};

// Reads the name `entry` of a file in the state folder, as the journal of crate
// `crate_serial`, `slot` sees it: a rescue image's name of this version (of any crate and
// slot), or one an earlier version gave an image of this very crate and slot (every byte of
// the serial other than a letter, a digit, '-' and '.' written '_'); when another crate of
// `listed` maps to that name too, `ambiguous` names it.
RescueImageName read_rescue_image_name(const char *entry, const char *crate_serial, int slot,
                                       const ListedCrates &listed);

// True when rescue image name `a` is older than `b`, by the time in their names and the
// "-N" that a taken name draws.
bool older_rescue_image(const char *a, const char *b);

// What older_rescue_image reads of a name, read once, for sorting many names. Points into
// the name, which must outlive it.
struct RescueImageAge {
    const char *name;
    const char *stamp;  // from the name's last '_' (null: none)
    long sequence;      // the "-N" after the time (1 without it)
};
RescueImageAge rescue_image_age(const char *name);

// older_rescue_image of the two names.
bool older_rescue_age(const RescueImageAge &a, const RescueImageAge &b);
