// ELF, the form in which the AVR toolchain links firmware: its recognition and the reading
// of an AVR program's flash contents. Flash is what the loadable segments load at their
// physical addresses below the AVR's data space (0x800000); segments at or above it (data
// memory, EEPROM, fuses) are other memories and are passed by.
#pragma once

#include <string>

#include "firmware/bytes.h"
#include "firmware/firmware.h"
#include "firmware/placed_image.h"

// Reads the flash contents of an AVR ELF file into *image, the piece of each byte being its
// segment's index in the program header table plus one. Refuses, with *why: a file that is
// no readable ELF, an ELF for another machine (named: "an ELF for x86-64, not for AVR"), a
// segment whose bytes lie outside the file, past the largest module's flash or over another
// segment's ("segment N: ...", N counted from 0 as the program header table lists them),
// and an ELF without any loadable segment of flash contents.
bool read_avr_elf(const Bytes &file, PlacedImage *image, std::string *why);

// Every format: raw images, Intel HEX and ELF, as qbxmod reads firmware.
inline constexpr FirmwareFormats EVERY_FIRMWARE_FORMAT = {true, read_avr_elf};
