#include "update/shell_words.h"

#include <string.h>

void append_shell_word(std::string *out, const char *word) {
    bool plain = word[0] != '\0';
    for (const char *p = word; *p != '\0'; ++p)
        if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./=:+,@%",
                   *p) == nullptr)
            plain = false;
    if (plain) {
        *out += word;
        return;
    }
    *out += '\'';
    for (const char *p = word; *p != '\0'; ++p) {
        if (*p == '\'')
            *out += "'\\''";
        else
            *out += *p;
    }
    *out += '\'';
}

std::string restore_command_text(const char *crate_serial, int slot, const char *image) {
    std::string command = "qbxmod restore --csn ";
    append_shell_word(&command, crate_serial);
    command += " --slot " + std::to_string(slot) + " ";
    append_shell_word(&command, image);
    return command;
}
