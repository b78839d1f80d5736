#include "update/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "firmware/info_block.h"
#include "result_codes.h"
#include "update/durable_file.h"
#include "update/image_fit.h"
#include "update/image_record.h"
#include "update/messages.h"

static const char FOLDER_NAME[] = "qbxmodflash";
static const char IMAGE_SUFFIX[] = ".bin";

static char listed_crates[MAX_CRATES][SERIAL_SIZE + 1];

void remember_listed_crates(const char list[MAX_CRATES][SERIAL_SIZE]) {
    for (int i = 0; i < MAX_CRATES; ++i) memcpy(listed_crates[i], list[i], SERIAL_SIZE);
}

void forget_listed_crates() { memset(listed_crates, 0, sizeof listed_crates); }

bool rescue_folder_path(char *path, uint32_t size) {
    const char *state = getenv("XDG_STATE_HOME");
    int n = -1;
    // A relative XDG_STATE_HOME is to be ignored, like an unset one.
    if (state != nullptr && state[0] == '/') {
        n = snprintf(path, size, "%s/%s", state, FOLDER_NAME);
    } else {
        const char *home = getenv("HOME");
        if (home != nullptr && home[0] != '\0')
            n = snprintf(path, size, "%s/.local/state/%s", home, FOLDER_NAME);
    }
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        if (size != 0) path[0] = '\0';
        return false;
    }
    return true;
}

static bool plain_name_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.';
}

bool module_file_name(const char *crate_serial, int slot, const char *rest, char *name,
                      uint32_t size) {
    char crate[3 * SERIAL_SIZE + 1];
    size_t n = 0;
    for (size_t i = 0; i < SERIAL_SIZE && crate_serial[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(crate_serial[i]);
        // A leading '.' would hide the file: written %2E like any other such byte.
        if (plain_name_byte(c) && !(i == 0 && c == '.'))
            crate[n++] = static_cast<char>(c);
        else
            n += static_cast<size_t>(snprintf(crate + n, sizeof crate - n, "%%%02X", c));
    }
    crate[n] = '\0';
    const int length = snprintf(name, size, "%s_slot%d_%s", crate, slot, rest);
    return length > 0 && static_cast<uint32_t>(length) < size;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "CRATE_slotN_": fills crate and slot, and returns where the rest begins, or null.
static const char *parse_module_prefix(const char *name, char *crate_serial, uint32_t size,
                                       int *slot) {
    uint32_t n = 0;
    const char *p = name;
    for (; *p != '\0' && *p != '_'; ++p) {
        int c = static_cast<unsigned char>(*p);
        if (*p == '%') {
            const int high = hex_digit(p[1]);
            const int low = high < 0 ? -1 : hex_digit(p[2]);
            if (low < 0) return nullptr;
            c = high * 16 + low;
            p += 2;
            if ((plain_name_byte(static_cast<unsigned char>(c)) && !(n == 0 && c == '.')) || c == 0)
                return nullptr;
        } else if (!plain_name_byte(static_cast<unsigned char>(c))) {
            return nullptr;
        }
        if (n + 1 >= size || n >= SERIAL_SIZE) return nullptr;
        crate_serial[n++] = static_cast<char>(c);
    }
    crate_serial[n] = '\0';
    if (strncmp(p, "_slot", 5) != 0) return nullptr;
    p += 5;
    int number = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 3) number = number * 10 + (*p++ - '0');
    if (p == digits || *p != '_' || number < 1 || number > SLOT_COUNT || digits[0] == '0')
        return nullptr;
    *slot = number;
    return p + 1;
}

void utc_time_stamp(char *stamp, uint32_t size) {
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, size, "%Y%m%dT%H%M%SZ", &utc);
}

bool module_of_file_name(const char *name, char *crate_serial, uint32_t size, int *slot) {
    return parse_module_prefix(name, crate_serial, size, slot) != nullptr;
}

