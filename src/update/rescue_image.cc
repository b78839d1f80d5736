/*
 * Saves, reports, finds and removes the rescue images of modules in a folder private to the user.
 * rescue_folder_path picks the folder from the environment. save_rescue_image creates the folder
 * and checks it through open_folder, then writes the image under a name built from
 * module_file_prefix and a UTC stamp. rescue_image_waiting looks for any file with the same
 * prefix. report_rescue_image prints the path and a restore command quoted for the shell, and
 * discard_rescue_image removes the file once the module has verified.
 */
#include "update/rescue_image.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "result_codes.h"
#include "update/durable_file.h"

static const char FOLDER_NAME[] = "qbxmodflash";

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
    // snprintf returns the length it needed, so n >= size means the path was cut short, and a cut
    // path is refused rather than used; n stays -1 when HOME is unset or empty.
    if (n < 0 || static_cast<uint32_t>(n) >= size) {
        if (size != 0) path[0] = '\0';
        return false;
    }
    return true;
}

void module_file_prefix(const char *crate_serial, int slot, char *prefix, uint32_t size) {
    char crate[64];
    size_t i = 0;
    // At most 63 bytes of the serial are kept, so the prefix fits the 96-byte buffers used here.
    // Each byte other than a digit, letter, '-' or '.' becomes '_': "AB 1" in slot 3 gives
    // "AB_1_slot3_".
    for (; crate_serial[i] != '\0' && i + 1 < sizeof crate; ++i) {
        const unsigned char c = static_cast<unsigned char>(crate_serial[i]);
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                           (c >= 'a' && c <= 'z') || c == '-' || c == '.';
        crate[i] = plain ? static_cast<char>(c) : '_';
    }
    crate[i] = '\0';
    snprintf(prefix, size, "%s_slot%d_", crate, slot);
}

// Creates each missing folder of `path` with mode 0700, as mkdir -p would.
static int make_folders(char *path) {
    // Starts past the first byte so that the leading '/' of an absolute path does not make an
    // empty name. Each '/' is cut to a NUL for one mkdir and then put back, so `path` is whole
    // again on either return.
    for (char *p = path + 1;; ++p) {
        if (*p != '/' && *p != '\0') continue;
        const char saved = *p;
        *p = '\0';
        const int made = mkdir(path, 0700);
        *p = saved;
        // EEXIST is also what an existing non-folder gives; open_folder's O_DIRECTORY refuses that
        // case afterwards.
        if (made != 0 && errno != EEXIST) return -1;
        if (saved == '\0') return 0;
    }
}

// Opens the rescue folder, creating it; refuses a symlink in its place and a folder that
// others may write to. Returns the descriptor, or -1 with *reason set.
static int open_folder(char *folder, const char **reason) {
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
    // The check runs on the opened descriptor, so it covers the very folder the image is written
    // into; any other owner, or a group or other write bit (022), refuses it.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        *reason = "the folder is not private to this user (owner and mode 0700 expected)";
        close(fd);
        return -1;
    }
    return fd;
}

int save_rescue_image(const char *crate_serial, int slot, const unsigned char *image,
                      uint32_t length, RescueImage *rescue) {
    rescue->path[0] = '\0';
    char folder[PATH_MAX];
    // This reason stands only when rescue_folder_path fails, since open_folder replaces it on its
    // own failure.
    const char *reason = "neither XDG_STATE_HOME nor HOME names a folder";
    int dir = -1;
    if (rescue_folder_path(folder, sizeof folder)) dir = open_folder(folder, &reason);

    char prefix[96];
    module_file_prefix(crate_serial, slot, prefix, sizeof prefix);
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    char name[160];
    snprintf(name, sizeof name, "%s%s.bin", prefix, stamp);
    // With no folder open, rc starts at -1, so the loop is skipped and the error path below
    // reports `reason`.
    int rc = dir < 0 ? -1 : 0;
    // A taken name belongs to an earlier image of the module: never replace it.
    for (int n = 2; rc == 0; ++n) {
        if (write_file_durably(dir, name, image, length, false) == 0) break;
        // Names tried in order: the plain stamp, then "-2", "-3" and so on up to "-99"; when that
        // one is also taken, the save gives up.
        if (errno != EEXIST || n > 99)
            rc = -1;
        else
            snprintf(name, sizeof name, "%s%s-%d.bin", prefix, stamp, n);
    }
    // errno still holds the failure of the last write_file_durably call.
    if (rc != 0 && dir >= 0) reason = strerror(errno);
    if (dir >= 0) close(dir);

    if (rc == 0) {
        // The folder's path fit PATH_MAX with room for a name, or its open would have failed.
        const int n = snprintf(rescue->path, sizeof rescue->path, "%s/%s", folder, name);
        if (n > 0 && static_cast<size_t>(n) < sizeof rescue->path) return 0;
        rescue->path[0] = '\0';
        reason = "path too long";
    }
    fprintf(stderr,
            "Error! Cannot save rescue image %s/%s: %s. Nothing was erased; make the folder "
            "writable or set XDG_STATE_HOME to one that is.\n",
            folder[0] != '\0' ? folder : "(no rescue folder)", name, reason);
    return ERR_RESCUE;
}

void discard_rescue_image(RescueImage *rescue) {
    if (rescue->path[0] == '\0') return;
    if (unlink(rescue->path) != 0)
        fprintf(stderr, "Warning: cannot remove rescue image %s: %s\n", rescue->path,
                strerror(errno));
    // The path is cleared even when unlink failed, so a second call does nothing.
    rescue->path[0] = '\0';
}

// Prints `word` for a shell: as it is when it holds only plain characters, else in single
// quotes with each quote written as '\''.
static void print_shell_word(const char *word) {
    // An empty word never counts as plain, so it prints as '' and still stands as one argument.
    // For example, it's prints as 'it'\''s'.
    bool plain = word[0] != '\0';
    for (const char *p = word; *p != '\0'; ++p)
        if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./=:+,@", *p) ==
            nullptr)
            plain = false;
    if (plain) {
        fputs(word, stderr);
        return;
    }
    fputc('\'', stderr);
    for (const char *p = word; *p != '\0'; ++p) {
        if (*p == '\'')
            fputs("'\\''", stderr);
        else
            fputc(*p, stderr);
    }
    fputc('\'', stderr);
}

void report_rescue_image(const RescueImage &rescue, const char *crate_serial, int slot) {
    fputs("Rescue image: ", stderr);
    print_shell_word(rescue.path);
    fprintf(stderr, ", restore with: qbxmod restore --csn ");
    print_shell_word(crate_serial);
    fprintf(stderr, " --slot %d ", slot);
    print_shell_word(rescue.path);
    fputs("\n", stderr);
}

// The prefix ends in '_', so files of slot 10 do not match slot 1. A missing or unreadable folder
// counts as no image waiting.
bool rescue_image_waiting(const char *crate_serial, int slot) {
    char folder[PATH_MAX];
    if (!rescue_folder_path(folder, sizeof folder)) return false;
    DIR *dir = opendir(folder);
    if (dir == nullptr) return false;
    char prefix[96];
    module_file_prefix(crate_serial, slot, prefix, sizeof prefix);
    const size_t prefix_length = strlen(prefix);
    bool found = false;
    for (const struct dirent *entry = readdir(dir); entry != nullptr && !found;
         entry = readdir(dir))
        found = strncmp(entry->d_name, prefix, prefix_length) == 0;
    closedir(dir);
    return found;
}
