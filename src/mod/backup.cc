// qbxmod backup: reads the whole flash of modules (one read each; nothing is erased or
// written) and saves each as a raw image file that 'qbxmod restore' takes as it is.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/info_block.h"
#include "firmware/safe_text.h"
#include "firmware/sha256.h"
#include "mod/commands.h"
#include "mod/module_backup.h"
#include "mod/text.h"
#include "platform/qbxavrapi.h"
#include "update/crate_walk.h"
#include "update/durable_file.h"
#include "update/image_record.h"
#include "update/journal.h"
#include "update/module_steps.h"
#include "update/run_guard.h"
#include "update/state_folder.h"

const char backup_help[] =
    "Usage: qbxmod backup (--csn CRATE --slot N | --all [--csn CRATE]) [-o PATH] [--force]\n"
    "\n"
    "Reads the whole flash of the chosen modules and saves each as a raw image file named\n"
    "CRATE_slotN_KIND_YYYYMMDDTHHMMSSZ.bin (UTC; in CRATE every byte other than a letter, a\n"
    "digit, '-' and '.' is written %HH): a later backup into the same folder adds files and\n"
    "never replaces one. Beside each file its record, NAME.json, tells kind, serial, crate,\n"
    "slot, the file's SHA-256 and size and the module's state: a module whose update did\n"
    "not finish (a rescue image waits for it) is saved with a warning and marked\n"
    "\"interrupted\", and 'qbxmod restore' refuses such a file without --force. Nothing is\n"
    "erased or written in the modules. A backup is a full image of the module's kind:\n"
    "'qbxmod restore' writes it back as it is. Take one of every module before a mass\n"
    "update with 'qbxmodflash --all'. The rescue folder is refused as the destination.\n"
    "\n"
    "  -c, --csn=CRATE    the crate (with --all: only this crate)\n"
    "  -s, --slot=N       the module's slot, 1 to 16\n"
    "      --all          every module of a supported kind in every crate\n"
    "  -o, --output=PATH  a folder for the files (created when missing; default: the\n"
    "                     current folder), or for one module a file name\n"
    "  -f, --force        with -o FILE: replace FILE when it exists; otherwise it is\n"
    "                     kept and the module counts as failed\n"
    "  -h, --help         print this help\n"
    "\n"
    "Files are written under a temporary name, synced and renamed into place.\n"
    "Exit status: 0 every chosen module saved; 1 a module or crate failed, or none was\n"
    "found; 2 wrong command line (the rescue folder as destination too).\n";

// Where files go: an open folder, and the one file name given with -o (else empty).
struct Destination {
    int dir;
    std::string dir_path;
    std::string file_name;
};

// A line of the crate for standard output, held until the folder is synced: a module's
// files saved, their names not yet synced into the folder (`name` not empty), or a slot
// passed by, kept in its place among them.
struct UnsyncedLine {
    std::string text;     // the line to print once the folder is synced
    std::string name;     // the saved file, else empty
    std::string failure;  // a saved module's line when the sync fails, up to the reason
    bool replaced;        // an earlier file of the name (-o FILE --force) was replaced
};

struct Backup {
    const CommandOptions *options;
    Destination destination;
    int saved;
    bool failed;
    std::vector<UnsyncedLine> unsynced;  // the crate's lines since the folder's last sync
};

// Checks the command line: no operand, and one module or --all. Returns 0 or EXIT_USAGE.
static int check_backup(const CommandOptions &options, const std::vector<const char *> &operands) {
    if (!operands.empty())
        return usage_error(options, "backup", "unexpected argument ", operands[0]);
    const bool one = options.csn[0] != '\0' && options.slot != 0;
    if (options.all ? options.slot != 0 : !one)
        return usage_error(options, "backup", "choose --csn CRATE --slot N, or --all");
    return 0;
}

