#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "firmware/block_text.h"
#include "firmware/info_block.h"

std::string printable_text(const unsigned char *text, uint32_t length) {
    std::string out;
    for (uint32_t i = 0; i < length && text[i] != 0; ++i) {
        const unsigned char c = text[i];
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
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr) return "?";
    write_version_number(out, block, kind);
    fclose(out);
    std::string version(text, size);
    free(text);
    return version;
}

std::string field_text(const unsigned char *block, uint32_t offset, uint32_t size) {
    return printable_text(block + offset,
                          static_cast<uint32_t>(field_text_length(block, offset, size)));
}
