// The rescue folder as a journal of module updates. Before a module is erased, the exact
// image about to be written (the new firmware with the module's own serial, keep region and
// preserved region in it) is saved there durably; when the module verifies, that image and
// every earlier one that waited for the module are removed. An image that stays marks a
// module whose last update did not finish: the next update of that module consults it and
// takes the module's own data from it, so that a re-run after any interruption ends as an
// uninterrupted run would have. The folder is the state folder (update/state_folder.h); the
// images' names are those of update/module_file_names.h, and what the journal tells the user
// is in update/journal_report.h.
#pragma once

#include <limits.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/module_kinds.h"
#include "platform/crate_system.h"
#include "update/messages.h"
#include "update/module_file_names.h"

// A rescue image in the folder, as the journal of one module sees it.
struct WaitingImage {
    std::string name;   // the file name in the rescue folder
    std::string crate;  // the crate and slot it was saved for, as its name says
    int slot = 0;
    bool same_slot = false;     // saved for the crate and slot of this journal
    bool serial_own = false;    // its record says its serial was its module's own
    bool belongs = false;       // of this module (fit_waiting_images): removed when it verifies
    bool other_module = false;  // known to be another module's (fit_waiting_images)
    // Read by fit_waiting_images (open_journal reads names only):
    bool has_record = false;   // its identity record was read: the next three are its
    std::string kind, serial;  // the kind and the printable serial its record names
    long writer = 0;  // a run still writes it (not this process, for this slot): its process
    bool record_read = false;  // its record was read for the decision under way
    long recorded_writer = 0;  // ... and the process it names (0: none)
    // Its name is an earlier version's that this crate shares with another: why, else empty.
    std::string ambiguous;
    bool spoken_for = false;  // its own slot still holds its module (fit_waiting_images)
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
    int saved_lock;                    // the descriptor that holds it for this run, or -1
    bool temporaries;  // the folder held temporary files as it was listed (killed runs')
    // The other ".bin" names of the folder (an earlier version's names of other slots,
    // backups), for a caller that places them itself (read_rescue_image_name).
    std::vector<std::string> other_names;
};

// Prepares the journal of the module in `slot` of the crate reached, `crate_serial`, and
// lists every rescue image in the folder, oldest first: those named for this slot and those
// saved for any other, since a module may have been moved. Only names are read here: the
// records and locks when a decision needs them. Backups and other files are not rescue
// images (their names go to other_names). Returns 0 (also when there is no folder: nothing
// waits); or says why through `reporter` and returns ERR_RESCUE when the folder cannot be
// read or is not private to this user, as saving requires. `listed` is the crate list of the
// walk that reached the crate: an earlier version's name of this slot that another crate of
// it maps to as well is marked `ambiguous` (read_rescue_image_name).
int open_journal(const char *crate_serial, int slot, const ListedCrates &listed,
                 ModuleJournal *journal, const Reporter &reporter);

// How the waiting images fit the module.
enum class JournalFit {
    module_holds_data,  // no image, or the module's valid block holds their data
    resume_from_image,  // the module is an interrupted write of an image
    misfit,             // they do not fit: nothing may be erased
};

// What the module in another slot holds, for an image saved for that slot.
enum class SlotHolds {
    module,     // a module of the kind: its whole flash was read
    no_module,  // an empty slot, or a module of another kind
    unknown,    // it could not be read (`why` tells)
};

// Reads the module of `kind` in `slot` of crate `crate_serial`, whole, into *flash.
struct SlotReader {
    SlotHolds (*read)(const char *crate_serial, int slot, const ModuleKind &kind,
                      std::vector<unsigned char> *flash, std::string *why, void *context);
    void *context;
};

// Reads the images that may be the module's and decides with fit_images how they fit the
// module (its whole flash, `flash_length` bytes). Images saved for other slots are passed by
// without reading their bytes when their record shows another kind or, beside a valid block,
// another serial; as are those a run still writes (this run's own included) and those that
// cannot be read. One that fits the module is still another's while its own slot holds a
// module that fits it: `slots` reads that slot (null: it cannot be told, and the module is
// refused). An image of this slot that cannot be read or that another run still writes is a
// misfit, as is a flash not read whole, and an image that cannot be compared for want of
// memory ("not enough memory to compare ..."). Marks each image's `belongs`, `other_module`
// and `spoken_for`. For resume_from_image sets resume_from, copies that image's info block
// to `block` and its preserved region to `save`. For misfit `why` tells the reason.
// *module_is_image (may be null) tells whether the flash is byte for byte one of the
// module's images.
JournalFit fit_waiting_images(ModuleJournal *journal, const ModuleKind &kind,
                              const unsigned char *flash, uint32_t flash_length,
                              unsigned char *block, unsigned char *save, char *why,
                              uint32_t why_size, bool *module_is_image = nullptr,
                              const SlotReader *slots = nullptr);

