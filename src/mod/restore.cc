// qbxmod restore: writes an image file into a module exactly as it stands, after checking
// that it is firmware of the slot's kind, of a size the kind accepts, and (unless
// --force) of this module's own serial.
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include "firmware/firmware.h"
#include "firmware/identify.h"
#include "firmware/info_block.h"
#include "mod/commands.h"
#include "platform/qbxapi.h"
#include "platform/qbxavrapi.h"
#include "update/crate_walk.h"
#include "update/history.h"
#include "update/image_record.h"
#include "update/journal.h"
#include "update/journal_report.h"
#include "update/module_facts.h"
#include "update/module_update.h"
#include "update/run_guard.h"

static const char restore_help[] =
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
    "Exit status: 0 written and verified; 1 failed (the messages say how far it got);\n"
    "2 wrong command line; 3 refused, the module untouched.\n";

static int parse_restore(int argc, char **argv, CommandOptions *options, const char **file) {
    if (parse_command_options("restore", "csfvh", restore_help, argc, argv, options) != 0)
        return EXIT_USAGE;
    if (options->help) return 0;
    if (options->csn[0] == '\0' || options->slot == 0)
        return usage_error("restore", "name the module with --csn and --slot");
    if (argc - optind != 1) return usage_error("restore", "name exactly one image file");
    *file = argv[optind];
    return 0;
}

struct SlotLookup {
    int slot;
    bool found;
    int code;  // the crate's failure, if any
    uint16_t mid;
};

static bool look_up_slot(const CrateVisit &crate, void *context) {
    SlotLookup *lookup = static_cast<SlotLookup *>(context);
    lookup->found = true;
    if (crate.failed_step != 0) {
        lookup->code = crate.code;
        fprintf(stderr, "Crate %s: %s\n", crate.serial, crate_failure_text(crate).c_str());
    } else {
        lookup->mid = crate.slot_mids[lookup->slot - 1];
    }
    return false;
}

// The slot's module ID through the crate walk. Returns 0, EXIT_FAILED when the server or
// the crate failed, EXIT_REFUSED when no such crate is listed.
static int find_slot_mid(const char *csn, int slot, uint16_t *mid) {
    SlotLookup lookup = {slot, false, 0, 0};
    const int rc = walk_crates(csn, look_up_slot, &lookup);
    if (rc != 0) {
        fprintf(stderr, "\n");  // the walk's message leaves its line open
        return EXIT_FAILED;
    }
    if (!lookup.found) {
        fprintf(stderr, "Error! The crate server lists no crate %s.\n", csn);
        return EXIT_REFUSED;
    }
    if (lookup.code != 0) return EXIT_FAILED;
    *mid = lookup.mid;
    return 0;
}

