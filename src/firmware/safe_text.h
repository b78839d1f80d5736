// Text from outside the program (crate serials, module data, file names) as a terminal may
// be shown it: control bytes written as \xHH so that none moves the cursor, clears the
// screen, sets a title or breaks a line. Every other byte stays as it is.
#pragma once

#include <stddef.h>

#include <string>

// `text` with every byte below 0x20 (a zero too) and DEL written as "\x" and two lower-case
// hex digits.
std::string safe_text(const std::string &text);
// The same for a zero-terminated text.
std::string safe_text(const char *text);
// The same for at most `length` bytes of `text`, stopping at the first zero.
std::string safe_text(const char *text, size_t length);

// True when `text` holds a byte that safe_text would escape.
bool has_control_bytes(const std::string &text);
