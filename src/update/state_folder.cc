#include "update/state_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/durable_file.h"

static const char FOLDER_NAME[] = "qbxmodflash";

bool state_folder_path(char *path, uint32_t size) {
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

// Opens `folder` without following a link in its place and holds it to being this user's
// alone, as both the journal's reading and its writing require.
static int open_private_folder(const char *folder, const char **reason) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno == ELOOP || errno == ENOTDIR ? "not a folder (a symbolic link?)"
                                                     : failure_text(errno);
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

int open_state_folder(char *folder, const char **reason) {
    if (make_folders(folder) != 0) {
        *reason = failure_text(errno);
        return -1;
    }
    return open_private_folder(folder, reason);
}

int open_existing_state_folder(const char *folder, const char **reason) {
    struct stat st;
    const bool found = lstat(folder, &st) == 0;
    if (!found && errno != ENOENT && errno != ENOTDIR) {
        *reason = failure_text(errno);
        return -1;
    }
    // Nothing there, or a file that no folder can be behind: nothing was ever kept in it. A
    // link is no such file: it may lead to a folder, and is refused like any other.
    if (!found || (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))) {
        *reason = nullptr;
        return -1;
    }
    return open_private_folder(folder, reason);
}