// Reads the image file once, whole, and checks it against the slot: every later step (the
// size, the SHA-256, the bytes written) takes that one read. Returns 0 with the buffers
// filled and *mid the slot's module ID, or an exit status after saying why.
static int load_restore_image(const CommandOptions &options, const char *path,
                              const ModuleKind **kind, unsigned char **image,
                              unsigned char **readback, uint32_t *length, uint32_t *file_length,
                              char sha256[65], uint16_t *mid) {
    Firmware firmware;
    std::string reason;
    if (!read_firmware(path, &firmware, &reason)) {
        fprintf(stderr, "Error! Cannot open image file %s: %s.\n", path, reason.c_str());
        return EXIT_REFUSED;
    }
    memcpy(sha256, firmware.sha256, sizeof firmware.sha256);
    // The file's own size: the image is rounded up to whole words, the checks are not.
    *file_length = static_cast<uint32_t>(firmware.bytes.size());
    FILE *file = firmware_stream(firmware);
    int status = 0;
    if (file == nullptr) {
        fprintf(stderr, "Error! Unsupported firmware file...\n");  // an empty file
        status = EXIT_REFUSED;
    }
    if (status == 0 && identify_firmware(file, kind, options.verbose) != 0) status = EXIT_REFUSED;
    if (status == 0 && read_image_file(file, **kind, 0, image, readback, length) != 0)
        status = EXIT_REFUSED;
    if (file != nullptr) fclose(file);
    if (status == 0) status = find_slot_mid(options.csn, options.slot, mid);
    if (status == 0 && !slot_holds_kind(*mid, **kind)) status = EXIT_REFUSED;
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
                path, crate, slot, options.csn, options.slot);
        return false;
    }
    if (kind.save_size != 0 && length < kind.save_addr + kind.save_size) {
        fprintf(stderr,
                "Error! %s stops at %u bytes, short of the %s's preserved region (0x%x to "
                "0x%x): writing it would erase the region. Nothing was written; use --force to "
                "write it all the same.\n",
                path, length, kind.name, kind.save_addr, kind.save_addr + kind.save_size);
        return false;
    }
    if (length % 2 != 0) {
        fprintf(stderr,
                "Error! %s holds %u bytes, not whole 16-bit words: it is no whole image of a "
                "%s. Nothing was written; use --force to write it all the same (its last "
                "byte then goes with an erased byte).\n",
                path, length, kind.name);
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
                path);
        return false;
    }
    return true;
}

// A module whose block is valid holds its own serial; an image of another serial would
// put another module's data into it.
static bool serial_differs(const unsigned char *image, const ModuleKind &kind) {
    if (kind.serial_size == 0) return false;
    const unsigned char *file_block = image + kind.info_addr;
    const int file_length = field_text_length(file_block, kind.serial_offset, kind.serial_size);
    const int module_length = field_text_length(info_buffer, kind.serial_offset, kind.serial_size);
    return file_length != module_length ||
           memcmp(file_block + kind.serial_offset, info_buffer + kind.serial_offset,
                  static_cast<size_t>(file_length)) != 0;
}

// Reads the module's whole flash and marks which images of the rescue folder are its own.
// A misfit only marks: writing a chosen image is the way out of one. Returns 0 or the
// library's code (reported), -1 without memory.
static int fit_module_images(AvrHandle *handle, const ModuleKind &kind, ModuleJournal *journal) {
    const uint32_t length = 2 * kind.flash_words;
    unsigned char *flash = static_cast<unsigned char *>(malloc(length + INFO_BUFFER_SIZE));
    if (flash == nullptr) {
        fprintf(stderr, "Memory allocation error!\n");
        return -1;
    }
    // The block and region an image would give go to scratch room: restore carries nothing.
    unsigned char *scratch = flash + length;
    unsigned char save[SAVE_BUFFER_SIZE];
    const int rc = read_flash(handle, flash, kind.flash_words, 0, 0);
    char why[1024] = "";
    if (rc == 0) fit_waiting_images(journal, kind, flash, length, scratch, save, why, sizeof why);
    free(flash);
    return rc;
}

