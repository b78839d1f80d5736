// The geometry of every module kind as the kinds are documented, written out here by hand
// and nowhere else in the tests, so that the kinds table, the image builder and the module
// update are held against values that none of them produced.
#pragma once

#include <stdint.h>

struct KindGeometry {
    const char *name;
    uint32_t mid;
    uint32_t info_addr, info_size;  // flash byte address and size of the info block
    uint32_t name_offset;           // block offsets from here on
    uint32_t serial_offset, serial_size;
    uint32_t keep_offset, keep_size;
    uint32_t version_offset, version_size;
    uint32_t date_offset, date_size;
    uint32_t save_addr, save_size;  // the preserved region: flash byte address and size
    uint32_t flash_words;
    bool crc_high_byte_first;
    bool version_in_stored_order;
    bool no_crc;  // the CRC field holds 0xFF 0xFF
};

// In the kinds' probe order.
// clang-format off
inline constexpr KindGeometry documented_kinds[] = {
    // name     mid     block           name  serial    keep        version   date     preserved       flash    high  order  none
    {"QBX61",  0x3D3D, 0x0080, 0x004B,   17,  25, 16,   41,   32,   1,   2,   3, 14,  0,      0,      0x1000,  true,  true,  false},
    {"QBX62",  0x3E3E, 0x0080, 0x0140,   20,  28, 16,   52,  266,   4,   2,   6, 14,  0x1000, 0x0800, 0x1000,  false, false, false},
    {"QBX153", 0x9999, 0x0080, 0x004F,   17,  25, 16,   41,   36,   1,   2,   3, 14,  0,      0,      0x10000, true,  true,  false},
    {"QBX83",  0x5353, 0x1F80, 0x0080,   16,  32, 16,    0,    0,  68,   4,   0,  0,  0,      0,      0x10000, false, false, false},
    {"QBX71",  0x4747, 0x0080, 0x002C,   17,  25, 17,    0,    0,   1,   2,   3, 14,  0,      0,      0x10000, false, true,  false},
    {"QBX72",  0x4848, 0x0080, 0x002C,   17,  25, 17,    0,    0,   1,   2,   3, 14,  0,      0,      0x10000, false, true,  false},
    {"QBX73",  0x4949, 0x0080, 0x002C,   17,  25, 17,    0,    0,   1,   2,   3, 14,  0,      0,      0x10000, false, true,  false},
    {"QBX88",  0x5858, 0x0CC0, 0x1340, 4816, 4832, 16,   0, 4800, 4868,  4,   0,  0,  0,      0,      0x10000, false, false, true},
};
// clang-format on