// Opens the folder for the files: -o as a folder when it is one (or, with --all, is to be
// made one), else -o as a file name in its folder, else the current folder.
static int open_destination(const CommandOptions &options, Destination *destination) {
    std::string folder = options.output != nullptr ? options.output : ".";
    struct stat st;
    const bool is_folder = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!is_folder && options.output != nullptr) {
        if (options.all) {
            if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
                fprintf(stderr, "qbxmod backup: cannot make folder %s: %s\n",
                        safe_text(folder).c_str(), strerror(errno));
                return EXIT_FAILED;
            }
        } else {
            const size_t slash = folder.rfind('/');
            destination->file_name = slash == std::string::npos ? folder : folder.substr(slash + 1);
            folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
            if (destination->file_name.empty()) {
                fprintf(stderr, "qbxmod backup: %s names no file\n",
                        safe_text(options.output).c_str());
                return EXIT_USAGE;
            }
        }
    }
    // --force replaces a file, never a device, FIFO or socket (nor one a link points to).
    struct stat named;
    if (!destination->file_name.empty() && options.output != nullptr &&
        ((lstat(options.output, &named) == 0 && !S_ISREG(named.st_mode) &&
          !S_ISLNK(named.st_mode)) ||
         (stat(options.output, &named) == 0 && !S_ISREG(named.st_mode)))) {
        fprintf(stderr, "qbxmod backup: %s exists and is not a regular file; name a new file\n",
                safe_text(options.output).c_str());
        return EXIT_FAILED;
    }
    destination->dir_path = folder;
    destination->dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destination->dir < 0) {
        fprintf(stderr, "qbxmod backup: cannot open folder %s: %s\n", safe_text(folder).c_str(),
                strerror(errno));
        return EXIT_FAILED;
    }
    // The rescue folder is the journal of unfinished updates: a backup there would be
    // mistaken for one of its images, and removed with them.
    char rescue[PATH_MAX];
    struct stat own, journal;
    if (state_folder_path(rescue, sizeof rescue) && stat(rescue, &journal) == 0 &&
        fstat(destination->dir, &own) == 0 && own.st_dev == journal.st_dev &&
        own.st_ino == journal.st_ino) {
        fprintf(stderr,
                "qbxmod backup: %s is the rescue folder, which holds only the rescue images of "
                "unfinished updates; nothing was saved. Choose another folder with -o.\n",
                safe_text(folder).c_str());
        close(destination->dir);
        destination->dir = -1;
        return EXIT_USAGE;
    }
    return 0;
}

ImageRecord backup_record(const ModuleCopy &copy, const Reporter &reporter) {
    const char *crate_serial = copy.crate_serial;
    const int slot = copy.slot;
    const ModuleKind &kind = *copy.kind;
    const unsigned char *flash = copy.flash->data();
    ImageRecord record =
        make_image_record(kind, flash, crate_serial, slot, SERIAL_FROM_MODULE, STATE_WHOLE);
    if (module_state(crate_serial, slot, copy.listed, kind, flash, &record.state,
                     &record.waiting_images, reporter, module_slot_reader()) != 0)
        record.state = STATE_INTERRUPTED;  // not known to be whole
    if (check_module_block(flash + kind.info_addr, kind).state != BlockState::valid)
        record.serial_from = SERIAL_FROM_FILE;
    char digest[65] = "";
    bytes_sha256(flash, copy.flash->size(), digest);
    record.sha256 = digest;
    record.size = static_cast<uint32_t>(copy.flash->size());
    return record;
}

int save_backup_image(int dir, const ModuleCopy &copy, const ImageRecord &record, char *name,
                      uint32_t size, bool sync_folder) {
    const ModuleKind &kind = *copy.kind;
    char stamp[32];
    utc_time_stamp(stamp, sizeof stamp);
    const std::string rest =
        std::string(kind.name) + "_" + (record.run.empty() ? stamp : record.run) + ".bin";
    errno = ENAMETOOLONG;
    if (!module_file_name(copy.crate_serial, copy.slot, rest.c_str(), name, size)) return -1;
    return save_module_image(dir, name, size, copy.flash->data(),
                             static_cast<uint32_t>(copy.flash->size()), record, SaveName::new_name,
                             sync_folder);
}

