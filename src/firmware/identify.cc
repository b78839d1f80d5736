#include "firmware/identify.h"

#include "firmware/block_text.h"
#include "firmware/info_block.h"

Identification identify_firmware(FILE *file) {
    Identification found;
    Bytes block(INFO_BUFFER_SIZE);
    for (const ModuleKind &row : module_kinds) {
        // Each probe seeks afresh, so an end-of-file left by an earlier row's short read
        // does not matter; a file too short for the row's block is not of its kind.
        if (fseek(file, static_cast<long>(row.info_addr), SEEK_SET) != 0) continue;
        if (fread(block.data(), 1, row.info_size, file) != row.info_size) continue;
        if (!block_names_kind(block.data(), row)) continue;
        block.resize(row.info_size);
        found.kind = &row;
        found.block = std::move(block);
        return found;
    }
    return found;
}

std::string identified_text(const Identification &found) {
    return std::string("Firmware for module ") + found.kind->name + ". " +
           version_line(found.block.data(), *found.kind);
}
