// A firmware file read once into one immutable value: the flash image it describes, the
// module kind the image is for, its version, the image's SHA-256 and the file's own. The one
// way a firmware file becomes bytes: a raw image, Intel HEX or an AVR ELF all end here, and
// every step of a run that writes takes its bytes from this value, so that what a report or
// the history says of the file is always true of the bytes written, whatever happens to the
// file on disk meanwhile.
#pragma once

#include <stdint.h>

#include <string>

#include "firmware/bytes.h"
#include "firmware/identify.h"
#include "firmware/module_kinds.h"
#include "firmware/placed_image.h"

// Larger files are refused without being read: no module's flash comes near this, not even
// written out as Intel HEX.
constexpr uint32_t FIRMWARE_READ_LIMIT = 16u << 20;

// How a file describes its flash image.
enum class FirmwareFormat {
    raw,        // the image itself: byte i of the file is flash byte i
    intel_hex,  // Intel HEX records
    elf,        // an ELF file for AVR, as the linker made it
};

// "raw image", "Intel HEX", "ELF".
const char *firmware_format_name(FirmwareFormat format);

// The formats a program reads besides raw images: qbxmodflash none, qbxmod every one
// (EVERY_FIRMWARE_FORMAT, firmware/avr_elf.h). The ELF reader comes as a function, so that a
// program that reads no ELF does not load the ELF library at every start.
struct FirmwareFormats {
    bool intel_hex = false;
    bool (*read_elf)(const Bytes &file, PlacedImage *image, std::string *why) = nullptr;
};

// Raw images only, as qbxmodflash and the backups know them.
inline constexpr FirmwareFormats RAW_IMAGES_ONLY = {};

struct Firmware {
    std::string path;  // as the user named it
    FirmwareFormat format = FirmwareFormat::raw;
    Bytes bytes;  // the flash image: byte i is flash byte i; gaps of a HEX or ELF file erased
    uint64_t file_size = 0;            // of the file as it stands on disk
    const ModuleKind *kind = nullptr;  // the row whose name stands in the image; null: none
    Bytes block;                       // the kind's info block in the image (empty: no kind)
    std::string version;               // of the image's info block ("" without a kind)
    char sha256[65] = "";              // of the flash image, lower-case hex
    char file_sha256[65] = "";         // of the file as published (a raw image's are equal)
};

// Reads `path` once into *firmware: opened without blocking (a FIFO never holds up the run),
// a regular file only, at most FIRMWARE_READ_LIMIT bytes (with raw images only, a larger file
// is kept as its first FIRMWARE_READ_LIMIT bytes and its size, for the update to refuse by its
// size as it refuses any file too large for its kind). Among `formats`, a file that begins
// with the ELF magic is read as ELF, one whose first line is a HEX record as Intel HEX; any
// other is a raw image. The image's kind and block are identified as identify_firmware does; an
// image of no supported kind is still read (kind null). A HEX or ELF image that reaches past
// its kind's flash is refused. Returns true, or false with *reason set: the system's text,
// "not a regular file", a size over the limit, or what is wrong with the file and where
// ("line N: ..." of a HEX file, "segment N: ..." of an ELF file).
bool read_firmware(const char *path, const FirmwareFormats &formats, Firmware *firmware,
                   std::string *reason);

// What identification found in the image: its kind and its block.
Identification firmware_identification(const Firmware &firmware);
