#include "update/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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

int write_file_durably(int dir, const char *name, const unsigned char *data, uint32_t length,
                       bool replace) {
    char temp_name[320];
    const int n =
        snprintf(temp_name, sizeof temp_name, ".%s.%ld.tmp", name, static_cast<long>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp_name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd =
        openat(dir, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc = write_all(fd, data, length);
    if (rc == 0) rc = fsync(fd);
    const int saved = errno;
    if (close(fd) != 0 && rc == 0)
        rc = -1;
    else
        errno = saved;
    if (rc == 0) rc = move_into_place(dir, temp_name, name, replace);
    if (rc != 0) {
        const int failure = errno;
        unlinkat(dir, temp_name, 0);
        errno = failure;
        return -1;
    }
    return fsync(dir);
}