// "Crate C, slot N: cannot save PATH", the start of the line of a module whose file was not
// saved, before its reason.
static std::string cannot_save_text(const char *crate_serial, int slot, const std::string &path) {
    return "Crate " + safe_text(crate_serial) + ", slot " + std::to_string(slot) +
           ": cannot save " + safe_text(path);
}

// Reads one module's whole flash and saves it, its name not yet synced into the folder
// (backup->unsynced); its record's state reads the rescue folder by the walk's crate list
// `listed`. Returns true when the file was saved.
static bool back_up_module(Backup *backup, const char *crate_serial, int slot,
                           const ModuleKind &kind, const ListedCrates &listed) {
    const uint32_t length = 2 * kind.flash_words;
    Bytes flash;
    // The line of the module says what failed: the steps themselves say nothing.
    Reporter silent;
    silent.mode = Narration::silent;
    // The module is not left open by a signal; the file is not left half renamed.
    enter_module_window();
    AvrHandle handle;
    int rc = open_module(&handle, "", crate_serial, slot, silent);
    const char *step = "open";
    if (rc == 0) {
        rc = read_whole_flash(&handle, kind, silent, &flash);
        step = "read";
        const int close_rc = close_module(&handle, 0, silent);
        if (rc == 0 && close_rc != 0) {
            rc = close_rc;
            step = "close";
        }
    }
    bool replaced = false;  // an earlier file of the name given was replaced (--force)
    std::string path, saved_name;
    if (rc != 0) {
        fprintf(stderr, "Crate %s, slot %d: cannot %s the module. %s\n",
                safe_text(crate_serial).c_str(), slot, step, avr_error_text(rc).c_str());
    } else {
        // A name of its own: the one given, or one that the crate, slot and time make and
        // that never replaces an earlier backup.
        char name[FILE_NAME_SIZE] = "";
        int written = -1;
        errno = ENAMETOOLONG;
        // The record tells whose module the file is and whether an update of it had not
        // finished (a rescue image waiting): such a file holds a half-written state.
        const ModuleCopy copy = {crate_serial, slot, &kind, &flash, listed};
        const ImageRecord record = backup_record(copy, run_reporter(false));
        if (record.state == STATE_INTERRUPTED) {
            std::string images;
            for (const std::string &image : record.waiting_images)
                images += (images.empty() ? "" : ", ") + image;
            fprintf(stderr,
                    "Warning: crate %s, slot %d: the module's last update did not finish "
                    "(rescue image waiting: %s); the backup holds its half-written state and is "
                    "marked so: 'qbxmod restore' refuses it without --force\n",
                    safe_text(crate_serial).c_str(), slot,
                    images.empty() ? "none fits it" : safe_text(images).c_str());
        }
        if (backup->destination.file_name.size() >= sizeof name) {
            snprintf(name, sizeof name, "%s", "(the name given)");
        } else if (!backup->destination.file_name.empty()) {
            snprintf(name, sizeof name, "%s", backup->destination.file_name.c_str());
            struct stat earlier;
            replaced = backup->options->force != 0 &&
                       fstatat(backup->destination.dir, name, &earlier, AT_SYMLINK_NOFOLLOW) == 0;
            written = save_module_image(
                backup->destination.dir, name, sizeof name, flash.data(), length, record,
                backup->options->force != 0 ? SaveName::replace : SaveName::keep_existing, false);
        } else {
            written =
                save_backup_image(backup->destination.dir, copy, record, name, sizeof name, false);
        }
        path = backup->destination.dir_path + "/" + name;
        if (written == 0) {
            saved_name = name;
        } else if (errno == EEXIST) {
            fprintf(stderr, "Crate %s, slot %d: %s exists and is kept (--force replaces it)\n",
                    safe_text(crate_serial).c_str(), slot, safe_text(path).c_str());
        } else {
            fprintf(stderr, "%s: %s\n", cannot_save_text(crate_serial, slot, path).c_str(),
                    failure_text(errno));
        }
    }
    leave_module_window();
    if (saved_name.empty()) return false;
    backup->unsynced.push_back({"Crate " + safe_text(crate_serial) + ", slot " +
                                    std::to_string(slot) + ", " + kind.name + ": " +
                                    std::to_string(length) + " bytes saved to " + safe_text(path),
                                saved_name, cannot_save_text(crate_serial, slot, path), replaced});
    return true;
}

