// The flash info block: the CRC-16/XMODEM routine, the check and seal of a block's CRC
// field, and the lengths of its texts.
#pragma once

#include <stdint.h>

#include "firmware/module_kinds.h"

// CRC-16/XMODEM (poly 0x1021, MSB first, no reflection, no final XOR) of `length` bytes,
// continuing from `start`. A length of 0 returns `start`.
uint16_t crc16(uint16_t start, const unsigned char *data, uint32_t length);

// True when the CRC field of `block` (info_size readable bytes of kind `kind`) holds the
// expected value. Fills *stored (the field in the kind's byte order) and *expected
// (0xFFFF for KIND_NO_CRC, else the CRC of all bytes before the field) in either case.
bool info_crc_valid(const unsigned char *block, const ModuleKind &kind, uint16_t *stored,
                    uint16_t *expected);

// True when the kind's name stands, followed by a zero byte, at the kind's name offset of
// `block` (info_size readable bytes): the test that identification applies to a file.
bool block_names_kind(const unsigned char *block, const ModuleKind &kind);

// What a module's info block holds, for deciding whether its data is carried over.
enum class BlockState {
    valid,        // the CRC field holds (and, without a CRC, the name too)
    bad_crc,      // the CRC field does not hold the expected value
    not_of_kind,  // a kind without a CRC: the field holds, the name not
};

// The outcome of checking a module's info block.
struct BlockCheck {
    BlockState state = BlockState::bad_crc;
    uint16_t stored = 0;    // the CRC field, as info_crc_valid gives it
    uint16_t expected = 0;  // the value it should hold
};

// Checks a module's info block: the CRC as info_crc_valid does, and for a KIND_NO_CRC kind
// also the name, since erased flash passes its 0xFF 0xFF field too.
BlockCheck check_module_block(const unsigned char *block, const ModuleKind &kind);

// Writes the CRC field of the block at kind.info_addr in `image` (at least
// info_addr + info_size bytes) so that info_crc_valid holds; touches nothing else.
void seal_info_block(unsigned char *image, const ModuleKind &kind);

// Length of the zero-terminated text at `offset` of a kind's block, never counting
// past the block's last byte, so a field without its zero cannot run off the block.
int block_text_length(const unsigned char *block, const ModuleKind &kind, uint32_t offset);

// Length of the zero-terminated text in the field of `size` bytes at `offset`, never
// counting past the field: a serial that fills its field is not read into the next one.
int field_text_length(const unsigned char *block, uint32_t offset, uint32_t size);
