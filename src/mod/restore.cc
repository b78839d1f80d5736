// qbxmod restore: writes an image file into a module exactly as it stands, after checking
// that it is firmware of the slot's kind, of a size the kind accepts, and (unless
// --force) of this module's own serial.
#include <errno.h>
#include <string.h>

#include "firmware/block_text.h"
#include "firmware/firmware.h"
#include "firmware/identify.h"
#include "firmware/info_block.h"
#include "firmware/safe_text.h"
#include "mod/commands.h"
#include "mod/text.h"
#include "platform/qbxapi.h"
#include "platform/qbxavrapi.h"
#include "update/crate_walk.h"
#include "update/history.h"
#include "update/image_build.h"
#include "update/image_record.h"
#include "update/journal.h"
#include "update/journal_report.h"
#include "update/module_facts.h"
#include "update/module_steps.h"
#include "update/module_update.h"
#include "update/run_guard.h"

const char restore_help[] =
    "Usage: qbxmod restore [-v] [--force] --csn CRATE --slot N FILE\n"
    "\n"
    "Writes FILE into the module in slot N of crate CRATE exactly as it stands: no data of\n"
    "the module is carried over and the info block is not sealed anew. FILE is a rescue\n"
    "image that qbxmodflash left, a backup from 'qbxmod backup', or any full image of the\n"
    "module's kind. It must be firmware of the slot's kind, of a size the kind accepts;\n"
    "when the module's info block is valid, its serial must be FILE's. Refused too, unless\n"
    "--force: a FILE whose name says it is of another crate or slot, a FILE that stops\n"
    "short of the kind's preserved region or holds an odd number of bytes, a backup taken\n"
    "from a module whose update had not finished (its record says so), and a FILE whose\n"
    "module data differ from those of a rescue image of the module (found by what the\n"
    "module holds, wherever it was saved) unless FILE is one of the rescue images. Before\n"
    "the erase FILE is saved as the module's rescue image (unless it is one already); when\n"
    "the module verifies, every rescue image of it is removed. Then the module is erased,\n"
    "written, read back and compared.\n"
    "\n"
    "  -c, --csn=CRATE   the crate's serial\n"
    "  -s, --slot=N      the module's slot, 1 to 16\n"
    "  -f, --force       write FILE even when one of the checks above refuses it\n"
    "  -v, --verbose     narrate each step\n"
    "  -h, --help        print this help\n"
    "\n"
    "Exit status: 0 written and verified; 1 failed (the messages say how far it got), or\n"
    "written and verified but its history line could not be written; 2 wrong command line;\n"
    "3 refused, the module untouched.\n";

// Checks the command line: the module, and one image file. Returns 0 or EXIT_USAGE.
static int check_restore(const CommandOptions &options, const std::vector<const char *> &files) {
    if (options.csn[0] == '\0' || options.slot == 0)
        return usage_error(options, "restore", "name the module with --csn and --slot");
    if (files.size() != 1) return usage_error(options, "restore", "name exactly one image file");
    return 0;
}

struct SlotLookup {
    int slot;
    bool found;
    int code;  // the crate's failure, if any
    uint16_t mid;
    ListedCrates listed = {};  // the walk's crate list
};

static bool look_up_slot(const CrateVisit &crate, void *context) {
    SlotLookup *lookup = static_cast<SlotLookup *>(context);
    lookup->found = true;
    lookup->listed = *crate.listed;
    if (crate.failed_step != 0) {
        lookup->code = crate.code;
        fprintf(stderr, "Crate %s: %s\n", safe_text(crate.serial).c_str(),
                crate_failure_text(crate).c_str());
    } else {
        lookup->mid = crate.slot_mids[lookup->slot - 1];
    }
    return false;
}

// The slot's module ID and the crate list through the crate walk. Returns 0, EXIT_FAILED when
// the server or the crate failed, EXIT_REFUSED when no such crate is listed.
static int find_slot_mid(const char *csn, int slot, uint16_t *mid, ListedCrates *listed) {
    SlotLookup lookup = {slot, false, 0, 0, {}};
    const int rc = walk_crates(csn, look_up_slot, &lookup, run_reporter(false));
    if (rc != 0) {
        fprintf(stderr, "\n");  // the walk's message leaves its line open
        return EXIT_FAILED;
    }
    if (!lookup.found) {
        fprintf(stderr, "Error! The crate server lists no crate %s.\n", safe_text(csn).c_str());
        return EXIT_REFUSED;
    }
    if (lookup.code != 0) return EXIT_FAILED;
    *mid = lookup.mid;
    *listed = lookup.listed;
    return 0;
}

// The image file as read once, whole, and what the slot holds: every later step (the
// size, the SHA-256, the bytes written) takes that one read.
struct RestoreImage {
    Firmware file;             // the file's bytes, kind, block and SHA-256
    Bytes image;               // its bytes in whole words, as they are written
    uint16_t mid = 0;          // the slot's module ID
    ListedCrates listed = {};  // the crate list of the walk that found the slot
};

