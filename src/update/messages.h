// Where the module steps' messages go (errors, warnings, the rescue image line): standard
// error, or while a caller captures them a buffer of its own, so that a report can carry
// them instead of a line glued to progress dots. The progress dots can be turned off too.
#pragma once

#include <stdint.h>

// Prints like fprintf(stderr, ...), or appends to the capture buffer while one is set.
void module_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// From now on module_message appends to `buffer` (`size` bytes, kept zero-terminated, cut
// when full); null sends the messages to standard error again.
void capture_module_messages(char *buffer, uint32_t size);

// Whether progress_callback prints its dot (the default) or nothing.
void show_progress_dots(bool on);
bool progress_dots_shown();

// Puts the unit back as a process starts: messages to standard error, dots shown. For tests
// that run many updates in one process.
void reset_module_messages();
