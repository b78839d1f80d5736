// Intel HEX, the line format in which AVR firmware is published: its recognition and its
// reading into a flash image. Records of types 00 to 05; every line's checksum is checked;
// addresses go through extended segment (02) and extended linear (04) records; start
// addresses (03, 05) are taken as read and not used.
#pragma once

#include <string>

#include "firmware/bytes.h"
#include "firmware/placed_image.h"

// True when `file` begins as Intel HEX does: a ':' and hexadecimal digits up to the end of
// its first line. A raw image does not: its first bytes are machine code.
bool looks_like_intel_hex(const Bytes &file);

// Reads the records of `file` into *image, the piece of each byte being its line number.
// Refuses, with *why naming the line ("line N: ..."), a line that is no record (no ':', a
// character that is no hexadecimal digit, a length other than its byte count says), a wrong
// checksum, an unknown record type, an address record of the wrong size, data past the
// largest module's flash, data over data placed already, a record after the end record,
// and a file without an end record. Empty lines are passed by; CR LF ends a line as LF does.
bool read_intel_hex(const Bytes &file, PlacedImage *image, std::string *why);

// "line N", the place of piece N in a HEX file.
std::string hex_line_name(uint32_t line);
