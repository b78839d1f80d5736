// The rescue folder as a journal of module updates. Before a module is erased, the exact
// image about to be written (the new firmware with the module's own serial, keep region and
// preserved region in it) is saved there durably; when the module verifies, that image and
// every earlier one that waited for the module are removed. An image that stays marks a
// module whose last update did not finish: the next update of that module consults it and
// takes the module's own data from it, so that a re-run after any interruption ends as an
// uninterrupted run would have. The folder is $XDG_STATE_HOME/qbxmodflash, or
// $HOME/.local/state/qbxmodflash.
#pragma once

#include <limits.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/module_kinds.h"
#include "platform/crate_system.h"
#include "update/messages.h"

constexpr int FILE_NAME_SIZE = 256;

// A rescue image in the folder, as the journal of one module sees it.
struct WaitingImage {
    std::string name;   // the file name in the rescue folder
    std::string crate;  // the crate and slot it was saved for, as its name says
    int slot = 0;
    bool same_slot = false;     // saved for the crate and slot of this journal
    bool serial_own = false;    // its record says its serial was its module's own
    bool belongs = false;       // of this module (fit_waiting_images): removed when it verifies
    bool other_module = false;  // known to be another module's (fit_waiting_images)
};

// One module's entries in the journal: every rescue image in the folder (a module is known
// by what it holds, wherever it now sits), which of them are its own, and the one this
// update saved.
struct ModuleJournal {
    char folder[PATH_MAX];  // the rescue folder; empty when no folder can be named
    char crate[64];         // the crate reached, zero-terminated
    int slot;
    std::vector<WaitingImage> images;  // oldest first
    int resume_from;                   // the image the update resumes from, or -1
    int misfit_image;                  // the image a misfit names first, or -1
    bool misfit_image_whole;           // ... and it can be written back as it is
    char saved[FILE_NAME_SIZE];        // this update's own image; empty: none
};

// Keeps the crate list that a walk read, so that the names earlier versions gave images
// (alike for some distinct crates) count only where one listed crate maps to them.
void remember_listed_crates(const char list[MAX_CRATES][SERIAL_SIZE]);
// Forgets that list, as a process starts. For tests that run many walks in one process.
void forget_listed_crates();

// Fills `path` with the rescue folder's path. Returns false (path empty) when neither
// variable names a folder or the path does not fit.
bool rescue_folder_path(char *path, uint32_t size);

// Opens the rescue folder `folder` (a path rescue_folder_path gave), creating it with mode
// 0700 and syncing each new folder into its parent; refuses a symbolic link in its place and
// a folder that others may write to. Returns the descriptor, or -1 with *reason set.
int open_rescue_folder(char *folder, const char **reason);

// Prepares the journal of the module in `slot` of the crate reached, `crate_serial`, and
// lists every rescue image in the folder, oldest first: those named for this slot and those
// saved for any other, since a module may have been moved. Backups and other files are not
// rescue images. Returns 0; or says why through `reporter` and returns ERR_RESCUE when the
// rescue folder exists but cannot be read.
int open_journal(const char *crate_serial, int slot, ModuleJournal *journal,
                 const Reporter &reporter);

// How the waiting images fit the module.
constexpr int JOURNAL_MODULE_HOLDS_DATA =
    1;  // no image, or the module's valid block holds their data
constexpr int JOURNAL_RESUME_FROM_IMAGE = 2;  // the module is an interrupted write of an image
constexpr int JOURNAL_MISFIT = 3;             // they do not fit: nothing may be erased

// Reads the images and decides with fit_images how they fit the module (its whole flash,
// `flash_length` bytes): images of other kinds saved for other slots are passed by, an
// image of this slot that cannot be read is a misfit. Marks each image's `belongs` and
// `other_module`. For JOURNAL_RESUME_FROM_IMAGE sets resume_from, copies that image's info
// block to `block` and its preserved region to `save`. For JOURNAL_MISFIT `why` tells the
// reason. *module_is_image (may be null) tells whether the flash is byte for byte one of
// the module's images.
int fit_waiting_images(ModuleJournal *journal, const ModuleKind &kind, const unsigned char *flash,
                       uint32_t flash_length, unsigned char *block, unsigned char *save, char *why,
                       uint32_t why_size, bool *module_is_image = nullptr);

