/*
 * Turns the bytes of an info block into texts for display. printable_text escapes every byte that
 * is not printable ASCII, and version_text joins the version bytes with dots. version_line and
 * field_text first bound their texts by the block or by the field, through the length helpers of
 * info_block, so that no read runs past them.
 */
#include <stdio.h>

#include "firmware/block_text.h"
#include "firmware/info_block.h"
#include "firmware/safe_text.h"

std::string printable_text(const unsigned char *text, uint32_t length) {
    std::string out;
    for (uint32_t i = 0; i < length && text[i] != 0; ++i) {
        const unsigned char c = text[i];
        // Backslash is escaped as well, so a literal backslash in the block cannot read like the
        // start of an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string version_text(const unsigned char *block, const ModuleKind &kind) {
    std::string version;
    for (uint32_t i = 0; i < kind.version_size; ++i) {
        // Example: with version_offset 4, version_size 2 and bytes 3 and 7 at offsets 4 and 5,
        // KIND_VERSION_IN_ORDER gives "3.7"; without it the bytes are taken from the last one
        // back, giving "7.3".
        const uint32_t index = (kind.flags & KIND_VERSION_IN_ORDER)
                                   ? kind.version_offset + i
                                   : kind.version_offset + kind.version_size - 1 - i;
        if (i != 0) version += '.';
        version += std::to_string(block[index]);
    }
    return version;
}

std::string version_line(const unsigned char *block, const ModuleKind &kind) {
    std::string line;
    if (kind.version_size != 0) {
        line = "ver = " + version_text(block, kind);
        if (kind.date_size != 0) line += ", ";
    }
    if (kind.date_size != 0)
        line += "date = " +
                safe_text(reinterpret_cast<const char *>(block + kind.date_offset),
                          static_cast<size_t>(block_text_length(block, kind, kind.date_offset)));
    return line;
}

std::string field_text(const unsigned char *block, uint32_t offset, uint32_t size) {
    return printable_text(block + offset,
                          static_cast<uint32_t>(field_text_length(block, offset, size)));
}
