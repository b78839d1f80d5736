// A firmware or image file read once into one immutable value: its bytes, the module kind
// they are for, their version and their SHA-256. Every step of a run that writes it takes
// the bytes from this value, so that what a report or the history says of the file is
// always true of the bytes written, whatever happens to the file on disk meanwhile.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "firmware/bytes.h"
#include "firmware/identify.h"
#include "firmware/module_kinds.h"
#include "firmware/sha256.h"

// Larger files are refused without being read: no module's flash comes near this.
constexpr uint32_t FIRMWARE_READ_LIMIT = 16u << 20;

struct Firmware {
    std::string path;                  // as the user named it
    Bytes bytes;                       // the whole file, as read once
    const ModuleKind *kind = nullptr;  // the row whose name stands in the bytes; null: none
    Bytes block;                       // the kind's info block in the bytes (empty: no kind)
    std::string version;               // of the bytes' info block ("" without a kind)
    char sha256[65] = "";              // of the bytes, lower-case hex
};

// Reads `path` whole into *firmware: opened without blocking (a FIFO never holds up the
// run), a regular file only, at most FIRMWARE_READ_LIMIT bytes. Identifies the kind and its
// block as identify_firmware does; a file of no supported kind is still read (kind null). Returns
// true, or false with *reason set
// ("not a regular file", a size over the limit, or the system's text for a failed open or read).
bool read_firmware(const char *path, Firmware *firmware, std::string *reason);

// What identification found in the bytes: their kind and its block.
Identification firmware_identification(const Firmware &firmware);

// Reads the rest of an open stream from its start into `bytes`, up to `limit` bytes.
// Returns false when it cannot be read or holds more.
bool read_stream_bytes(FILE *file, uint32_t limit, Bytes *bytes);

// A read-only stream over the firmware's bytes, for the steps that read an image as a file.
// The stream lives in this process's memory: a child process started afterwards has its own
// copy and position. Null for no bytes, or when the stream cannot be made; the caller
// closes it.
FILE *firmware_stream(const Firmware &firmware);
