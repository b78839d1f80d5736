// Words for a shell: the commands and paths that messages suggest, written so that they can
// be pasted into a shell as they stand, whatever bytes a crate serial or a path holds.
#pragma once

#include <string>

// Appends `word` to `out` for a shell: as it is when it holds only plain characters; with a
// control byte as $'...' (each control byte, quote and backslash escaped), so that the
// command stays on one line and shows no raw control byte; else in single quotes with each
// quote written as '\''.
void append_shell_word(std::string *out, const char *word);

// `word` for a shell, as append_shell_word writes it.
std::string shell_word(const std::string &word);

// "qbxmod restore --csn CRATE --slot N IMAGE", each word quoted for the shell where it
// needs it.
std::string restore_command_text(const char *crate_serial, int slot, const char *image);
