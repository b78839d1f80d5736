// Files that hold a module's data: written under a temporary name, synced, renamed into
// place and the folder synced, so that a crash leaves the old state or the whole new file,
// and a symbolic link planted under the final name is never followed.
#pragma once

#include <stdint.h>

// Writes `length` bytes of `data` as `name` in the open folder `dir`. Without `replace`
// an existing file of that name is left as it is and the call fails with EEXIST; with it
// the file is replaced. Returns 0, or -1 with errno set and no temporary file left.
int write_file_durably(int dir, const char *name, const unsigned char *data, uint32_t length,
                       bool replace);
