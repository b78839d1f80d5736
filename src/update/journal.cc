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

#include "firmware/info_block.h"
#include "result_codes.h"
#include "update/durable_file.h"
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
        if (plain_name_byte(c))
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
            if (plain_name_byte(static_cast<unsigned char>(c)) || c == 0) return nullptr;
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

int open_journal(const char *crate_serial, int slot, ModuleJournal *journal) {
    memset(journal, 0, sizeof *journal);
    snprintf(journal->crate, sizeof journal->crate, "%.*s", static_cast<int>(SERIAL_SIZE),
             crate_serial);
    journal->slot = slot;
    if (!rescue_folder_path(journal->folder, sizeof journal->folder)) return 0;
    DIR *dir = opendir(journal->folder);
    if (dir == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;  // no folder: nothing waits
        module_message(
            "Error! Cannot read the rescue folder %s: %s. Nothing was erased; make it "
            "readable, or set XDG_STATE_HOME to another folder.\n",
            journal->folder, strerror(errno));
        return ERR_RESCUE;
    }
    int rc = 0;
    for (const struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const char *name = entry->d_name;
        const size_t length = strnlen(name, FILE_NAME_SIZE);
        if (name[0] == '.' || length >= FILE_NAME_SIZE || length < sizeof IMAGE_SUFFIX ||
            strcmp(name + length - (sizeof IMAGE_SUFFIX - 1), IMAGE_SUFFIX) != 0 ||
            !names_module(name, journal->crate, slot))
            continue;
        if (journal->waiting_count == MAX_WAITING_IMAGES) {
            module_message(
                "Error! More than %d rescue images wait for crate %s, slot %d in %s. "
                "Nothing was erased; restore the right one with 'qbxmod restore' and move "
                "the others out of the folder.\n",
                MAX_WAITING_IMAGES, journal->crate, slot, journal->folder);
            rc = ERR_RESCUE;
            break;
        }
        // Insertion in time order: the newest image is the last.
        int at = journal->waiting_count++;
        for (; at > 0 && older_image(name, journal->waiting[at - 1]); --at)
            memcpy(journal->waiting[at], journal->waiting[at - 1], FILE_NAME_SIZE);
        memcpy(journal->waiting[at], name, length + 1);
    }
    closedir(dir);
    return rc;
}

void waiting_image_path(const ModuleJournal &journal, int index, char *path, uint32_t size) {
    snprintf(path, size, "%s/%s", journal.folder, journal.waiting[index]);
}

