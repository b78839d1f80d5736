#include "update/durable_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

static const char TEMP_SUFFIX[] = ".tmp";
constexpr int RANDOM_LETTERS = 8;

static int write_all(int fd, const unsigned char *data, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

// Moves `from` to `to` in the folder, unless `to` exists and `replace` is false.
static int move_into_place(int dir, const char *from, const char *to, bool replace) {
    if (replace) return renameat(dir, from, dir, to);
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link fails on a taken name just the same.
    if (linkat(dir, from, dir, to, 0) != 0) return -1;
    unlinkat(dir, from, 0);
    return 0;
}

// Creates a new temporary file for `name` in `dir`, under a name no other process can
// predict; a clash with a leftover only draws another name. Fills `temp_name`.
static int create_temporary(int dir, const char *name, char *temp_name, size_t size, int access) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[RANDOM_LETTERS];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            // No entropy to be had: the clock and the attempt still make the name new.
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const unsigned long seed =
                static_cast<unsigned long>(now.tv_nsec) * 31u + static_cast<unsigned long>(attempt);
            for (int i = 0; i < RANDOM_LETTERS; ++i)
                random[i] = static_cast<unsigned char>(seed >> (i * 3));
        }
        char letters[RANDOM_LETTERS + 1];
        for (int i = 0; i < RANDOM_LETTERS; ++i)
            letters[i] = static_cast<char>('a' + random[i] % 26);
        letters[RANDOM_LETTERS] = '\0';
        const int n = snprintf(temp_name, size, ".%s.%ld.%s%s", name, static_cast<long>(getpid()),
                               letters, TEMP_SUFFIX);
        if (n < 0 || static_cast<size_t>(n) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd =
            openat(dir, temp_name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int write_file_durably(int dir, const char *name, const unsigned char *data, uint32_t length,
                       bool replace, bool sync_folder, int *held) {
    if (held != nullptr) *held = -1;
    char temp_name[320];
    const int fd = create_temporary(dir, name, temp_name, sizeof temp_name,
                                    held != nullptr ? O_RDWR : O_WRONLY);
    if (fd < 0) {
        // A clash of temporary names is no clash of the final name.
        if (errno == EEXIST) errno = EAGAIN;
        return -1;
    }
    // Held from before the file has its name, so that nobody ever sees it unheld.
    struct flock hold = {};
    hold.l_type = F_RDLCK;
    hold.l_whence = SEEK_SET;
    int rc = held != nullptr ? fcntl(fd, F_OFD_SETLK, &hold) : 0;
    if (rc == 0) rc = write_all(fd, data, length);
    if (rc == 0) rc = fsync(fd);
    const int saved = errno;
    if (held != nullptr && rc == 0)
        *held = fd;
    else if (close(fd) != 0 && rc == 0)
        rc = -1;
    else
        errno = saved;
    if (rc == 0) rc = move_into_place(dir, temp_name, name, replace);
    if (rc == 0 && sync_folder && fsync(dir) != 0) {
        // Not known to be durable: a new file goes again, so that nobody counts on it. A
        // file that replaced another stays, since removing it would lose both.
        const int failure = errno;
        if (!replace) unlinkat(dir, name, 0);
        errno = failure;
        rc = 1;
    }
    if (rc == 0) return 0;
    const int failure = errno;
    if (rc < 0) unlinkat(dir, temp_name, 0);
    if (held != nullptr && *held >= 0) close(*held);
    if (held != nullptr) *held = -1;
    errno = failure;
    return -1;
}

int write_new_file_durably(int dir, char *name, uint32_t size, const unsigned char *data,
                           uint32_t length, bool sync_folder, int *held) {
    char stem[320];
    const char *dot = strrchr(name, '.');
    const int stem_length = static_cast<int>(dot != nullptr ? dot - name : strlen(name));
    snprintf(stem, sizeof stem, "%.*s", stem_length, name);
    char extension[32];
    snprintf(extension, sizeof extension, "%s", dot != nullptr ? dot : "");
    for (int n = 2;; ++n) {
        if (write_file_durably(dir, name, data, length, false, sync_folder, held) == 0) return 0;
        if (errno != EEXIST || n > 99) return -1;
        const int written = snprintf(name, size, "%s-%d%s", stem, n, extension);
        if (written < 0 || static_cast<uint32_t>(written) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
    }
}

// The process id in a temporary name ".NAME.PID.RANDOM.tmp" (or the older ".NAME.PID.tmp"),
// or 0 when `entry` is no such name.
static long temporary_owner(const char *entry) {
    const size_t length = strnlen(entry, 256);
    const size_t suffix = sizeof TEMP_SUFFIX - 1;
    if (entry[0] != '.' || length <= suffix + 2 ||
        strcmp(entry + length - suffix, TEMP_SUFFIX) != 0)
        return 0;
    size_t end = length - suffix;  // one past the last field
    size_t start = end;
    while (start > 0 && entry[start - 1] != '.') --start;
    bool letters = start < end;
    for (size_t i = start; i < end; ++i) letters = letters && entry[i] >= 'a' && entry[i] <= 'z';
    if (letters) {  // the random field: the process id stands before it
        end = start - 1;
        start = end;
        while (start > 0 && entry[start - 1] != '.') --start;
    }
    if (start == 0 || start >= end || end - start > 9) return 0;
    long pid = 0;
    for (size_t i = start; i < end; ++i) {
        if (entry[i] < '0' || entry[i] > '9') return 0;
        pid = pid * 10 + (entry[i] - '0');
    }
    return pid;
}

int remove_stale_temporaries(int dir) {
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR *folder = fdopendir(listing);
    if (folder == nullptr) {
        close(listing);
        return 0;
    }
    int removed = 0;
    for (const struct dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        const long pid = temporary_owner(entry->d_name);
        if (pid <= 0) continue;
        const bool stale = pid == static_cast<long>(getpid()) ||
                           (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        if (stale && unlinkat(dir, entry->d_name, 0) == 0) ++removed;
    }
    closedir(folder);
    return removed;
}

const char *failure_text(int error) {
    switch (error) {
    case EFBIG:
        return "File too large (the file-size limit, ulimit -f: raise it)";
    case ENOSPC:
        return "No space left on device (free room there)";
    case EMFILE:
        return "Too many open files (the open-files limit, ulimit -n: raise it)";
    case ENFILE:
        return "Too many open files in system (the system's open-files limit: raise it, or "
               "close other programs)";
    case EDQUOT:
        return "Disk quota exceeded (free room within the quota, or raise it)";
    default:
        return strerror(error);
    }
}
