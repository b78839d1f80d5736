// A flash image put together from pieces placed at flash addresses (the data records of a
// HEX file, the loadable segments of an ELF): the gaps between them stay erased (0xFF), no
// byte is placed twice, and every byte remembers its piece, so that a refusal can name the
// place in the file that caused it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/bytes.h"

// The flash bytes of the largest module kind: no piece of any firmware lies past them.
uint32_t largest_flash_bytes();

struct PlacedImage {
    Bytes bytes;                  // flash byte i at index i, up to the last byte placed
    std::vector<uint32_t> piece;  // for each byte, the number of its piece; 0: a gap
};

// Places `length` bytes at flash address `address` as piece `number` (not 0). Refuses, with
// *why (no place named), data that reach past largest_flash_bytes() or a byte that an
// earlier piece placed already (naming that piece through `piece_name`).
bool place_piece(PlacedImage *image, uint64_t address, const unsigned char *data, uint64_t length,
                 uint32_t number, std::string (*piece_name)(uint32_t), std::string *why);

// "segment N", the place of piece N + 1 in an ELF file (segments counted from 0, as the
// program header table lists them).
std::string elf_segment_name(uint32_t piece);

// The lowest address at or past `end` that holds a placed byte, or UINT32_MAX when none.
uint32_t first_placed_from(const PlacedImage &image, uint32_t end);
