#include "update/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "firmware/block_text.h"
#include "firmware/info_block.h"
#include "firmware/regular_file.h"
#include "result_codes.h"
#include "update/durable_file.h"
#include "update/image_fit.h"
#include "update/image_record.h"
#include "update/messages.h"
#include "update/state_folder.h"

static const char IMAGE_SUFFIX[] = ".bin";
static const char TEMPORARY_SUFFIX[] = ".tmp";

// The way out when the rescue folder cannot be used as it is: its images go with the module
// data they hold.
static const char OTHER_FOLDER_ADVICE[] =
    "Should another folder be used instead, first move every rescue image (*.bin, *.bin.json) "
    "of this one into it, then set XDG_STATE_HOME so that it is XDG_STATE_HOME/qbxmodflash.";

void waiting_image_path(const ModuleJournal &journal, int index, char *path, uint32_t size) {
    snprintf(path, size, "%s/%s", journal.folder,
             journal.images[static_cast<size_t>(index)].name.c_str());
}

// A run holds its rescue images with a shared lock on an open file description of its own
// (taken as the image is written, see save_rescue_image), which its process keeps until the
// image is done with or the process ends, however it ends. Any other open description (in
// another run, or in this one) sees it as held.

// True when a run holds the image at `path`.
static bool image_held(const char *path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

// Reads what the image's identity record says of it. Done only for the images a decision
// needs, so that opening a journal reads no more than the names.
// `dir` is the open rescue folder, or -1 to read the record by its path.
static void read_identity(const ModuleJournal &journal, int dir, WaitingImage *image,
                          ImageRecord *record) {
    if (dir >= 0) {
        image->has_record = read_image_record_at(dir, image->name.c_str(), record);
    } else {
        char path[PATH_MAX + FILE_NAME_SIZE];
        snprintf(path, sizeof path, "%s/%s", journal.folder, image->name.c_str());
        image->has_record = read_image_record(path, record);
    }
    image->serial_own = image->has_record && record->serial_from == SERIAL_FROM_MODULE;
    if (image->has_record) {
        image->kind = record->kind;
        image->serial = record->serial;
        // A record names its crate whole: the name's likeness to another crate's is moot.
        if (!image->ambiguous.empty() && record->slot == journal.slot &&
            record->crate ==
                printable_text(reinterpret_cast<const unsigned char *>(journal.crate), SERIAL_SIZE))
            image->ambiguous.clear();
    }
}

// Whether a run holds the image: the process its record names (-1 when it names none), else
// 0. This process's own image of this very slot is its own earlier attempt at the module,
// which the module may take up again.
static long read_writer(const ModuleJournal &journal, const WaitingImage &image,
                        long recorded_writer) {
    char path[PATH_MAX + FILE_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s", journal.folder, image.name.c_str());
    if (!image_held(path)) return 0;
    const long writer = recorded_writer != 0 ? recorded_writer : -1;
    return writer == static_cast<long>(getpid()) && image.same_slot ? 0 : writer;
}

long image_writer(const ModuleJournal &journal, int index) {
    WaitingImage image = journal.images[static_cast<size_t>(index)];
    ImageRecord record;
    read_identity(journal, -1, &image, &record);
    return read_writer(journal, image, record.writer);
}

// Reads the image's record unless this decision read it already; the entry keeps what it
// says.
static void identify(const ModuleJournal &journal, int dir, WaitingImage *image) {
    if (image->record_read) return;
    ImageRecord record;
    read_identity(journal, dir, image, &record);
    image->recorded_writer = record.writer;
    image->record_read = true;
}

// True for an image of another slot that its record shows to be another module's: of
// another kind, or beside a valid block (`module_serial` its serial), of another serial. Such
// an image is never read: a module with a valid block is only ever the module of its own
// serial.
static bool passed_by_record(const WaitingImage &entry, const ModuleKind &kind, bool module_valid,
                             const std::string &module_serial) {
    return !entry.same_slot && entry.ambiguous.empty() && entry.has_record &&
           (entry.kind != kind.name || (module_valid && entry.serial != module_serial));
}

// Marks an image as none of the module's, as a decision starts.
static void mark_undecided(WaitingImage *entry) {
    entry->belongs = entry->spoken_for = false;
    entry->other_module = true;
    entry->writer = 0;
}

bool waiting_images_need_flash(ModuleJournal *journal, const ModuleKind &kind,
                               const unsigned char *block) {
    journal->resume_from = journal->misfit_image = -1;
    journal->misfit_image_whole = true;
    const bool module_valid = check_module_block(block, kind).state == BlockState::valid;
    const std::string module_serial =
        module_valid ? field_text(block, kind.serial_offset, kind.serial_size) : "";
    const int folder = open(journal->folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool needed = false;
    for (size_t i = 0; i < journal->images.size() && !needed; ++i) {
        WaitingImage &entry = journal->images[i];
        identify(*journal, folder, &entry);
        mark_undecided(&entry);
        needed = !passed_by_record(entry, kind, module_valid, module_serial);
    }
    if (folder >= 0) close(folder);
    return needed;
}

// Takes the rescue image `name` of the folder into the journal when it is one: a name of a
// module (this version's or, for this slot, an earlier version's) with a rescue image's rest.
static void take_image(ModuleJournal *journal, const char *name, const ListedCrates &listed) {
    const RescueImageName read =
        read_rescue_image_name(name, journal->crate, journal->slot, listed);
    if (!read.is_image) {
        journal->other_names.push_back(name);
        return;
    }
    WaitingImage image;
    image.name = name;
    image.crate = read.crate;
    image.slot = read.slot;
    image.same_slot = image.slot == journal->slot && image.crate == journal->crate;
    char path[PATH_MAX + FILE_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s", journal->folder, name);
    // Unless its record names its crate whole (read_identity), an earlier version's name
    // says no more than that.
    if (read.ambiguous[0] != '\0') {
        char text[PATH_MAX + FILE_NAME_SIZE + 512];
        snprintf(
            text, sizeof text,
            "the rescue image %s has a name that an earlier version gave images of crate "
            "\"%s\" and of crate \"%s\" alike, so it is not certain whose it is",
            path,
            printable_text(reinterpret_cast<const unsigned char *>(journal->crate), SERIAL_SIZE)
                .c_str(),
            printable_text(reinterpret_cast<const unsigned char *>(read.ambiguous), SERIAL_SIZE)
                .c_str());
        image.ambiguous = text;
    }
    journal->images.push_back(std::move(image));
}

int open_journal(const char *crate_serial, int slot, const ListedCrates &listed,
                 ModuleJournal *journal, const Reporter &reporter) {
    journal->folder[0] = '\0';
    snprintf(journal->crate, sizeof journal->crate, "%.*s", static_cast<int>(SERIAL_SIZE),
             crate_serial);
    journal->slot = slot;
    journal->images.clear();
    journal->other_names.clear();
    journal->resume_from = journal->misfit_image = -1;
    journal->misfit_image_whole = true;
    journal->saved[0] = '\0';
    journal->saved_lock = -1;
    journal->temporaries = false;
    if (!state_folder_path(journal->folder, sizeof journal->folder)) return 0;
    const char *reason = "";
    const int fd = open_existing_state_folder(journal->folder, &reason);
    int failure = fd < 0 ? errno : 0;
    if (fd < 0 && reason == nullptr) return 0;  // no folder: nothing waits
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (fd >= 0 && dir == nullptr) {
        failure = errno;
        reason = failure_text(failure);
        close(fd);
    }
    if (dir == nullptr && open_files_limit(failure)) {
        // The folder is as it should be: its permissions are not what to change.
        report(reporter,
               "Error! Cannot read the rescue folder %s: %s. Nothing was erased; run again with "
               "more open files allowed, or fewer crates at once (qbxmod flash --jobs).\n",
               journal->folder, reason);
        return ERR_RESCUE;
    }
    if (dir == nullptr) {
        report(reporter,
               "Error! Cannot read the rescue folder %s: %s. Nothing was erased; make the folder "
               "readable and writable by you (mode 0700): it may hold the rescue images of "
               "modules whose update did not finish. %s\n",
               journal->folder, reason, OTHER_FOLDER_ADVICE);
        return ERR_RESCUE;
    }
    for (const struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const char *name = entry->d_name;
        const size_t length = strnlen(name, FILE_NAME_SIZE);
        // Temporary files (".NAME.PID.RANDOM.tmp") never end in ".bin"; a hidden name that an
        // earlier version gave an image is still an image.
        if (name[0] == '.' && length >= sizeof TEMPORARY_SUFFIX &&
            strcmp(name + length - (sizeof TEMPORARY_SUFFIX - 1), TEMPORARY_SUFFIX) == 0)
            journal->temporaries = true;
        if (length >= FILE_NAME_SIZE || length < sizeof IMAGE_SUFFIX ||
            strcmp(name + length - (sizeof IMAGE_SUFFIX - 1), IMAGE_SUFFIX) != 0)
            continue;
        take_image(journal, name, listed);
    }
    closedir(dir);
    // In time order, the newest image last. For folders of thousands of images each name is
    // read once and the entries are moved once, after their order is known.
    std::vector<RescueImageAge> ages;
    ages.reserve(journal->images.size());
    for (const WaitingImage &image : journal->images)
        ages.push_back(rescue_image_age(image.name.c_str()));
    std::vector<size_t> order(ages.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return older_rescue_age(ages[a], ages[b]); });
    std::vector<WaitingImage> sorted;
    sorted.reserve(order.size());
    for (const size_t i : order) sorted.push_back(std::move(journal->images[i]));
    journal->images.swap(sorted);
    return 0;
}

// Reads an image whole into a new buffer of the kind's whole flash, erased flash past its
// end. Returns the buffer (the caller frees it) with *length set, or null with `why` filled.
static unsigned char *read_waiting_image(const ModuleJournal &journal, int index,
                                         const ModuleKind &kind, uint32_t *length, char *why,
                                         uint32_t why_size, bool *no_memory = nullptr) {
    if (no_memory != nullptr) *no_memory = false;
    char path[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, index, path, sizeof path);
    off_t size = 0;
    std::string reason;
    const int fd = open_regular_file(path, LinkRule::refuse, &size, &reason);
    if (fd < 0) {
        snprintf(why, why_size, "%s cannot be read: %s", path, reason.c_str());
        return nullptr;
    }
    const uint32_t max_length = 2 * kind.flash_words;
    unsigned char *image = nullptr;
    if (size > max_length)
        snprintf(why, why_size, "%s is not firmware of a %s (its size is %lld bytes)", path,
                 kind.name, static_cast<long long>(size));
    else if ((image = static_cast<unsigned char *>(malloc(max_length > 0 ? max_length : 1))) ==
             nullptr) {
        snprintf(why, why_size, "not enough memory to compare the rescue image %s with the module",
                 path);
        if (no_memory != nullptr) *no_memory = true;
    }
    if (image != nullptr) {
        const ssize_t n = read(fd, image, max_length);
        if (n != size) {
            snprintf(why, why_size, "%s cannot be read whole", path);
            free(image);
            image = nullptr;
        } else {
            *length = static_cast<uint32_t>(n);
            // Past its end an image stands for erased flash.
            memset(image + n, 0xFF, max_length - static_cast<uint32_t>(n));
        }
    }
    close(fd);
    return image;
}

bool waiting_data_differs(const ModuleJournal &journal, const ModuleKind &kind,
                          const unsigned char *image, uint32_t length, char *why,
                          uint32_t why_size) {
    const uint32_t flash_length = 2 * kind.flash_words;
    unsigned char *whole = static_cast<unsigned char *>(malloc(flash_length));
    if (whole == nullptr) {
        snprintf(why, why_size, "not enough memory to compare the waiting rescue images");
        return true;
    }
    memcpy(whole, image, length < flash_length ? length : flash_length);
    if (length < flash_length) memset(whole + length, 0xFF, flash_length - length);
    bool differs = false;
    for (size_t i = 0; i < journal.images.size() && !differs; ++i) {
        const WaitingImage &entry = journal.images[i];
        if (!image_concerns_module(entry)) continue;
        uint32_t waiting_length = 0;
        unsigned char *waiting =
            read_waiting_image(journal, static_cast<int>(i), kind, &waiting_length, why, why_size);
        differs = waiting == nullptr;
        if (!differs && !same_module_data(waiting, whole, kind)) {
            differs = true;
            char path[PATH_MAX + FILE_NAME_SIZE];
            waiting_image_path(journal, static_cast<int>(i), path, sizeof path);
            snprintf(why, why_size,
                     "the rescue image %s waiting for it holds other module data (serial, keep "
                     "region or preserved region)",
                     path);
        }
        free(waiting);
    }
    free(whole);
    return differs;
}

int waiting_image_index(const ModuleJournal &journal, const char *path) {
    struct stat file;
    if (stat(path, &file) != 0) return -1;
    for (size_t i = 0; i < journal.images.size(); ++i) {
        char waiting_path[PATH_MAX + FILE_NAME_SIZE];
        waiting_image_path(journal, static_cast<int>(i), waiting_path, sizeof waiting_path);
        struct stat waiting;
        if (lstat(waiting_path, &waiting) == 0 && waiting.st_dev == file.st_dev &&
            waiting.st_ino == file.st_ino)
            return static_cast<int>(i);
    }
    return -1;
}

// What an image's own slot holds, read once per slot for all the images saved for it.
struct SlotProbe {
    std::string crate;
    int slot = 0;
    SlotHolds holds = SlotHolds::unknown;
    std::vector<unsigned char> flash;
    std::string why;
};

static const SlotProbe &probe_slot(std::vector<SlotProbe> *probes, const WaitingImage &entry,
                                   const ModuleKind &kind, const SlotReader *slots) {
    for (const SlotProbe &probe : *probes)
        if (probe.crate == entry.crate && probe.slot == entry.slot) return probe;
    SlotProbe probe;
    probe.crate = entry.crate;
    probe.slot = entry.slot;
    if (slots == nullptr)
        probe.why = "its slot was not read";
    else
        probe.holds = slots->read(entry.crate.c_str(), entry.slot, kind, &probe.flash, &probe.why,
                                  slots->context);
    probes->push_back(std::move(probe));
    return probes->back();
}

JournalFit fit_waiting_images(ModuleJournal *journal, const ModuleKind &kind,
                              const unsigned char *flash, uint32_t flash_length,
                              unsigned char *block, unsigned char *save, char *why,
                              uint32_t why_size, bool *module_is_image, const SlotReader *slots) {
    if (module_is_image != nullptr) *module_is_image = false;
    journal->resume_from = journal->misfit_image = -1;
    journal->misfit_image_whole = true;
    if (journal->images.empty()) return JournalFit::module_holds_data;
    if (flash_length != 2 * kind.flash_words) {
        snprintf(why, why_size, "the module's flash was not read whole");
        return JournalFit::misfit;
    }
    const bool module_valid =
        check_module_block(flash + kind.info_addr, kind).state == BlockState::valid;
    const std::string module_serial =
        module_valid ? field_text(flash + kind.info_addr, kind.serial_offset, kind.serial_size)
                     : "";
    bool all_erased = true;
    for (uint32_t i = 0; i < flash_length && all_erased; ++i) all_erased = flash[i] == 0xFF;
    std::vector<FitImage> images;
    std::vector<size_t> candidates;  // the index in journal->images of each of `images`
    std::vector<SlotProbe> probes;
    JournalFit fit = JournalFit::module_holds_data;
    // The records are read through one descriptor of the folder: a folder of thousands of
    // images would otherwise cost a walk of its path per record.
    const int folder = open(journal->folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (size_t i = 0; i < journal->images.size() && fit != JournalFit::misfit; ++i) {
        WaitingImage &entry = journal->images[i];
        identify(*journal, folder, &entry);
        mark_undecided(&entry);
        if (passed_by_record(entry, kind, module_valid, module_serial)) continue;
        const bool elsewhere = !entry.same_slot && entry.ambiguous.empty();
        entry.writer = read_writer(*journal, entry, entry.recorded_writer);
        if (elsewhere && entry.writer != 0) continue;
        FitImage image = {nullptr, 0, entry.name, entry.same_slot, entry.serial_own};
        image.ambiguous = entry.ambiguous;
        char path[PATH_MAX + FILE_NAME_SIZE];
        waiting_image_path(*journal, static_cast<int>(i), path, sizeof path);
        if (entry.writer != 0) {
            char text[PATH_MAX + FILE_NAME_SIZE + 256];
            snprintf(text, sizeof text,
                     "the rescue image %s is being written by process %ld, a run that is still "
                     "updating crate %s, slot %d",
                     path, entry.writer, entry.crate.c_str(), entry.slot);
            image.passed = text;
        }
        char unreadable[1024] = "";
        bool no_memory = false;
        image.bytes = read_waiting_image(*journal, static_cast<int>(i), kind, &image.length,
                                         unreadable, sizeof unreadable, &no_memory);
        if (no_memory) {
            snprintf(why, why_size, "%s", unreadable);
            journal->misfit_image = static_cast<int>(i);
            fit = JournalFit::misfit;
        }
        if (image.bytes == nullptr) image.unreadable = unreadable;
        // An image that may be this module's is still another's while its own slot holds a
        // module that fits it.
        const bool may_fit =
            image.bytes != nullptr && image.passed.empty() && !entry.same_slot &&
            (all_erased || flash_fits_image(kind, flash, image.bytes, image.length) ||
             (module_valid && whole_image_size(image.length, kind) &&
              same_module_data(flash, image.bytes, kind)));
        if (may_fit) {
            const SlotProbe &probe = probe_slot(&probes, entry, kind, slots);
            if (probe.holds == SlotHolds::module &&
                flash_fits_image(kind, probe.flash.data(), image.bytes, image.length)) {
                entry.spoken_for = true;
                image.passed = "its own slot still holds its module";
            } else if (probe.holds == SlotHolds::unknown) {
                image.uncertain = "it is not certain whether crate " + entry.crate + ", slot " +
                                  std::to_string(entry.slot) + " still holds the module of " +
                                  path + ": " + probe.why;
            }
        }
        candidates.push_back(i);
        images.push_back(image);
    }
    if (folder >= 0) close(folder);
    // The next decision reads the records afresh.
    for (WaitingImage &entry : journal->images) entry.record_read = false;
    if (fit != JournalFit::misfit) {
        const FitDecision decision = fit_images(kind, flash, images);
        for (size_t k = 0; k < images.size(); ++k) {
            WaitingImage &entry = journal->images[candidates[k]];
            entry.belongs = decision.belongs[k];
            entry.other_module = decision.others[k];
        }
        if (module_is_image != nullptr) *module_is_image = decision.module_is_image;
        if (decision.outcome == FitOutcome::misfit) {
            snprintf(why, why_size, "%s", decision.why.c_str());
            journal->misfit_image =
                decision.image < 0 ? -1 : static_cast<int>(candidates[decision.image]);
            journal->misfit_image_whole = decision.image_whole;
            fit = JournalFit::misfit;
        } else if (decision.outcome == FitOutcome::resume) {
            const FitImage &image = images[static_cast<size_t>(decision.image)];
            memcpy(block, image.bytes + kind.info_addr, kind.info_size);
            memcpy(save, image.bytes + kind.save_addr, kind.save_size);
            journal->resume_from = static_cast<int>(candidates[decision.image]);
            fit = JournalFit::resume_from_image;
        }
    }
    for (const FitImage &image : images) free(const_cast<unsigned char *>(image.bytes));
    return fit;
}

int module_state(const char *crate_serial, int slot, const ListedCrates &listed,
                 const ModuleKind &kind, const unsigned char *flash, std::string *state,
                 std::vector<std::string> *waiting_images, const Reporter &reporter,
                 const SlotReader *slots) {
    *state = STATE_WHOLE;
    waiting_images->clear();
    ModuleJournal journal;
    if (open_journal(crate_serial, slot, listed, &journal, reporter) != 0) return ERR_RESCUE;
    const uint32_t flash_length = 2 * kind.flash_words;
    unsigned char *block =
        static_cast<unsigned char *>(malloc(INFO_BUFFER_SIZE + SAVE_BUFFER_SIZE));
    if (block == nullptr) return ERR_LOAD_IMAGE;
    char why[1024] = "";
    bool whole = false;
    const JournalFit fit =
        fit_waiting_images(&journal, kind, flash, flash_length, block, block + INFO_BUFFER_SIZE,
                           why, sizeof why, &whole, slots);
    free(block);
    for (const WaitingImage &image : journal.images)
        if (image_concerns_module(image)) waiting_images->push_back(image.name);
    if (fit == JournalFit::misfit || (!waiting_images->empty() && !whole))
        *state = STATE_INTERRUPTED;
    return 0;
}

bool image_concerns_module(const WaitingImage &image) {
    return image.belongs || (image.same_slot && !image.other_module);
}

int save_rescue_image(ModuleJournal *journal, const ModuleKind &kind, const unsigned char *image,
                      uint32_t length, const char *serial_from, const Reporter &reporter) {
    journal->saved[0] = '\0';
    const char *reason = "neither XDG_STATE_HOME nor HOME names a folder";
    char name[FILE_NAME_SIZE] = "";
    int rc = journal->folder[0] != '\0' ? 0 : -1;
    if (!rescue_image_name(journal->crate, journal->slot, name, sizeof name)) rc = -1;
    // The whole path, with room for a "-N" and the record's ".json", must fit before anything
    // is written.
    char path[PATH_MAX];
    if (rc == 0 && snprintf(path, sizeof path, "%s/%s-99.json", journal->folder, name) >=
                       static_cast<int>(sizeof path)) {
        rc = -1;
        reason = "path too long";
    }
    const int dir = rc == 0 ? open_state_folder(journal->folder, &reason) : -1;
    if (dir < 0) rc = -1;
    // The folder was listed as the journal opened: only then is a second listing worth it.
    if (rc == 0 && journal->temporaries) remove_stale_temporaries(dir);
    // A taken name belongs to an earlier image of the module: never replace it.
    // Held from before it has its name, so that no run ever sees it free while it is saved.
    // The image's name and its record's are made durable by one sync of the folder, after
    // the record.
    if (rc == 0 && write_new_file_durably(dir, name, sizeof name, image, length, false,
                                          &journal->saved_lock) != 0) {
        rc = -1;
        reason = failure_text(errno);
    }
    if (rc == 0) {
        ImageRecord record = make_image_record(kind, image, journal->crate, journal->slot,
                                               serial_from, STATE_RESCUE);
        record.writer = static_cast<long>(getpid());
        const bool record_saved = save_image_record(dir, name, record, true, false) == 0;
        if (!record_saved || fsync(dir) != 0) {
            reason = failure_text(errno);
            if (record_saved) unlinkat(dir, record_file_name(name).c_str(), 0);
            unlinkat(dir, name, 0);
            close(journal->saved_lock);
            journal->saved_lock = -1;
            rc = -1;
        }
    }
    if (dir >= 0) close(dir);
    if (rc == 0) {
        memcpy(journal->saved, name, sizeof name);
        return 0;
    }
    const bool has_folder = journal->folder[0] != '\0';
    report(reporter,
           "Error! Cannot save a rescue image for crate %s, slot %d in %s: %s. Nothing was "
           "erased; %s%s%s\n",
           journal->crate, journal->slot, has_folder ? journal->folder : "(no rescue folder)",
           reason,
           has_folder ? "make that folder a folder of yours with mode 0700 and room for an image, "
                        "then run again."
                      : "set HOME or XDG_STATE_HOME (an absolute path) so that they name one.",
           has_folder ? " " : "", has_folder ? OTHER_FOLDER_ADVICE : "");
    return ERR_RESCUE;
}

// Removes image `name` and its record from the open folder `dir` (-1: it could not be
// opened, `reason` tells why), naming a failure.
static void remove_image(const ModuleJournal &journal, int dir, const char *reason,
                         const char *name, const Reporter &reporter) {
    if (dir >= 0) {
        reason = unlinkat(dir, name, 0) == 0 || errno == ENOENT ? nullptr : strerror(errno);
        unlinkat(dir, record_file_name(name).c_str(), 0);
    }
    if (reason != nullptr)
        report(reporter, "Warning: cannot remove rescue image %s/%s: %s\n", journal.folder, name,
               reason);
}

void close_journal(ModuleJournal *journal, const Reporter &reporter) {
    const bool any =
        journal->saved[0] != '\0' ||
        std::any_of(journal->images.begin(), journal->images.end(), image_concerns_module);
    const char *reason = "";
    const int dir = any ? open_existing_state_folder(journal->folder, &reason) : -1;
    if (dir < 0 && reason == nullptr) reason = strerror(ENOENT);
    std::vector<WaitingImage> kept;
    for (const WaitingImage &image : journal->images) {
        if (image_concerns_module(image))
            remove_image(*journal, dir, reason, image.name.c_str(), reporter);
        else
            kept.push_back(image);
    }
    journal->images = kept;
    journal->resume_from = journal->misfit_image = -1;
    if (journal->saved[0] != '\0') remove_image(*journal, dir, reason, journal->saved, reporter);
    if (dir >= 0) close(dir);
    if (journal->saved_lock >= 0) close(journal->saved_lock);
    journal->saved_lock = -1;
    // Not synced: an image that a crash brings back only waits for a module that already
    // holds its data, and the next update takes it as such.
    journal->saved[0] = '\0';
}

void saved_image_path(const ModuleJournal &journal, char *path, uint32_t size) {
    if (journal.saved[0] == '\0')
        snprintf(path, size, "%s", "");
    else
        snprintf(path, size, "%s/%s", journal.folder, journal.saved);
}
