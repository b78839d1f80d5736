// Opening a file that a run reads whole while modules may stand erased: without blocking,
// so that a FIFO or a device never holds the run up, and only when it is a regular file.
// The one place that opens a file so; every reader of firmware, images, records and the
// history goes through it.
#pragma once

#include <sys/types.h>

#include <string>

// Whether a symbolic link at the path itself may be followed: files the user names may be
// links; files the programs made themselves never are, and a link there is refused.
enum class LinkRule { follow, refuse };

// Opens `path` read-only, non-blocking and close-on-exec. Returns the descriptor (the caller
// closes it) with *size the file's size, or -1 with *reason set: the system's text for a
// failed open, or "not a regular file".
int open_regular_file(const char *path, LinkRule links, off_t *size, std::string *reason);
