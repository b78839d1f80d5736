// Texts of an info block: its text fields bounded by their width and safe to print and to
// put into JSON, its version as "a.b", and the version line the narration shows.
#pragma once

#include <stdint.h>

#include <string>

#include "firmware/module_kinds.h"

// A text from a module or a file, safe to print: at most `length` bytes, stopping at the
// first zero; backslash and every byte outside printable ASCII written as \xHH.
std::string printable_text(const unsigned char *text, uint32_t length);

// The version of a block as a text ("1.2"; empty for a kind without one).
std::string version_text(const unsigned char *block, const ModuleKind &kind);

// "ver = a.b, date = text", each part only when the kind has the field, as the narration
// shows a block: the date as its bytes stand (control bytes as \xHH), up to its zero but
// never past the block.
std::string version_line(const unsigned char *block, const ModuleKind &kind);

// The text field of `size` bytes at `offset` of a block (its serial, its date), printable
// and bounded by the field; empty for a field the kind does not have (size 0).
std::string field_text(const unsigned char *block, uint32_t offset, uint32_t size);
