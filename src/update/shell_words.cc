/*
 * Quotes words for a shell into a std::string. append_shell_word chooses among three forms: bare,
 * $'...' or single quotes. shell_word applies it to one word, and restore_command_text uses it to
 * build a whole restore command line.
 */
#include "update/shell_words.h"

#include <stdio.h>
#include <string.h>

#include "firmware/safe_text.h"

void append_shell_word(std::string *out, const char *word) {
    // An empty word is never plain and comes out as '', so it still counts as an argument; '%' is
    // accepted bare here.
    bool plain = word[0] != '\0';
    for (const char *p = word; *p != '\0'; ++p)
        if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./=:+,@%",
                   *p) == nullptr)
            plain = false;
    if (plain) {
        *out += word;
        return;
    }
    // A control byte inside plain quotes would reach the terminal as it is and a line feed
    // would split the command: the shell's $'...' spells each one as \xHH on one line.
    if (has_control_bytes(word)) {
        *out += "$'";
        for (const char *p = word; *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            char escaped[8];
            // For example, a\nb becomes $'a\x0ab'. The 8-byte buffer holds the longest escape,
            // \x7f, with its NUL.
            if (c == '\'' || c == '\\')
                snprintf(escaped, sizeof escaped, "\\%c", c);
            else if (c < 0x20 || c == 0x7f)
                snprintf(escaped, sizeof escaped, "\\x%02x", c);
            else
                snprintf(escaped, sizeof escaped, "%c", c);
            *out += escaped;
        }
        *out += '\'';
        return;
    }
    *out += '\'';
    // With no control byte, plain single quotes suffice; each quote closes the quoting, adds an
    // escaped quote and reopens it.
    for (const char *p = word; *p != '\0'; ++p) {
        if (*p == '\'')
            *out += "'\\''";
        else
            *out += *p;
    }
    *out += '\'';
}

std::string shell_word(const std::string &word) {
    std::string out;
    append_shell_word(&out, word.c_str());
    return out;
}

std::string restore_command_text(const char *crate_serial, int slot, const char *image) {
    std::string command = "qbxmod restore --csn ";
    append_shell_word(&command, crate_serial);
    command += " --slot " + std::to_string(slot) + " ";
    append_shell_word(&command, image);
    return command;
}
