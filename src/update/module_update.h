// The update of one module: open it, read its info block and preserved region, consult the
// rescue images that wait for it, build the image (update/image_build.h), then the one write
// sequence: rescue image saved, erase, write with progress dots, read back, compare, history
// line, journal closed, image released, module closed. Also the plan of an update, found the
// same way without erasing anything. The steps themselves are in update/module_steps.h.
#pragma once

#include <limits.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/bytes.h"
#include "firmware/firmware.h"
#include "firmware/module_kinds.h"
#include "platform/qbxavrapi.h"
#include "update/history.h"
#include "update/journal.h"
#include "update/messages.h"
#include "update/module_data.h"
#include "update/module_facts.h"
#include "update/module_file_names.h"

struct ModuleWrite;

// The copy of a module that a BeforeErase step saved, named in the update's history line.
struct SavedCopy {
    std::string path;    // "" none saved
    std::string sha256;  // of the copy's bytes, hex
};

// A caller's step run with the module open and its image built, right before anything is
// saved or erased (a copy of the module kept elsewhere, told in *saved), given the write in
// hand (its journal names the crate reached and the slot). Its non-zero result ends the
// update there, with nothing erased, and is returned; say why through `reporter`.
struct BeforeErase {
    int (*run)(const ModuleWrite &write, const Reporter &reporter, void *context, SavedCopy *saved);
    void *context;
};

struct ModulePlan;

// The module an update writes, and with what.
struct UpdateTarget {
    const char *crate_serial = "";
    int slot = 0;
    const Firmware *firmware = nullptr;  // of a kind: read once, written from its image
    // An earlier plan of the module: its facts (the slot's module ID, its info block and
    // preserved region) are read again once it is open and must still be the plan's.
    const ModulePlan *planned = nullptr;
    const BeforeErase *before_erase = nullptr;  // run inside the window, before the save
    const HistoryRun *run = nullptr;            // who writes, for the history (null: nobody named)
    // The crate list of the walk that found the module, for its journal (open_journal); empty:
    // no earlier version's name of its slot counts as shared with another crate.
    ListedCrates listed = {};
};

// What became of an update, for a caller that reports it in its own words.
struct UpdateOutcome {
    bool opened = false;          // the module was opened (a failure after it is the module's)
    bool resumed = false;         // from a rescue image that waited for the module
    bool erased = false;          // the erase began (the image was saved)
    char rescue_image[PATH_MAX];  // the image left waiting after a failure, or empty
    std::string changed;          // with ERR_CHANGED: what differs from the plan
    // The history line of the update was appended (false when none was due: nothing erased).
    bool history_written = false;
};

// Updates the module of `target` with its firmware, narrating each step through
// `reporter`. Rescue images that wait for the module are consulted before anything is
// erased: the update resumes from them ("Resuming from rescue image ...") or, when they do
// not fit the module, erases nothing and returns ERR_RESCUE. Returns 0 (the close's result)
// when every step succeeded, and then no image waits for the module any more; otherwise the
// first failure: ERR_FILE_SIZE, ERR_LOAD_IMAGE, ERR_RESCUE, ERR_VERIFY,
// ERR_CHANGED (with `planned`: nothing erased, outcome->changed says what differs) or the
// AVR library's code. A module that was opened is closed exactly once; a failed close after
// an earlier failure is only reported. When the rescue image was saved and the write did not
// verify, its path and the command that restores it are said after the close. Each update
// whose erase began appends its line to the update history. `outcome` may be null.
int update_module(const UpdateTarget &target, const Reporter &reporter,
                  UpdateOutcome *outcome = nullptr);

// What an update of a module would do, found without erasing or writing anything.
struct ModulePlan {
    bool opened = false;                        // the module could be opened
    bool carried = false;                       // the module's serial and keep region go over
    bool resumes = false;                       // from a rescue image that waits for it
    bool current = false;                       // the module holds exactly the new image already
    std::string serial_before, version_before;  // of the module's valid block ("" without)
    std::string serial_after, version_after;    // of the image an update writes
    uint32_t image_length = 0;                  // bytes an update writes
    std::string serial_untrusted;  // the serial field of a block whose CRC fails ("" else)
    std::string serial_resumed;    // the serial of the image it resumes from ("" else)
    // The rescue image whose data the update takes (its path and digest; "" none): the act
    // refuses to erase when it is gone or changed.
    std::string resume_image, resume_sha256;
    // Where each part of the module's own data comes from (data_source_name); "" for a part
    // the kind does not have.
    std::string carried_serial, carried_keep, carried_preserved;
    DataSource carried_from = DataSource::none;  // whence the serial and keep region come
    std::vector<std::string> warnings;           // said before the erase
    ModuleFacts facts;  // what the plan rests on (the caller sets facts.mid from its crate list)
};

// Opens the module, reads its block and preserved region, consults the rescue images that
// wait for it and builds the image exactly as update_module would, then compares it with
// the module's flash and closes the module. Returns 0 with *plan filled; ERR_RESCUE when
// waiting images do not fit the module; the file's failures (ERR_FILE_SIZE,
// ERR_LOAD_IMAGE); or the library's code. Nothing is narrated; warnings and errors go to
// `reporter`. With target.planned (an earlier plan of the same module, not `plan`), the
// module's facts are compared with it first, as update_module does: ERR_CHANGED with
// *changed (may be null) telling what differs.
int plan_module_update(const UpdateTarget &target, const Reporter &reporter, ModulePlan *plan,
                       std::string *changed = nullptr);

// The write sequence of one open module, from its built image to its close.
struct ModuleWrite {
    AvrHandle *handle = nullptr;       // the module, open
    ModuleJournal *journal = nullptr;  // opened for the crate reached and the module's slot
    const ModuleKind *kind = nullptr;
    // What the module gets, whole words, sealed; released before the module is closed.
    Bytes *image = nullptr;
    // Whence the image's serial, for its rescue image's record; null when the image is one of
    // the waiting rescue images already (it is not saved again).
    const char *serial_from = nullptr;
    std::string version_before;         // of the module's valid block, for the history
    std::vector<std::string> warnings;  // said right before the erase
    const BeforeErase *before_erase = nullptr;
    // What the history line names: the file the image comes from (null: none) and who writes.
    const Firmware *firmware = nullptr;
    const HistoryRun *run = nullptr;  // null: no program named
};

// What the write sequence did.
struct WriteResult {
    bool erased = false;          // the erase began
    char rescue_image[PATH_MAX];  // the image left waiting after a failure, or empty
    // The history line of the update was appended; false when none was due (nothing erased)
    // and when it could not be (a warning said why): a module erased without it is unknown to
    // the history and to a rollback, though its result may be 0.
    bool history_written = false;
};

// Writes the image into the module, closing it in any case: inside the module's signal
// window `before_erase`, the rescue image saved, the warnings said, erase, write, read back
// and compare, the history line of an update whose erase began, the journal closed when the
// module verified, the image released (*write.image left empty), the module closed, and the
// restore line of a rescue image left waiting. `rc` is the caller's result so far: when it is
// not 0 nothing is written and the module is only closed. Returns the first failure (a failed
// close after it only reported); a history line that cannot be appended is no failure of the
// module, told in result->history_written instead. With
// QBX_TEST_KILL_AFTER_VERIFY in the environment the process kills itself right after a
// verify, before the history line: the tests' stand-in for a process killed there.
int write_module_image(const ModuleWrite &write, int rc, const Reporter &reporter,
                       WriteResult *result);
