/* Preloaded into a program under test: every fsync of a folder fails with EIO, as on a disk
 * that fails, while files are synced as usual. For the paths that must not count a file
 * saved before its name is durable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>

int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    int (*real_fsync)(int) = NULL;
    *(void **)&real_fsync = dlsym(RTLD_NEXT, "fsync");
    return real_fsync != NULL ? real_fsync(fd) : -1;
}
