// Rescue images: before a module is erased, the exact image about to be written (the new
// firmware with the module's own serial, keep region and preserved region in it) is saved
// durably in the rescue folder, so that a module cut off after its erase can be restored.
// The folder is $XDG_STATE_HOME/qbxmodflash, or $HOME/.local/state/qbxmodflash.
#pragma once

#include <limits.h>
#include <stdint.h>

struct RescueImage {
    char path[PATH_MAX];  // empty while no image is saved
};

// Fills `path` with the rescue folder's path. Returns false (path empty) when neither
// variable names a folder or the path does not fit.
bool rescue_folder_path(char *path, uint32_t size);

// Saves `length` bytes of `image` as a new file of mode 0600 in the rescue folder (created
// with mode 0700), named CRATE_slotN_YYYYMMDDTHHMMSSZ.bin in UTC with "-2", "-3"... added
// when that name is taken, so that no earlier image is ever replaced. The data is written
// under a temporary name, synced, renamed into place and the folder synced. Returns 0 and
// fills rescue->path; or prints "Error! Cannot save rescue image PATH: REASON\n" with a
// hint on standard error and returns ERR_RESCUE, leaving no file behind.
int save_rescue_image(const char *crate_serial, int slot, const unsigned char *image,
                      uint32_t length, RescueImage *rescue);

// Removes a saved image after its module verified; a failure is only reported.
void discard_rescue_image(RescueImage *rescue);

// Prints "Rescue image: PATH, restore with: qbxmod restore --csn=CRATE --slot=N PATH\n"
// on standard error, with each word quoted for the shell where it needs it.
void report_rescue_image(const RescueImage &rescue, const char *crate_serial, int slot);

// The start of a file name that names a module: "CRATE_slotN_", with every byte of the
// crate serial that could be a path separator or trouble a shell replaced by '_'.
void module_file_prefix(const char *crate_serial, int slot, char *prefix, uint32_t size);

// True when the rescue folder holds an image of that crate's slot.
bool rescue_image_waiting(const char *crate_serial, int slot);