// Reads the image file and checks it against the slot. Returns 0 with *restore filled, or
// an exit status after saying why.
static int load_restore_image(const CommandOptions &options, const char *path,
                              const Reporter &reporter, RestoreImage *restore) {
    std::string reason;
    if (!read_firmware(path, RAW_IMAGES_ONLY, &restore->file, &reason)) {
        fprintf(stderr, "Error! Cannot open image file %s: %s.\n", safe_text(path).c_str(),
                safe_text(reason).c_str());
        return EXIT_REFUSED;
    }
    const ModuleKind *kind = restore->file.kind;
    if (kind == nullptr) {
        fprintf(stderr, "Error! Unsupported firmware file...\n");
        return EXIT_REFUSED;
    }
    if (options.verbose) {
        printf("%s\n", identified_text(firmware_identification(restore->file)).c_str());
        fflush(stdout);
    }
    int status = 0;
    if (firmware_image(restore->file, *kind, reporter, &restore->image) != 0) status = EXIT_REFUSED;
    if (status == 0)
        status = find_slot_mid(options.csn, options.slot, &restore->mid, &restore->listed);
    if (status == 0 && !slot_holds_kind(restore->mid, *kind)) status = EXIT_REFUSED;
    return status;
}

// Refusals that the file alone gives: a name that says it belongs to another module, and an
// image that stops short of the kind's preserved region (writing it would erase the region).
static bool file_fits_slot(const CommandOptions &options, const char *path, const ModuleKind &kind,
                           uint32_t length) {
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    char crate[64];
    int slot = 0;
    if (module_of_file_name(name, crate, sizeof crate, &slot) &&
        (slot != options.slot || strcmp(crate, options.csn) != 0)) {
        fprintf(stderr,
                "Error! %s is named for crate %s, slot %d, not crate %s, slot %d. Nothing was "
                "written; use --force to write it all the same.\n",
                safe_text(path).c_str(), safe_text(crate).c_str(), slot,
                safe_text(options.csn).c_str(), options.slot);
        return false;
    }
    if (kind.save_size != 0 && length < kind.save_addr + kind.save_size) {
        fprintf(stderr,
                "Error! %s stops at %u bytes, short of the %s's preserved region (0x%x to "
                "0x%x): writing it would erase the region. Nothing was written; use --force to "
                "write it all the same.\n",
                safe_text(path).c_str(), length, kind.name, kind.save_addr,
                kind.save_addr + kind.save_size);
        return false;
    }
    if (length % 2 != 0) {
        fprintf(stderr,
                "Error! %s holds %u bytes, not whole 16-bit words: it is no whole image of a "
                "%s. Nothing was written; use --force to write it all the same (its last "
                "byte then goes with an erased byte).\n",
                safe_text(path).c_str(), length, kind.name);
        return false;
    }
    // A backup of a module whose update had not finished holds a half-written state.
    ImageRecord record;
    if (read_image_record(path, &record) && record.state == STATE_INTERRUPTED) {
        fprintf(stderr,
                "Error! %s was taken from an interrupted module (a rescue image waited for it "
                "then): it holds a half-written state, not the module's own data. Nothing was "
                "written; restore the rescue image that waited, or an earlier backup, or use "
                "--force to write it all the same.\n",
                safe_text(path).c_str());
        return false;
    }
    return true;
}

// A module whose block is valid holds its own serial; an image of another serial would
// put another module's data into it.
static bool serial_differs(const Bytes &image, const ModuleData &module, const ModuleKind &kind) {
    if (kind.serial_size == 0) return false;
    const unsigned char *file_block = image.data() + kind.info_addr;
    const unsigned char *own = module.block.data();
    const int file_length = field_text_length(file_block, kind.serial_offset, kind.serial_size);
    const int module_length = field_text_length(own, kind.serial_offset, kind.serial_size);
    return file_length != module_length ||
           memcmp(file_block + kind.serial_offset, own + kind.serial_offset,
                  static_cast<size_t>(file_length)) != 0;
}

// Reads the module's whole flash and marks which images of the rescue folder are its own.
// A misfit only marks: writing a chosen image is the way out of one. Returns 0 or the
// library's code (reported).
static int fit_module_images(AvrHandle *handle, const ModuleKind &kind, const Reporter &reporter,
                             ModuleJournal *journal) {
    Bytes flash;
    // A read of its own, not a step of the narration.
    const int rc = read_whole_flash(handle, kind, without_narration(reporter), &flash);
    if (rc != 0) return rc;
    // The block and region an image would give go to scratch room: restore carries nothing.
    Bytes block(INFO_BUFFER_SIZE);
    Bytes save(SAVE_BUFFER_SIZE);
    char why[1024] = "";
    fit_waiting_images(journal, kind, flash.data(), static_cast<uint32_t>(flash.size()),
                       block.data(), save.data(), why, sizeof why, nullptr, module_slot_reader());
    return 0;
}