// Syncs the names of the crate's saved files into the folder, once for them all, and only
// then tells each saved; when the sync fails, each is failed and its new files removed.
// Returns the number saved.
static int sync_saved(Backup *backup) {
    int saved = 0;
    for (const UnsyncedLine &line : backup->unsynced) saved += !line.name.empty();
    const bool synced = saved == 0 || fsync(backup->destination.dir) == 0;
    const int failure = errno;
    for (const UnsyncedLine &line : backup->unsynced) {
        if (synced || line.name.empty()) {
            printf("%s\n", line.text.c_str());
            continue;
        }
        if (!line.replaced) forget_module_image(backup->destination.dir, line.name.c_str());
        fprintf(stderr, "%s: %s\n", line.failure.c_str(), failure_text(failure));
    }
    backup->failed = backup->failed || !synced;
    backup->unsynced.clear();
    return synced ? saved : 0;
}

static bool back_up_crate(const CrateVisit &crate, void *context) {
    Backup *backup = static_cast<Backup *>(context);
    if (crate.failed_step != 0) {
        fprintf(stderr, "Crate %s: %s\n", safe_text(crate.serial).c_str(),
                crate_failure_text(crate).c_str());
        backup->failed = true;
        return pending_signal() == 0;
    }
    const int slot = backup->options->slot;
    for (int s = 1; s <= SLOT_COUNT && pending_signal() == 0; ++s) {
        if (slot != 0 && s != slot) continue;
        const uint16_t mid = crate.slot_mids[s - 1];
        const ModuleKind *kind = kind_of_mid(mid);
        if (kind == nullptr) {
            // A named slot must hold a module of a known kind; --all passes the others by,
            // saying so (an empty slot has nothing to pass by).
            const std::string why = slot_refusal_text(mid, nullptr);
            if (slot != 0) {
                fprintf(stderr, "Crate %s, slot %d: %s\n", safe_text(crate.reached_serial).c_str(),
                        s, why.c_str());
                backup->failed = true;
            } else if (mid != MID_EMPTY) {
                backup->unsynced.push_back({"Crate " + safe_text(crate.reached_serial) + ", slot " +
                                                std::to_string(s) + ": passed by: " + why,
                                            "", "", false});
            }
            continue;
        }
        if (!back_up_module(backup, crate.reached_serial, s, *kind, *crate.listed))
            backup->failed = true;
    }
    backup->saved += sync_saved(backup);
    return pending_signal() == 0;
}

int backup_command(const CommandOptions &options, const std::vector<const char *> &operands) {
    const int usage = check_backup(options, operands);
    if (usage != 0) return usage;
    Backup backup = {&options, {-1, "", ""}, 0, false, {}};
    const int status = open_destination(options, &backup.destination);
    if (status != 0) return status;
    // A signal between two modules ends the run once the crate's saved files are synced and
    // told, none left unsaid.
    defer_ending_signals();
    if (walk_crates(options.csn, back_up_crate, &backup, run_reporter(false)) != 0) {
        fprintf(stderr, "\n");  // the walk's message leaves its line open
        backup.failed = true;
    } else if (backup.saved == 0 && !backup.failed) {
        fprintf(stderr, "qbxmod backup: no module found to back up\n");
        backup.failed = true;
    }
    close(backup.destination.dir);
    return backup.failed ? EXIT_FAILED : EXIT_DONE;
}
