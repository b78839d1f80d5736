/*
 * Computes and checks the CRC field that ends each info block. info_crc_valid and seal_info_block
 * use the same low-byte-first field and the same KIND_CRC_SWAPPED swap, so a sealed block checks
 * valid. check_module_block adds the name test for kinds without a CRC.
 */
#include "firmware/info_block.h"

#include <string.h>

uint16_t crc16(uint16_t start, const unsigned char *data, uint32_t length) {
    uint16_t crc = start;
    for (uint32_t i = 0; i < length; ++i) {
        // Each byte enters the high half of the register; eight shifts then move its bits out,
        // most significant first, XORing 0x1021 whenever a set bit leaves bit 15.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

static uint16_t swap_bytes(uint16_t value) {
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

bool info_crc_valid(const unsigned char *block, const ModuleKind &kind, uint16_t *stored,
                    uint16_t *expected) {
    const unsigned char *field = block + kind.info_size - 2;
    *stored = static_cast<uint16_t>(field[0] | (field[1] << 8));
    if (kind.flags & KIND_NO_CRC) {
        *expected = 0xFFFF;
    } else {
        *expected = crc16(0, block, kind.info_size - 2);
        if (kind.flags & KIND_CRC_SWAPPED) *stored = swap_bytes(*stored);
    }
    return *stored == *expected;
}

bool block_names_kind(const unsigned char *block, const ModuleKind &kind) {
    const size_t length = strlen(kind.name);
    const unsigned char *field = block + kind.name_offset;
    // The zero required after the name keeps a longer name that starts with this one from
    // matching.
    return memcmp(field, kind.name, length) == 0 && field[length] == 0;
}

BlockCheck check_module_block(const unsigned char *block, const ModuleKind &kind) {
    BlockCheck check = {BlockState::valid, 0, 0};
    if (!info_crc_valid(block, kind, &check.stored, &check.expected))
        check.state = BlockState::bad_crc;
    else if ((kind.flags & KIND_NO_CRC) && !block_names_kind(block, kind))
        check.state = BlockState::not_of_kind;
    return check;
}

void seal_info_block(unsigned char *image, const ModuleKind &kind) {
    unsigned char *block = image + kind.info_addr;
    uint16_t value = 0xFFFF;
    if (!(kind.flags & KIND_NO_CRC)) {
        value = crc16(0, block, kind.info_size - 2);
        if (kind.flags & KIND_CRC_SWAPPED) value = swap_bytes(value);
    }
    block[kind.info_size - 2] = static_cast<unsigned char>(value & 0xFF);
    block[kind.info_size - 1] = static_cast<unsigned char>(value >> 8);
}

int block_text_length(const unsigned char *block, const ModuleKind &kind, uint32_t offset) {
    return static_cast<int>(
        strnlen(reinterpret_cast<const char *>(block + offset), kind.info_size - offset));
}

int field_text_length(const unsigned char *block, uint32_t offset, uint32_t size) {
    return static_cast<int>(strnlen(reinterpret_cast<const char *>(block + offset), size));
}