// The name that earlier versions gave a module's files: every byte of the serial other than
// a letter, a digit, '-' and '.' as '_'. Distinct crates may share it.
static void old_module_prefix(const char *crate_serial, int slot, char *prefix, uint32_t size) {
    char crate[SERIAL_SIZE + 1];
    size_t i = 0;
    for (; i < SERIAL_SIZE && crate_serial[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(crate_serial[i]);
        crate[i] = plain_name_byte(c) ? static_cast<char>(c) : '_';
    }
    crate[i] = '\0';
    snprintf(prefix, size, "%s_slot%d_", crate, slot);
}

// True when a rescue image's name waits for this crate's slot: its own name, or the name an
// earlier version gave it, where no other listed crate maps to that name.
static bool names_module(const char *entry, const char *crate_serial, int slot) {
    char crate[SERIAL_SIZE + 1];
    int entry_slot = 0;
    if (parse_module_prefix(entry, crate, sizeof crate, &entry_slot) != nullptr)
        return entry_slot == slot && strcmp(crate, crate_serial) == 0;
    char prefix[96];
    old_module_prefix(crate_serial, slot, prefix, sizeof prefix);
    if (strncmp(entry, prefix, strlen(prefix)) != 0) return false;
    for (int i = 0; i < MAX_CRATES; ++i) {
        const char *other = listed_crates[i];
        if (other[0] == '\0' || strcmp(other, crate_serial) == 0) continue;
        char other_prefix[96];
        old_module_prefix(other, slot, other_prefix, sizeof other_prefix);
        if (strcmp(other_prefix, prefix) == 0) return false;
    }
    return true;
}

// The "N" of an image name's "_YYYYMMDDTHHMMSSZ-N.bin" (1 without it).
static long image_sequence(const char *stamp) {
    if (strnlen(stamp, 18) < 18 || stamp[17] != '-') return 1;
    return strtol(stamp + 18, nullptr, 10);
}

// Order of images by the time in their names ("..._YYYYMMDDTHHMMSSZ[-N].bin").
static bool older_image(const char *a, const char *b) {
    const char *stamp_a = strrchr(a, '_');
    const char *stamp_b = strrchr(b, '_');
    if (stamp_a == nullptr || stamp_b == nullptr) return strcmp(a, b) < 0;
    const int by_time = strncmp(stamp_a, stamp_b, 17);
    if (by_time != 0) return by_time < 0;
    return image_sequence(stamp_a) < image_sequence(stamp_b);
}

// True for the rest of a rescue image's name: "YYYYMMDDTHHMMSSZ.bin" or with "-N" before
// ".bin". A backup's name (its kind before the time) is no rescue image's.
static bool rescue_image_rest(const char *rest) {
    for (int i = 0; i < 16; ++i) {
        const char c = rest[i];
        const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : c >= '0' && c <= '9';
        if (!ok) return false;
    }
    const char *p = rest + 16;
    if (*p == '-') {
        const char *digits = ++p;
        while (*p >= '0' && *p <= '9' && p - digits < 3) ++p;
        if (p == digits) return false;
    }
    return strcmp(p, IMAGE_SUFFIX) == 0;
}

void waiting_image_path(const ModuleJournal &journal, int index, char *path, uint32_t size) {
    snprintf(path, size, "%s/%s", journal.folder,
             journal.images[static_cast<size_t>(index)].name.c_str());
}

// Takes the rescue image `name` of the folder into the journal when it is one: a name of a
// module (this version's or, for this slot, an earlier version's) with a rescue image's rest.
static void take_image(ModuleJournal *journal, const char *name) {
    WaitingImage image;
    char crate[SERIAL_SIZE + 1];
    const char *rest = parse_module_prefix(name, crate, sizeof crate, &image.slot);
    if (rest != nullptr) {
        image.crate = crate;
        image.same_slot = image.slot == journal->slot && image.crate == journal->crate;
    } else if (names_module(name, journal->crate, journal->slot)) {
        char prefix[96];
        old_module_prefix(journal->crate, journal->slot, prefix, sizeof prefix);
        rest = name + strlen(prefix);
        image.crate = journal->crate;
        image.slot = journal->slot;
        image.same_slot = true;
    }
    if (rest == nullptr || !rescue_image_rest(rest)) return;
    image.name = name;
    char path[PATH_MAX + FILE_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s", journal->folder, name);
    ImageRecord record;
    image.serial_own = read_image_record(path, &record) && record.serial_from == SERIAL_FROM_MODULE;
    // Insertion in time order: the newest image is the last.
    size_t at = journal->images.size();
    journal->images.push_back(image);
    for (; at > 0 && older_image(name, journal->images[at - 1].name.c_str()); --at)
        std::swap(journal->images[at], journal->images[at - 1]);
}

int open_journal(const char *crate_serial, int slot, ModuleJournal *journal,
                 const Reporter &reporter) {
    journal->folder[0] = '\0';
    snprintf(journal->crate, sizeof journal->crate, "%.*s", static_cast<int>(SERIAL_SIZE),
             crate_serial);
    journal->slot = slot;
    journal->images.clear();
    journal->resume_from = journal->misfit_image = -1;
    journal->misfit_image_whole = true;
    journal->saved[0] = '\0';
    if (!rescue_folder_path(journal->folder, sizeof journal->folder)) return 0;
    DIR *dir = opendir(journal->folder);
    if (dir == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;  // no folder: nothing waits
        report(reporter,
               "Error! Cannot read the rescue folder %s: %s. Nothing was erased; make the folder "
               "readable and writable by you (mode 0700): it may hold the rescue images of "
               "modules whose update did not finish.\n",
               journal->folder, strerror(errno));
        return ERR_RESCUE;
    }
    for (const struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const char *name = entry->d_name;
        const size_t length = strnlen(name, FILE_NAME_SIZE);
        // Temporary files (".NAME.PID.RANDOM.tmp") never end in ".bin"; a hidden name that an
        // earlier version gave an image is still an image.
        if (length >= FILE_NAME_SIZE || length < sizeof IMAGE_SUFFIX ||
            strcmp(name + length - (sizeof IMAGE_SUFFIX - 1), IMAGE_SUFFIX) != 0)
            continue;
        take_image(journal, name);
    }
    closedir(dir);
    return 0;
}

// Reads an image whole into a new buffer of the kind's whole flash, erased flash past its
// end. Returns the buffer (the caller frees it) with *length set, or null with `why` filled.
static unsigned char *read_waiting_image(const ModuleJournal &journal, int index,
                                         const ModuleKind &kind, uint32_t *length, char *why,
                                         uint32_t why_size) {
    char path[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, index, path, sizeof path);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        snprintf(why, why_size, "%s cannot be read: %s", path, strerror(errno));
        if (fd >= 0) close(fd);
        return nullptr;
    }
    const uint32_t max_length = 2 * kind.flash_words;
    unsigned char *image = nullptr;
    if (!S_ISREG(st.st_mode))
        snprintf(why, why_size, "%s is not a regular file", path);
    else if (st.st_size > max_length)
        snprintf(why, why_size, "%s is not firmware of a %s (its size is %lld bytes)", path,
                 kind.name, static_cast<long long>(st.st_size));
    else if ((image = static_cast<unsigned char *>(malloc(max_length))) == nullptr)
        snprintf(why, why_size, "no memory to read %s", path);
    if (image != nullptr) {
        const ssize_t n = read(fd, image, max_length);
        if (n != st.st_size) {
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

// True when `a` and `b` (whole flash images of `kind`) hold the same module data.
static bool same_module_data(const unsigned char *a, const unsigned char *b,
                             const ModuleKind &kind) {
    const uint32_t serial = kind.info_addr + kind.serial_offset;
    const uint32_t keep = kind.info_addr + kind.keep_offset;
    return memcmp(a + serial, b + serial, kind.serial_size) == 0 &&
           memcmp(a + keep, b + keep, kind.keep_size) == 0 &&
           memcmp(a + kind.save_addr, b + kind.save_addr, kind.save_size) == 0;
}

bool waiting_data_differs(const ModuleJournal &journal, const ModuleKind &kind,
                          const unsigned char *image, uint32_t length, char *why,
                          uint32_t why_size) {
    const uint32_t flash_length = 2 * kind.flash_words;
    unsigned char *whole = static_cast<unsigned char *>(malloc(flash_length));
    if (whole == nullptr) {
        snprintf(why, why_size, "no memory to compare the waiting images");
        return true;
    }
    memcpy(whole, image, length < flash_length ? length : flash_length);
    if (length < flash_length) memset(whole + length, 0xFF, flash_length - length);
    bool differs = false;
    for (size_t i = 0; i < journal.images.size() && !differs; ++i) {
        const WaitingImage &entry = journal.images[i];
        if (!entry.belongs && !(entry.same_slot && !entry.other_module)) continue;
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

bool is_waiting_image(const ModuleJournal &journal, const char *path) {
    return waiting_image_index(journal, path) >= 0;
}

int fit_waiting_images(ModuleJournal *journal, const ModuleKind &kind, const unsigned char *flash,
                       uint32_t flash_length, unsigned char *block, unsigned char *save, char *why,
                       uint32_t why_size, bool *module_is_image) {
    if (module_is_image != nullptr) *module_is_image = false;
    journal->resume_from = journal->misfit_image = -1;
    journal->misfit_image_whole = true;
    if (journal->images.empty()) return JOURNAL_MODULE_HOLDS_DATA;
    if (flash_length != 2 * kind.flash_words) {
        snprintf(why, why_size, "the module's flash was not read whole");
        return JOURNAL_MISFIT;
    }
    std::vector<FitImage> images;
    std::vector<int> index_of;  // the journal's index of each image decided on
    std::vector<unsigned char *> buffers;
    int fit = 0;
    for (size_t i = 0; i < journal->images.size() && fit == 0; ++i) {
        WaitingImage &entry = journal->images[i];
        entry.belongs = entry.other_module = false;
        uint32_t length = 0;
        unsigned char *bytes =
            read_waiting_image(*journal, static_cast<int>(i), kind, &length, why, why_size);
        if (bytes == nullptr) {
            // An image saved for another slot that cannot be read is another kind's or no
            // image at all; one saved for this slot must be read.
            if (entry.same_slot) {
                fit = JOURNAL_MISFIT;
                journal->misfit_image = static_cast<int>(i);
                journal->misfit_image_whole = false;
            }
            continue;
        }
        buffers.push_back(bytes);
        // Past the kind's block, another kind's image is none of this module's.
        if (!entry.same_slot && !block_names_kind(bytes + kind.info_addr, kind)) continue;
        images.push_back({bytes, length, entry.name, entry.same_slot, entry.serial_own});
        index_of.push_back(static_cast<int>(i));
    }
    if (fit == 0) {
        const FitDecision decision = fit_images(kind, flash, images);
        for (size_t k = 0; k < images.size(); ++k) {
            WaitingImage &entry = journal->images[static_cast<size_t>(index_of[k])];
            entry.belongs = decision.belongs[k];
            entry.other_module = decision.others[k];
        }
        if (module_is_image != nullptr) *module_is_image = decision.module_is_image;
        if (decision.outcome == FitOutcome::misfit) {
            snprintf(why, why_size, "%s", decision.why.c_str());
            if (decision.image >= 0) {
                const FitImage &named = images[static_cast<size_t>(decision.image)];
                journal->misfit_image = index_of[static_cast<size_t>(decision.image)];
                journal->misfit_image_whole = whole_image_size(named.length, kind) &&
                                              block_names_kind(named.bytes + kind.info_addr, kind);
            }
            fit = JOURNAL_MISFIT;
        } else if (decision.outcome == FitOutcome::resume) {
            const FitImage &image = images[static_cast<size_t>(decision.image)];
            memcpy(block, image.bytes + kind.info_addr, kind.info_size);
            memcpy(save, image.bytes + kind.save_addr, kind.save_size);
            journal->resume_from = index_of[static_cast<size_t>(decision.image)];
            fit = JOURNAL_RESUME_FROM_IMAGE;
        } else {
            fit = JOURNAL_MODULE_HOLDS_DATA;
        }
    }
    for (unsigned char *bytes : buffers) free(bytes);
    return fit;
}

int module_state(const char *crate_serial, int slot, const ModuleKind &kind,
                 const unsigned char *flash, std::string *state,
                 std::vector<std::string> *waiting_images, const Reporter &reporter) {
    *state = STATE_WHOLE;
    waiting_images->clear();
    ModuleJournal journal;
    if (open_journal(crate_serial, slot, &journal, reporter) != 0) return ERR_RESCUE;
    const uint32_t flash_length = 2 * kind.flash_words;
    unsigned char *block =
        static_cast<unsigned char *>(malloc(INFO_BUFFER_SIZE + SAVE_BUFFER_SIZE));
    if (block == nullptr) return ERR_LOAD_IMAGE;
    char why[1024] = "";
    bool whole = false;
    const int fit = fit_waiting_images(&journal, kind, flash, flash_length, block,
                                       block + INFO_BUFFER_SIZE, why, sizeof why, &whole);
    free(block);
    for (const WaitingImage &image : journal.images)
        if (image.belongs || (image.same_slot && !image.other_module))
            waiting_images->push_back(image.name);
    if (fit == JOURNAL_MISFIT || (!waiting_images->empty() && !whole)) *state = STATE_INTERRUPTED;
    return 0;
}

// Appends `word` to `out` for a shell: as it is when it holds only plain characters, else in
// single quotes with each quote written as '\''.
static void append_shell_word(std::string *out, const char *word) {
    bool plain = word[0] != '\0';
    for (const char *p = word; *p != '\0'; ++p)
        if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./=:+,@%",
                   *p) == nullptr)
            plain = false;
    if (plain) {
        *out += word;
        return;
    }
    *out += '\'';
    for (const char *p = word; *p != '\0'; ++p) {
        if (*p == '\'')
            *out += "'\\''";
        else
            *out += *p;
    }
    *out += '\'';
}

std::string restore_command_text(const char *crate_serial, int slot, const char *image) {
    std::string command = "qbxmod restore --csn ";
    append_shell_word(&command, crate_serial);
    command += " --slot " + std::to_string(slot) + " ";
    append_shell_word(&command, image);
    return command;
}

static std::string restore_command_text(const ModuleJournal &journal, const char *image) {
    return restore_command_text(journal.crate, journal.slot, image);
}

// The images a report about this module names: those of the module and those waiting for its
// slot that are not known to be another module's.
static bool concerns_module(const WaitingImage &image) {
    return image.belongs || (image.same_slot && !image.other_module);
}

void report_misfit(const ModuleJournal &journal, const char *why, const Reporter &reporter) {
    int count = 0;
    std::string names;
    for (const WaitingImage &image : journal.images)
        if (concerns_module(image)) names += (count++ > 0 ? ", " : "") + image.name;
    int named = journal.misfit_image;
    for (size_t i = 0; named < 0 && i < journal.images.size(); ++i)
        if (concerns_module(journal.images[i])) named = static_cast<int>(i);
    if (named < 0) named = static_cast<int>(journal.images.size()) - 1;
    if (count == 0) {
        names = journal.images[static_cast<size_t>(named)].name;
        count = 1;
    }
    char path[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, named, path, sizeof path);
    // An image that is no whole image cannot be written back: a backup can.
    const bool whole = named != journal.misfit_image || journal.misfit_image_whole;
    std::string command = restore_command_text(journal, whole ? path : "BACKUP");
    // The image's name says another crate or slot: restore takes it only when told so.
    if (whole && !journal.images[static_cast<size_t>(named)].same_slot)
        command.replace(0, strlen("qbxmod restore"), "qbxmod restore --force");
    report(reporter,
           "Error! Crate %s, slot %d: %d rescue image%s wait%s for the module in %s (%s), "
           "but %s. Nothing was erased. Write the right image with '%s' (or %s), or, when the "
           "module's own data is right, move the images out of %s.\n",
           journal.crate, journal.slot, count, count == 1 ? "" : "s", count == 1 ? "s" : "",
           journal.folder, names.c_str(), why, command.c_str(),
           whole ? "another waiting image or backup" : "another waiting image", journal.folder);
}

void report_resume(const ModuleJournal &journal, const Reporter &reporter) {
    int from = journal.resume_from;
    for (size_t i = 0; from < 0 && i < journal.images.size(); ++i)
        if (journal.images[i].belongs) from = static_cast<int>(i);
    if (from < 0) return;
    const WaitingImage &image = journal.images[static_cast<size_t>(from)];
    char path[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, from, path, sizeof path);
    if (image.same_slot)
        report(reporter,
               "Resuming from rescue image %s: crate %s, slot %d did not finish its last update; "
               "its serial, keep region and preserved region are taken from the image\n",
               path, journal.crate, journal.slot);
    else
        report(reporter,
               "Resuming from rescue image %s, saved in crate %s, slot %d: the module now in crate "
               "%s, slot %d did not finish its last update there; its serial, keep region and "
               "preserved region are taken from the image\n",
               path, image.crate.c_str(), image.slot, journal.crate, journal.slot);
}

// Creates each missing folder of `path` with mode 0700, as mkdir -p would, and syncs each
// new one into its parent, so that a saved image is never lost with its folder.
static int make_folders(char *path) {
    for (char *p = path + 1;; ++p) {
        if (*p != '/' && *p != '\0') continue;
        const char saved = *p;
        *p = '\0';
        int rc = mkdir(path, 0700);
        if (rc == 0) {
            char *slash = strrchr(path, '/');
            *slash = '\0';
            const int parent = open(slash == path ? "/" : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            *slash = '/';
            rc = parent < 0 ? -1 : fsync(parent);
            if (parent >= 0) close(parent);
        } else if (errno == EEXIST) {
            rc = 0;
        }
        *p = saved;
        if (rc != 0) return -1;
        if (saved == '\0') return 0;
    }
}

int open_rescue_folder(char *folder, const char **reason) {
    if (make_folders(folder) != 0) {
        *reason = strerror(errno);
        return -1;
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno == ELOOP || errno == ENOTDIR ? "not a folder (a symbolic link?)"
                                                     : strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        *reason = "the folder is not private to this user (owner and mode 0700 expected)";
        close(fd);
        return -1;
    }
    return fd;
}

int save_rescue_image(ModuleJournal *journal, const ModuleKind &kind, const unsigned char *image,
                      uint32_t length, const char *serial_from, const Reporter &reporter) {
    journal->saved[0] = '\0';
    const char *reason = "neither XDG_STATE_HOME nor HOME names a folder";
    char stamp[32];
    utc_time_stamp(stamp, sizeof stamp);
    char name[FILE_NAME_SIZE] = "";
    char rest[48];
    snprintf(rest, sizeof rest, "%s%s", stamp, IMAGE_SUFFIX);
    int rc = journal->folder[0] != '\0' ? 0 : -1;
    if (!module_file_name(journal->crate, journal->slot, rest, name, sizeof name)) rc = -1;
    // The whole path, with room for a "-N" and the record's ".json", must fit before anything
    // is written.
    char path[PATH_MAX];
    if (rc == 0 && snprintf(path, sizeof path, "%s/%s-99.json", journal->folder, name) >=
                       static_cast<int>(sizeof path)) {
        rc = -1;
        reason = "path too long";
    }
    const int dir = rc == 0 ? open_rescue_folder(journal->folder, &reason) : -1;
    if (dir < 0) rc = -1;
    if (rc == 0) remove_stale_temporaries(dir);
    // A taken name belongs to an earlier image of the module: never replace it.
    if (rc == 0 && write_new_file_durably(dir, name, sizeof name, image, length) != 0) {
        rc = -1;
        reason = strerror(errno);
    }
    if (rc == 0) {
        const ImageRecord record = make_image_record(kind, image, journal->crate, journal->slot,
                                                     serial_from, STATE_RESCUE);
        if (save_image_record(dir, name, record, true) != 0) {
            reason = strerror(errno);
            unlinkat(dir, name, 0);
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
           "erased; %s\n",
           journal->crate, journal->slot, has_folder ? journal->folder : "(no rescue folder)",
           reason,
           has_folder ? "make that folder a folder of yours with mode 0700 and room for an image, "
                        "then run again. Should another folder be used instead, first move every "
                        "rescue image (*.bin, *.bin.json) of this one into it, then set "
                        "XDG_STATE_HOME so that it is XDG_STATE_HOME/qbxmodflash."
                      : "set HOME or XDG_STATE_HOME (an absolute path) so that they name one.");
    return ERR_RESCUE;
}

static void remove_image(const ModuleJournal &journal, const char *name, const Reporter &reporter) {
    char path[PATH_MAX + FILE_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s", journal.folder, name);
    if (unlink(path) != 0 && errno != ENOENT)
        report(reporter, "Warning: cannot remove rescue image %s: %s\n", path, strerror(errno));
    const std::string record = record_file_name(path);
    unlink(record.c_str());
}

void close_journal(ModuleJournal *journal, const Reporter &reporter) {
    std::vector<WaitingImage> kept;
    for (const WaitingImage &image : journal->images) {
        if (concerns_module(image))
            remove_image(*journal, image.name.c_str(), reporter);
        else
            kept.push_back(image);
    }
    journal->images = kept;
    journal->resume_from = journal->misfit_image = -1;
    if (journal->saved[0] != '\0') remove_image(*journal, journal->saved, reporter);
    // Not synced: an image that a crash brings back only waits for a module that already
    // holds its data, and the next update takes it as such.
    journal->saved[0] = '\0';
}

void report_rescue_image(const ModuleJournal &journal, const Reporter &reporter) {
    if (journal.saved[0] == '\0') return;
    char path[PATH_MAX + FILE_NAME_SIZE];
    saved_image_path(journal, path, sizeof path);
    std::string line = "Rescue image: ";
    append_shell_word(&line, path);
    report(reporter, "%s, restore with: %s\n", line.c_str(),
           restore_command_text(journal, path).c_str());
}

void saved_image_path(const ModuleJournal &journal, char *path, uint32_t size) {
    if (journal.saved[0] == '\0')
        snprintf(path, size, "%s", "");
    else
        snprintf(path, size, "%s/%s", journal.folder, journal.saved);
}
