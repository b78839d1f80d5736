// Words for a shell: the commands and paths that messages suggest, written so that they can
// be pasted into a shell as they stand, whatever bytes a crate serial or a path holds.
#pragma once

#include <string>

// Appends `word` to `out` for a shell: as it is when it holds only plain characters, else in
// single quotes with each quote written as '\''.
void append_shell_word(std::string *out, const char *word);

// "qbxmod restore --csn CRATE --slot N IMAGE", each word quoted for the shell where it
// needs it.
std::string restore_command_text(const char *crate_serial, int slot, const char *image);
