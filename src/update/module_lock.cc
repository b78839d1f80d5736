#include "update/module_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "firmware/block_text.h"
#include "platform/crate_system.h"
#include "result_codes.h"
#include "update/module_file_names.h"

static const char DEFAULT_LOCK_FOLDER[] = "/run/lock/qbxmodflash";

// The crate server the crate libraries reach: the one they are built for, or the endpoint
// QBXD_ENDPOINT points them at. Modules of different servers never share a lock.
static std::string server_endpoint() {
    const char *endpoint = getenv("QBXD_ENDPOINT");
    char text[64];
    if (endpoint != nullptr && endpoint[0] != '\0') return endpoint;
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (SERVER_ADDR >> 24) & 0xFF,
             (SERVER_ADDR >> 16) & 0xFF, (SERVER_ADDR >> 8) & 0xFF, SERVER_ADDR & 0xFF,
             SERVER_PORT);
    return text;
}

// The lock file's name: the server's endpoint, then the module's name as its files have it,
// every byte of the endpoint other than a letter, a digit, '-' and '.' written %HH.
static bool lock_file_name(const char *crate_serial, int slot, char *name, uint32_t size) {
    std::string server;
    for (const unsigned char c : server_endpoint()) {
        char byte[4];
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                           (c >= 'a' && c <= 'z') || c == '-' || c == '.';
        snprintf(byte, sizeof byte, plain ? "%c" : "%%%02X", c);
        server += byte;
    }
    char module[FILE_NAME_SIZE];
    if (!module_file_name(crate_serial, slot, "lock", module, sizeof module)) return false;
    const int length = snprintf(name, size, "%s_%s", server.c_str(), module);
    return length > 0 && static_cast<uint32_t>(length) < size;
}

// Opens the shared lock folder, creating it for every user (sticky, like /tmp: each user's
// files stay theirs) when it is missing. Returns its descriptor, or -1 with errno set.
static int open_lock_folder(const char *folder) {
    if (mkdir(folder, 01777) == 0) {
        const int created = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (created >= 0) fchmod(created, 01777);  // the mode without this process's umask
        return created;
    }
    if (errno != EEXIST) return -1;
    return open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int lock_module(const char *crate_serial, int slot, int *lock, const Reporter &reporter) {
    *lock = -1;
    const char *variable = getenv("QBXMODFLASH_LOCK_DIR");
    const char *folder = variable != nullptr && variable[0] == '/' ? variable : DEFAULT_LOCK_FOLDER;
    const std::string crate =
        printable_text(reinterpret_cast<const unsigned char *>(crate_serial), SERIAL_SIZE);
    char name[FILE_NAME_SIZE + 128];
    const char *reason = nullptr;
    int dir = -1;
    if (!lock_file_name(crate_serial, slot, name, sizeof name)) {
        reason = "its name is too long";
    } else if ((dir = open_lock_folder(folder)) < 0) {
        reason = strerror(errno);
    } else {
        // Readable and writable by every user, so that each run can hold it and name itself.
        const int fd =
            openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            reason = strerror(errno);
            if (fd >= 0) close(fd);
        } else if (!S_ISREG(st.st_mode)) {
            reason = "it is not a regular file";
            close(fd);
        } else {
            if (st.st_uid == geteuid()) fchmod(fd, 0666);
            struct flock hold = {};
            hold.l_type = F_WRLCK;
            hold.l_whence = SEEK_SET;
            if (fcntl(fd, F_OFD_SETLK, &hold) == 0) {
                char pid[32];
                const int length = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
                // Best effort: a lock whose holder cannot be named is held all the same.
                if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid, static_cast<size_t>(length), 0);
                *lock = fd;
            } else if (errno == EAGAIN || errno == EACCES) {
                char pid[32] = "";
                const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
                const long holder = n > 0 ? strtol(pid, nullptr, 10) : 0;
                close(fd);
                close(dir);
                char who[64] = "another process";
                if (holder > 0) snprintf(who, sizeof who, "process %ld", holder);
                report(reporter,
                       "Error! Crate %s, slot %d is being updated by another run (%s). Nothing "
                       "was erased; wait until that run ends, then run again.\n",
                       crate.c_str(), slot, who);
                return ERR_RESCUE;
            } else {
                reason = strerror(errno);
                close(fd);
            }
        }
    }
    if (dir >= 0) close(dir);
    if (*lock >= 0) return 0;
    report(reporter,
           "Error! Cannot take the lock of crate %s, slot %d in %s: %s. Nothing was erased; make "
           "%s a folder that every user may write to (mode 1777), or name another one with "
           "QBXMODFLASH_LOCK_DIR, the same for every user of this computer.\n",
           crate.c_str(), slot, folder, reason, folder);
    return ERR_RESCUE;
}

void unlock_module(int lock) {
    if (lock >= 0) close(lock);
}
