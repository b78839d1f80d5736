/*
 * Escapes control bytes one at a time into a new string; the std::string form walks its whole
 * size, so a zero inside it becomes \x00, while the pointer forms stop there.
 */
#include "firmware/safe_text.h"

#include <stdio.h>
#include <string.h>

static bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The escaped text of `length` bytes, or of those before the first zero.
static std::string escaped_text(const char *text, size_t length, bool to_zero) {
    std::string out;
    for (size_t i = 0; i < length && !(to_zero && text[i] == '\0'); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!is_control(c)) {
            out += static_cast<char>(c);
            continue;
        }
        char escaped[8];
        // An escape is four characters (byte 0x1b gives \x1b), so the eight-byte buffer always
        // holds it with its terminator.
        snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    }
    return out;
}

std::string safe_text(const char *text, size_t length) { return escaped_text(text, length, true); }

std::string safe_text(const char *text) { return escaped_text(text, strlen(text), true); }

std::string safe_text(const std::string &text) {
    return escaped_text(text.data(), text.size(), false);
}

bool has_control_bytes(const std::string &text) {
    for (const char c : text)
        if (is_control(static_cast<unsigned char>(c))) return true;
    return false;
}
