/*
 * Opens the path, then checks type and size through fstat on the opened descriptor rather than the
 * path, so both describe the file actually held.
 */
#include "firmware/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int open_regular_file(const char *path, LinkRule links, off_t *size, std::string *reason) {
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == LinkRule::refuse ? O_NOFOLLOW : 0);
    const int fd = open(path, flags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        // A failed fstat still leaves an open descriptor to close.
        if (fd >= 0) close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}