// Tells, in `why`, the first image that belongs to the module or waits for its slot (and is
// not known to be another module's) whose serial field, keep region or preserved region
// differ from those of `image` (`length` bytes of firmware of `kind`), or such an image that
// cannot be read. Returns true when one does. Call after fit_waiting_images.
bool waiting_data_differs(const ModuleJournal &journal, const ModuleKind &kind,
                          const unsigned char *image, uint32_t length, char *why,
                          uint32_t why_size);

// True when the file at `path` is one of the images in the rescue folder.
bool is_waiting_image(const ModuleJournal &journal, const char *path);

// The index in journal.images of the file at `path`, or -1 when it is none of them.
int waiting_image_index(const ModuleJournal &journal, const char *path);

// Says that the waiting images do not fit the module, why, and the two ways out: restoring
// the right image, or moving the images out of the rescue folder.
void report_misfit(const ModuleJournal &journal, const char *why, const Reporter &reporter);

// Says "Resuming from rescue image PATH for crate C, slot N: ...", naming the crate and slot
// the image was saved for when the module has moved.
void report_resume(const ModuleJournal &journal, const Reporter &reporter);

// Saves `length` bytes of `image` as a new file of mode 0600 in the rescue folder (created
// with mode 0700, each new folder synced into its parent), named after the crate, the slot
// and the UTC time (see module_file_name) with "-2", "-3"... added when that name is taken,
// so that no earlier image is ever replaced. The data is written under a temporary name,
// synced, renamed into place and the folder synced; temporary files that killed runs left
// are removed first. Its identity record (kind, serial, whence the serial `serial_from`, crate
// and slot) is saved beside it. Returns 0 and fills journal->saved; or prints "Error!
// Cannot save a rescue image ..." with what to fix in the folder on standard error and
// returns ERR_RESCUE, leaving no file behind. Messages go through `reporter`.
int save_rescue_image(ModuleJournal *journal, const ModuleKind &kind, const unsigned char *image,
                      uint32_t length, const char *serial_from, const Reporter &reporter);

// The state of a module whose whole flash (`flash`, of `kind`) was read in `slot` of crate
// `crate_serial`, for the record of a copy of it: STATE_INTERRUPTED with the images that wait
// for it when an image of the rescue folder belongs to it and the flash is none of them
// whole (or when the images do not fit it), else STATE_WHOLE. Returns 0, or ERR_RESCUE when
// the rescue folder cannot be read (said through `reporter`).
int module_state(const char *crate_serial, int slot, const ModuleKind &kind,
                 const unsigned char *flash, std::string *state,
                 std::vector<std::string> *waiting_images, const Reporter &reporter);

// Closes the journal of a module that verified: removes every image that belongs to it, the
// images waiting for its slot that are not known to be another module's, and this update's
// own, each with its record. A failure is only reported, through `reporter`.
void close_journal(ModuleJournal *journal, const Reporter &reporter);

// When this update saved an image: says "Rescue image: PATH, restore with: qbxmod restore
// --csn CRATE --slot N PATH\n", each word quoted for the shell where it needs it.
void report_rescue_image(const ModuleJournal &journal, const Reporter &reporter);

// "qbxmod restore --csn CRATE --slot N IMAGE", each word quoted for the shell where it
// needs it.
std::string restore_command_text(const char *crate_serial, int slot, const char *image);

// The full path of this update's own image, or the empty text when none was saved.
void saved_image_path(const ModuleJournal &journal, char *path, uint32_t size);

// The full path of image `index` of journal.images.
void waiting_image_path(const ModuleJournal &journal, int index, char *path, uint32_t size);

// A file name that names a module: "CRATE_slotN_" then `rest`, the crate serial with every
// byte other than a letter, a digit, '-' and '.' written as %HH (a leading '.' too, so that
// no name is hidden), so that distinct crates
// never share a name and the name gives crate and slot back. Returns false when it does not
// fit `size`.
bool module_file_name(const char *crate_serial, int slot, const char *rest, char *name,
                      uint32_t size);

// The current UTC time as "YYYYMMDDTHHMMSSZ", the time part of such names.
void utc_time_stamp(char *stamp, uint32_t size);

// Reads crate and slot back from a name that module_file_name made. Returns false for any
// other name.
bool module_of_file_name(const char *name, char *crate_serial, uint32_t size, int *slot);
