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

#include "firmware/module_kinds.h"
#include "platform/crate_system.h"

constexpr int MAX_WAITING_IMAGES = 8;
constexpr int FILE_NAME_SIZE = 256;

// One module's entries in the journal: the images that wait for it and the one this
// update saved.
struct ModuleJournal {
    char folder[PATH_MAX];  // the rescue folder; empty when no folder can be named
    char crate[64];         // the crate reached, zero-terminated
    int slot;
    int waiting_count;
    char waiting[MAX_WAITING_IMAGES][FILE_NAME_SIZE];  // file names, oldest first
    char saved[FILE_NAME_SIZE];                        // this update's own image; empty: none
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
// finds the images that wait for it. Returns 0; or prints why on standard error and returns
// ERR_RESCUE when the rescue folder exists but cannot be read, or more images wait than
// one update takes.
int open_journal(const char *crate_serial, int slot, ModuleJournal *journal);

// How the waiting images fit the module.
constexpr int JOURNAL_MODULE_HOLDS_DATA = 1;  // the module's valid block holds their data
constexpr int JOURNAL_RESUME_FROM_IMAGE = 2;  // the module is an interrupted write of the newest
constexpr int JOURNAL_MISFIT = 3;             // they do not fit: nothing may be erased

// Decides whether an update may resume from the waiting images: every one must be firmware
// of `kind` and all must hold the same serial field, keep region and preserved region; the
// module (its whole flash, `flash_length` bytes) must either hold a valid block with exactly
// that data or be an erased or partly written copy of the newest image. For
// JOURNAL_RESUME_FROM_IMAGE the newest image's info block is copied to `block` and its
// preserved region to `save`. For JOURNAL_MISFIT `why` tells the reason. ERR_LOAD_IMAGE
// when an image cannot be read (the reason is printed).
int fit_waiting_images(const ModuleJournal &journal, const ModuleKind &kind,
                       const unsigned char *flash, uint32_t flash_length, unsigned char *block,
                       unsigned char *save, char *why, uint32_t why_size);

// Tells, in `why`, the first waiting image whose serial field, keep region or preserved
// region differ from those of `image` (`length` bytes of firmware of `kind`), or an image
// that cannot be read. Returns true when one does.
bool waiting_data_differs(const ModuleJournal &journal, const ModuleKind &kind,
                          const unsigned char *image, uint32_t length, char *why,
                          uint32_t why_size);

// True when the file at `path` is one of the waiting images.
bool is_waiting_image(const ModuleJournal &journal, const char *path);

// Prints on standard error that the waiting images do not fit the module, why, and the two
// ways out: restoring the right image, or moving the images out of the rescue folder.
void report_misfit(const ModuleJournal &journal, const char *why);

// Prints "Resuming from rescue image PATH for crate C, slot N: ..." on standard error.
void report_resume(const ModuleJournal &journal);

// Saves `length` bytes of `image` as a new file of mode 0600 in the rescue folder (created
// with mode 0700, each new folder synced into its parent), named after the crate, the slot
// and the UTC time (see module_file_name) with "-2", "-3"... added when that name is taken,
// so that no earlier image is ever replaced. The data is written under a temporary name,
// synced, renamed into place and the folder synced; temporary files that killed runs left
// are removed first. Returns 0 and fills journal->saved; or prints "Error! Cannot save
// rescue image PATH: REASON..." with a hint on standard error and returns ERR_RESCUE,
// leaving no file behind.
int save_rescue_image(ModuleJournal *journal, const unsigned char *image, uint32_t length);

// Closes the journal of a module that verified: removes every waiting image and this
// update's own. A failure is only reported.
void close_journal(ModuleJournal *journal);

// When this update saved an image: prints "Rescue image: PATH, restore with: qbxmod restore
// --csn CRATE --slot N PATH\n" on standard error, each word quoted for the shell where it
// needs it.
void report_rescue_image(const ModuleJournal &journal);

// "qbxmod restore --csn CRATE --slot N IMAGE", each word quoted for the shell where it
// needs it.
std::string restore_command(const char *crate_serial, int slot, const char *image);

// The full path of this update's own image, or the empty text when none was saved.
void saved_image_path(const ModuleJournal &journal, char *path, uint32_t size);

// The full path of waiting image `index`.
void waiting_image_path(const ModuleJournal &journal, int index, char *path, uint32_t size);

// A file name that names a module: "CRATE_slotN_" then `rest`, the crate serial with every
// byte other than a letter, a digit, '-' and '.' written as %HH, so that distinct crates
// never share a name and the name gives crate and slot back. Returns false when it does not
// fit `size`.
bool module_file_name(const char *crate_serial, int slot, const char *rest, char *name,
                      uint32_t size);

// The current UTC time as "YYYYMMDDTHHMMSSZ", the time part of such names.
void utc_time_stamp(char *stamp, uint32_t size);

// Reads crate and slot back from a name that module_file_name made. Returns false for any
// other name.
bool module_of_file_name(const char *name, char *crate_serial, uint32_t size, int *slot);