// Reads a waiting image whole into a new buffer. Returns the buffer (the caller frees it)
// with *length set, or null with `why` filled.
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
    const off_t min_length = static_cast<off_t>(kind.info_addr) + kind.info_size;
    unsigned char *image = nullptr;
    if (!S_ISREG(st.st_mode))
        snprintf(why, why_size, "%s is not a regular file", path);
    else if (st.st_size < min_length || st.st_size > max_length)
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
        } else if (!block_names_kind(image + kind.info_addr, kind)) {
            snprintf(why, why_size, "%s is not firmware of a %s", path, kind.name);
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
    for (int i = 0; i < journal.waiting_count && !differs; ++i) {
        uint32_t waiting_length = 0;
        unsigned char *waiting =
            read_waiting_image(journal, i, kind, &waiting_length, why, why_size);
        differs = waiting == nullptr;
        if (!differs && !same_module_data(waiting, whole, kind)) {
            differs = true;
            char path[PATH_MAX + FILE_NAME_SIZE];
            waiting_image_path(journal, i, path, sizeof path);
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

bool is_waiting_image(const ModuleJournal &journal, const char *path) {
    struct stat file;
    if (stat(path, &file) != 0) return false;
    for (int i = 0; i < journal.waiting_count; ++i) {
        char waiting_path[PATH_MAX + FILE_NAME_SIZE];
        waiting_image_path(journal, i, waiting_path, sizeof waiting_path);
        struct stat waiting;
        if (lstat(waiting_path, &waiting) == 0 && waiting.st_dev == file.st_dev &&
            waiting.st_ino == file.st_ino)
            return true;
    }
    return false;
}

int fit_waiting_images(const ModuleJournal &journal, const ModuleKind &kind,
                       const unsigned char *flash, uint32_t flash_length, unsigned char *block,
                       unsigned char *save, char *why, uint32_t why_size) {
    if (journal.waiting_count == 0) return JOURNAL_MODULE_HOLDS_DATA;
    const int newest_index = journal.waiting_count - 1;
    uint32_t newest_length = 0;
    unsigned char *newest =
        read_waiting_image(journal, newest_index, kind, &newest_length, why, why_size);
    if (newest == nullptr) return JOURNAL_MISFIT;
    int fit = 0;
    for (int i = 0; i < newest_index && fit == 0; ++i) {
        uint32_t length = 0;
        unsigned char *older = read_waiting_image(journal, i, kind, &length, why, why_size);
        if (older == nullptr) {
            fit = JOURNAL_MISFIT;
        } else if (!same_module_data(older, newest, kind)) {
            snprintf(why, why_size,
                     "the waiting images %s and %s hold different module data (serial, keep region "
                     "or preserved region)",
                     journal.waiting[i], journal.waiting[newest_index]);
            fit = JOURNAL_MISFIT;
        }
        free(older);
    }
    if (fit == 0) {
        const unsigned char *module_block = flash + kind.info_addr;
        const bool holds_data = check_module_block(module_block, kind).state == BLOCK_VALID &&
                                same_module_data(flash, newest, kind);
        bool partly_written = flash_length == 2 * kind.flash_words;
        for (uint32_t i = 0; i < flash_length && partly_written; ++i)
            partly_written = flash[i] == newest[i] || flash[i] == 0xFF;
        if (holds_data) {
            fit = JOURNAL_MODULE_HOLDS_DATA;
        } else if (partly_written) {
            memcpy(block, newest + kind.info_addr, kind.info_size);
            memcpy(save, newest + kind.save_addr, kind.save_size);
            fit = JOURNAL_RESUME_FROM_IMAGE;
        } else {
            snprintf(why, why_size,
                     "the module holds other data: it is neither a partly written copy of %s nor "
                     "a module with a valid info block of the same serial, keep region and "
                     "preserved region",
                     journal.waiting[newest_index]);
            fit = JOURNAL_MISFIT;
        }
    }
    free(newest);
    return fit;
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

std::string restore_command(const char *crate_serial, int slot, const char *image) {
    std::string command = "qbxmod restore --csn ";
    append_shell_word(&command, crate_serial);
    command += " --slot " + std::to_string(slot) + " ";
    append_shell_word(&command, image);
    return command;
}

static std::string restore_command(const ModuleJournal &journal, const char *image) {
    return restore_command(journal.crate, journal.slot, image);
}

void report_misfit(const ModuleJournal &journal, const char *why) {
    char newest[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, journal.waiting_count - 1, newest, sizeof newest);
    module_message("Error! Crate %s, slot %d: %d rescue image%s wait%s for the module in %s (",
                   journal.crate, journal.slot, journal.waiting_count,
                   journal.waiting_count == 1 ? "" : "s", journal.waiting_count == 1 ? "s" : "",
                   journal.folder);
    for (int i = 0; i < journal.waiting_count; ++i)
        module_message("%s%s", i > 0 ? ", " : "", journal.waiting[i]);
    module_message(
        "), but %s. Nothing was erased. Write the right image with '%s' (or another "
        "waiting image or backup), or, when the module's own data is right, move the "
        "images out of %s.\n",
        why, restore_command(journal, newest).c_str(), journal.folder);
}

void report_resume(const ModuleJournal &journal) {
    char newest[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, journal.waiting_count - 1, newest, sizeof newest);
    module_message(
        "Resuming from rescue image %s: crate %s, slot %d did not finish its last update; "
        "its serial, keep region and preserved region are taken from the image\n",
        newest, journal.crate, journal.slot);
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

int save_rescue_image(ModuleJournal *journal, const unsigned char *image, uint32_t length) {
    journal->saved[0] = '\0';
    const char *reason = "neither XDG_STATE_HOME nor HOME names a folder";
    char stamp[32];
    utc_time_stamp(stamp, sizeof stamp);
    char name[FILE_NAME_SIZE] = "";
    char rest[48];
    snprintf(rest, sizeof rest, "%s%s", stamp, IMAGE_SUFFIX);
    int rc = journal->folder[0] != '\0' ? 0 : -1;
    if (!module_file_name(journal->crate, journal->slot, rest, name, sizeof name)) rc = -1;
    // The whole path, with room for a "-N", must fit before anything is written.
    char path[PATH_MAX];
    if (rc == 0 && snprintf(path, sizeof path, "%s/%s-99", journal->folder, name) >=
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
    if (dir >= 0) close(dir);
    if (rc == 0) {
        memcpy(journal->saved, name, sizeof name);
        return 0;
    }
    module_message(
        "Error! Cannot save rescue image %s/%s: %s. Nothing was erased; make the folder "
        "writable or set XDG_STATE_HOME to one that is.\n",
        journal->folder[0] != '\0' ? journal->folder : "(no rescue folder)", name, reason);
    return ERR_RESCUE;
}

static void remove_image(const ModuleJournal &journal, const char *name) {
    char path[PATH_MAX + FILE_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s", journal.folder, name);
    if (unlink(path) != 0 && errno != ENOENT)
        module_message("Warning: cannot remove rescue image %s: %s\n", path, strerror(errno));
}

void close_journal(ModuleJournal *journal) {
    for (int i = 0; i < journal->waiting_count; ++i) remove_image(*journal, journal->waiting[i]);
    journal->waiting_count = 0;
    if (journal->saved[0] != '\0') remove_image(*journal, journal->saved);
    // Not synced: an image that a crash brings back only waits for a module that already
    // holds its data, and the next update takes it as such.
    journal->saved[0] = '\0';
}

void report_rescue_image(const ModuleJournal &journal) {
    if (journal.saved[0] == '\0') return;
    char path[PATH_MAX + FILE_NAME_SIZE];
    saved_image_path(journal, path, sizeof path);
    std::string line = "Rescue image: ";
    append_shell_word(&line, path);
    module_message("%s, restore with: %s\n", line.c_str(), restore_command(journal, path).c_str());
}

void saved_image_path(const ModuleJournal &journal, char *path, uint32_t size) {
    if (journal.saved[0] == '\0')
        snprintf(path, size, "%s", "");
    else
        snprintf(path, size, "%s/%s", journal.folder, journal.saved);
}