int restore_command(const CommandOptions &options, const std::vector<const char *> &files) {
    const int usage = check_restore(options, files);
    if (usage != 0) return usage;
    const char *path = files[0];
    const Reporter reporter = run_reporter(options.verbose != 0);

    RestoreImage restore;
    int status = load_restore_image(options, path, reporter, &restore);
    const ModuleKind *kind = restore.file.kind;
    Bytes &image = restore.image;
    if (status == 0 && !options.force &&
        !file_fits_slot(options, path, *kind, static_cast<uint32_t>(restore.file.bytes.size())))
        status = EXIT_REFUSED;
    AvrHandle handle;
    bool opened = false;
    if (status == 0) {
        opened = open_module(&handle, "restore", options.csn, options.slot, reporter) == 0;
        if (!opened) status = EXIT_FAILED;
    }
    ModuleJournal journal = {};
    if (status == 0 && open_journal(handle.crate.crate_serial, options.slot, restore.listed,
                                    &journal, reporter) != 0)
        status = EXIT_FAILED;
    ModuleData module;
    if (status == 0 && read_module_data(&handle, *kind, reporter, &module) != 0)
        status = EXIT_FAILED;
    const bool module_valid = status == 0 && module.check.state == BlockState::valid;
    if (module_valid && serial_differs(image, module, *kind) && !options.force) {
        const unsigned char *file_block = image.data() + kind->info_addr;
        fprintf(stderr,
                "Error! The module's serial is %s, the image's %s: the image holds another "
                "module's data. Nothing was written; use --force to write it all the same.\n",
                field_text(module.block.data(), kind->serial_offset, kind->serial_size).c_str(),
                field_text(file_block, kind->serial_offset, kind->serial_size).c_str());
        status = EXIT_REFUSED;
    }
    char why[1024] = "";
    // Which images are the module's, wherever they were saved: the module's whole flash
    // against every image. The file itself, when it is one of them, is the user's choice.
    const int chosen = status == 0 ? waiting_image_index(journal, path) : -1;
    if (status == 0 && !journal.images.empty() &&
        fit_module_images(&handle, *kind, reporter, &journal) != 0)
        status = EXIT_FAILED;
    if (chosen >= 0) journal.images[static_cast<size_t>(chosen)].belongs = true;
    if (status == 0 && !options.force && chosen < 0 &&
        waiting_data_differs(journal, *kind, image.data(), static_cast<uint32_t>(image.size()), why,
                             sizeof why)) {
        fprintf(stderr,
                "Error! Crate %s, slot %d: %s. Writing %s would drop the newer data. Nothing "
                "was written; restore that image instead, or use --force to write it all the "
                "same.\n",
                safe_text(options.csn).c_str(), options.slot, safe_text(why).c_str(),
                safe_text(path).c_str());
        status = EXIT_REFUSED;
    }
    // Right before the erase: the slot must still hold the module checked above.
    uint16_t mid_now = 0;
    if (status == 0) {
        const int mid_rc = read_slot_mid(options.csn, options.slot, &mid_now);
        if (mid_rc != 0) {
            fprintf(stderr, "Error! Cannot read the module list of crate %s. Error %d: %s!\n",
                    safe_text(options.csn).c_str(), mid_rc, QBX_GetErrorString(mid_rc));
            status = EXIT_FAILED;
        } else if (mid_now != restore.mid) {
            ModuleFacts checked, now;
            checked.mid = restore.mid;
            now.mid = mid_now;
            fprintf(stderr,
                    "Error! Crate %s, slot %d changed since it was checked: %s. Nothing was "
                    "written.\n",
                    safe_text(options.csn).c_str(), options.slot,
                    facts_changes(checked, now, *kind).c_str());
            status = EXIT_REFUSED;
        }
    }
    bool history_missing = false;  // written and verified, without its history line
    if (opened) {
        const HistoryRun restoring = {"qbxmod restore", "", ""};
        ModuleWrite write;
        write.firmware = &restore.file;
        write.run = &restoring;
        write.handle = &handle;
        write.journal = &journal;
        write.kind = kind;
        write.image = &image;
        // An interrupted restore leaves its image in the journal, as an update does; an image
        // chosen from the journal waits there already.
        write.serial_from = chosen < 0 ? SERIAL_FROM_IMAGE : nullptr;
        write.version_before = module_valid ? version_text(module.block.data(), *kind) : "";
        WriteResult written;
        // The checks' refusal writes nothing and only closes the module.
        if (write_module_image(write, status, reporter, &written) != 0 && status == 0)
            status = EXIT_FAILED;
        history_missing = status == 0 && !written.history_written;
    }
    if (status == 0)
        printf("%sModule in crate %s, slot %d restored from %s and verified.\n",
               options.verbose ? "" : "\n", safe_text(options.csn).c_str(), options.slot,
               safe_text(path).c_str());
    // Written and verified, but unknown to the history: the restore's record is lost, which
    // its status must not call a success.
    if (history_missing) {
        fflush(stdout);
        fprintf(stderr,
                "Error! The module was written but its update history could not be: qbxmod "
                "history does not know this restore; free room for %s (or fix what the "
                "warning says).\n",
                history_file_text().c_str());
        status = EXIT_FAILED;
    }
    return status;
}
