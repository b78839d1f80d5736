// Files that hold a module's data: written under a temporary name, synced, renamed into
// place and the folder synced, so that a crash leaves the old state or the whole new file,
// and a symbolic link planted under the final name is never followed.
#pragma once

#include <errno.h>
#include <stdint.h>

// Writes `length` bytes of `data` as `name` in the open folder `dir`. Without `replace`
// an existing file of that name is left as it is and the call fails with EEXIST (and only
// then); with it the file is replaced. The temporary name, ".NAME.PID.RANDOM.tmp", is new
// each time, so that no leftover of a killed run can block a save. Returns 0, or -1 with
// errno set and neither a temporary file nor (without `replace`) the new file left.
// Without `sync_folder` the folder is not synced: the caller that writes several files syncs
// it once after the last, before any of them counts as saved. With `held`, the file is held
// by a shared lock on an open file description from before it has its name, and *held is
// that descriptor (the caller closes it to let go; -1 on failure).
int write_file_durably(int dir, const char *name, const unsigned char *data, uint32_t length,
                       bool replace, bool sync_folder = true, int *held = nullptr);

// Writes like write_file_durably without `replace`, but a taken name only draws the next
// free one: "STEM.EXT" becomes "STEM-2.EXT", "STEM-3.EXT", ... up to 99, so that no earlier
// file is replaced. `name` (of `size` bytes) is updated to the name written. Returns 0, or
// -1 with errno set (EEXIST when every name was taken). `held` as for write_file_durably.
int write_new_file_durably(int dir, char *name, uint32_t size, const unsigned char *data,
                           uint32_t length, bool sync_folder = true, int *held = nullptr);

// Removes the temporary files that write_file_durably left in `dir` when its process was
// killed: those whose process no longer runs, or is this one (which has none open between
// its calls). Returns how many were removed.
int remove_stale_temporaries(int dir);

// The words for a failed call's errno: strerror's, and for a limit of the process or the
// system what to do about it ("File too large (the file-size limit, ulimit -f: raise it)",
// "No space left on device (free room there)", "Too many open files (the open-files limit,
// ulimit -n: raise it)"). A static text.
const char *failure_text(int error);

// Whether `error` is the open-files limit of the process (EMFILE) or of the system (ENFILE).
inline bool open_files_limit(int error) { return error == EMFILE || error == ENFILE; }