int restore_command(int argc, char **argv) {
    CommandOptions options;
    const char *path = "";
    const int usage = parse_restore(argc, argv, &options, &path);
    if (usage != 0) return usage;
    if (options.help) return EXIT_DONE;

    const ModuleKind *kind = nullptr;
    unsigned char *image = nullptr;
    unsigned char *readback = nullptr;
    uint32_t length = 0;
    uint32_t file_length = 0;
    char sha256[65] = "";
    uint16_t mid = 0;
    int status = load_restore_image(options, path, &kind, &image, &readback, &length, &file_length,
                                    sha256, &mid);
    if (status == 0 && !options.force && !file_fits_slot(options, path, *kind, file_length))
        status = EXIT_REFUSED;
    AvrHandle handle;
    bool opened = false;
    int rc = 0;
    if (status == 0) {
        rc = open_module(&handle, "restore", options.csn, options.slot, options.verbose);
        opened = rc == 0;
        if (!opened) status = EXIT_FAILED;
    }
    ModuleJournal journal = {};
    if (status == 0 && open_journal(handle.crate.crate_serial, options.slot, &journal) != 0)
        status = EXIT_FAILED;
    BlockCheck check = {BLOCK_BAD_CRC, 0, 0};
    if (status == 0 && read_module_data(&handle, *kind, options.verbose, &check) != 0)
        status = EXIT_FAILED;
    const std::string version_before =
        status == 0 && check.state == BLOCK_VALID ? version_text(info_buffer, *kind) : "";
    if (status == 0 && check.state == BLOCK_VALID && serial_differs(image, *kind) &&
        !options.force) {
        const unsigned char *file_block = image + kind->info_addr;
        fprintf(stderr,
                "Error! The module's serial is %s, the image's %s: the image holds another "
                "module's data. Nothing was written; use --force to write it all the same.\n",
                field_text(info_buffer, kind->serial_offset, kind->serial_size).c_str(),
                field_text(file_block, kind->serial_offset, kind->serial_size).c_str());
        status = EXIT_REFUSED;
    }
    char why[1024] = "";
    // Which images are the module's, wherever they were saved: the module's whole flash
    // against every image. The file itself, when it is one of them, is the user's choice.
    const int chosen = status == 0 ? waiting_image_index(journal, path) : -1;
    if (status == 0 && !journal.images.empty() && fit_module_images(&handle, *kind, &journal) != 0)
        status = EXIT_FAILED;
    if (chosen >= 0) journal.images[static_cast<size_t>(chosen)].belongs = true;
    if (status == 0 && !options.force && chosen < 0 &&
        waiting_data_differs(journal, *kind, image, length, why, sizeof why)) {
        fprintf(stderr,
                "Error! Crate %s, slot %d: %s. Writing %s would drop the newer data. Nothing "
                "was written; restore that image instead, or use --force to write it all the "
                "same.\n",
                options.csn, options.slot, why, path);
        status = EXIT_REFUSED;
    }
    // Right before the erase: the slot must still hold the module checked above.
    uint16_t mid_now = 0;
    if (status == 0) {
        const int mid_rc = read_slot_mid(options.csn, options.slot, &mid_now);
        if (mid_rc != 0) {
            fprintf(stderr, "Error! Cannot read the module list of crate %s. Error %d: %s!\n",
                    options.csn, mid_rc, QBX_GetErrorString(mid_rc));
            status = EXIT_FAILED;
        } else if (mid_now != mid) {
            ModuleFacts checked, now;
            checked.mid = mid;
            now.mid = mid_now;
            fprintf(stderr,
                    "Error! Crate %s, slot %d changed since it was checked: %s. Nothing was "
                    "written.\n",
                    options.csn, options.slot, facts_changes(checked, now, *kind).c_str());
            status = EXIT_REFUSED;
        }
    }
    // From the rescue image to the close no signal reaches the process: the module is
    // never left half written.
    enter_module_window();
    // An interrupted restore leaves its image in the journal, as an update does.
    if (status == 0 && chosen < 0 &&
        save_rescue_image(&journal, *kind, image, length, SERIAL_FROM_IMAGE) != 0)
        status = EXIT_FAILED;
    if (status == 0) {
        set_history_firmware("qbxmod restore", path, sha256);
        rc = program_flash(&handle, image, readback, length, options.verbose);
        if (rc != 0) status = EXIT_FAILED;
        record_update(handle.crate.crate_serial, options.slot, *kind, version_before, image, rc);
    }
    if (status == 0) close_journal(&journal);
    free(readback);
    free(image);
    if (opened && close_module(&handle, rc, options.verbose) != 0 && status == 0)
        status = EXIT_FAILED;
    if (opened) report_rescue_image(journal);
    leave_module_window();
    if (status == 0)
        printf("%sModule in crate %s, slot %d restored from %s and verified.\n",
               options.verbose ? "" : "\n", options.csn, options.slot, path);
    return status;
}