// Reads the records of the waiting images, as fit_waiting_images would, for a module whose
// own info block is `block` (of `kind`), and tells whether any image is left that
// fit_waiting_images must compare with the module's whole flash. When none is, every image is
// known to be another module's (marked as fit_waiting_images marks it) and the module holds
// its own data: its flash need not be read. Reads no image and nothing of the module.
bool waiting_images_need_flash(ModuleJournal *journal, const ModuleKind &kind,
                               const unsigned char *block);

// True for the images a report or the journal's close concerns: those of the module and
// those waiting for its slot that are not known to be another module's.
bool image_concerns_module(const WaitingImage &image);

// Tells, in `why`, the first image that belongs to the module or waits for its slot (and is
// not known to be another module's) whose serial field, keep region or preserved region
// differ from those of `image` (`length` bytes of firmware of `kind`), or such an image that
// cannot be read. Returns true when one does. Call after fit_waiting_images.
bool waiting_data_differs(const ModuleJournal &journal, const ModuleKind &kind,
                          const unsigned char *image, uint32_t length, char *why,
                          uint32_t why_size);

// The process of the run that still writes image `index` of journal.images (-1 when its
// record does not say), or 0 when no run holds it.
long image_writer(const ModuleJournal &journal, int index);

// The index in journal.images of the file at `path`, or -1 when it is none of them.
int waiting_image_index(const ModuleJournal &journal, const char *path);

// Saves `length` bytes of `image` as a new file of mode 0600 in the rescue folder (created
// with mode 0700, each new folder synced into its parent), named after the crate, the slot
// and the UTC time (see rescue_image_name) with "-2", "-3"... added when that name is taken,
// so that no earlier image is ever replaced. The data is written under a temporary name,
// synced, renamed into place and the folder synced; temporary files that killed runs left
// are removed first. Its identity record (kind, serial, whence the serial `serial_from`,
// crate, slot and this process) is saved beside it. The image is held for this run by a lock
// on it (journal->saved_lock) that only close_journal or the end of the process releases, so
// that no other run and no other module of this run takes it while the run may still write
// it. Returns 0 and fills journal->saved; or prints "Error! Cannot save a rescue image ..."
// with what to fix in the folder through `reporter` and returns ERR_RESCUE, leaving no file
// behind.
int save_rescue_image(ModuleJournal *journal, const ModuleKind &kind, const unsigned char *image,
                      uint32_t length, const char *serial_from, const Reporter &reporter);

// The state of a module whose whole flash (`flash`, of `kind`) was read in `slot` of crate
// `crate_serial`, for the record of a copy of it: STATE_INTERRUPTED with the images that wait
// for it when an image of the rescue folder belongs to it and the flash is none of them
// whole (or when the images do not fit it), else STATE_WHOLE. Returns 0; ERR_RESCUE when
// the rescue folder cannot be read (said through `reporter`); ERR_LOAD_IMAGE without memory.
// `listed` as for open_journal, `slots` as for fit_waiting_images.
int module_state(const char *crate_serial, int slot, const ListedCrates &listed,
                 const ModuleKind &kind, const unsigned char *flash, std::string *state,
                 std::vector<std::string> *waiting_images, const Reporter &reporter,
                 const SlotReader *slots = nullptr);

// Closes the journal of a module that verified: removes every image that belongs to it, the
// images waiting for its slot that are not known to be another module's, and this update's
// own, each with its record, through the folder's descriptor, and releases the lock on its
// own. Images spoken for by another slot or run are kept. A failure is only reported,
// through `reporter`.
void close_journal(ModuleJournal *journal, const Reporter &reporter);

// The full path of this update's own image, or the empty text when none was saved.
void saved_image_path(const ModuleJournal &journal, char *path, uint32_t size);

// The full path of image `index` of journal.images.
void waiting_image_path(const ModuleJournal &journal, int index, char *path, uint32_t size);
