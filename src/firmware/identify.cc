/*
 * Finds which module kind an image is for by probing each row of module_kinds at its info address.
 * It also turns a found kind and its block into the narration's identifying line.
 */
#include "firmware/identify.h"

#include "firmware/block_text.h"
#include "firmware/info_block.h"

Identification identify_firmware(const Bytes &image) {
    Identification found;
    for (const ModuleKind &row : module_kinds) {
        // An image too short for the row's block is not of its kind.
        if (image.size() < static_cast<size_t>(row.info_addr) + row.info_size) continue;
        const unsigned char *block = image.data() + row.info_addr;
        // Only the name decides the kind here; the block's CRC is not checked.
        if (!block_names_kind(block, row)) continue;
        found.kind = &row;
        found.block.assign(block, block + row.info_size);
        return found;
    }
    return found;
}

std::string identified_text(const Identification &found) {
    return std::string("Firmware for module ") + found.kind->name + ". " +
           version_line(found.block.data(), *found.kind);
}
