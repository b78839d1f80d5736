// Fuzzes identification and the info block operations over arbitrary images, and
// the block operations over arbitrary blocks as a module might hold them.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "firmware/block_text.h"
#include "firmware/identify.h"
#include "firmware/info_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Bytes bytes(data, data + size);
    const Identification found = identify_firmware(bytes);
    const ModuleKind *kind = found.kind;
    if (kind != nullptr) {
        printf("%s\n", identified_text(found).c_str());
        // The file's image as the module update builds it, sealed and checked.
        std::vector<uint8_t> image(std::max<size_t>(size, kind->info_addr + kind->info_size), 0xFF);
        std::copy(data, data + size, image.begin());
        seal_info_block(image.data(), *kind);
        uint16_t stored = 0, expected = 0;
        if (!info_crc_valid(&image[kind->info_addr], *kind, &stored, &expected)) __builtin_trap();
    }

    // The input as a module's block of every kind, read in whole words as the update does.
    for (const ModuleKind &row : module_kinds) {
        std::vector<uint8_t> block((row.info_size + 1) & ~1u, 0);
        memcpy(block.data(), data, std::min<size_t>(size, row.info_size));
        uint16_t stored = 0, expected = 0;
        info_crc_valid(block.data(), row, &stored, &expected);
        printf("%.*s", block_text_length(block.data(), row, row.serial_offset),
               reinterpret_cast<const char *>(block.data() + row.serial_offset));
        printf("%s", version_line(block.data(), row).c_str());
    }
    return 0;
}
