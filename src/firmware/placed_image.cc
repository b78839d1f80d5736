/*
 * Builds a flash image from pieces. place_piece bounds each piece by the largest kind's flash and
 * grows bytes with 0xFF and piece with 0 as needed. It refuses any overlap before copying, then
 * records the piece's number on every byte it wrote. first_placed_from later finds placed bytes
 * past a smaller kind's end.
 */
#include "firmware/placed_image.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "firmware/module_kinds.h"

uint32_t largest_flash_bytes() {
    uint32_t largest = 0;
    for (const ModuleKind &kind : module_kinds) largest = std::max(largest, 2 * kind.flash_words);
    return largest;
}

static std::string hex_address(uint64_t address) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

bool place_piece(PlacedImage *image, uint64_t address, const unsigned char *data, uint64_t length,
                 uint32_t number, std::string (*piece_name)(uint32_t), std::string *why) {
    if (length == 0) return true;
    const uint64_t limit = largest_flash_bytes();
    // The first test keeps limit - address from wrapping, and comparing length against that
    // difference keeps a huge length from wrapping address + length.
    if (address >= limit || length > limit - address) {
        *why = "data from " + hex_address(address) + " to " + hex_address(address + length - 1) +
               ", past the " + std::to_string(limit) + " bytes of the largest module's flash";
        return false;
    }
    const size_t start = static_cast<size_t>(address);
    const size_t end = start + static_cast<size_t>(length);
    if (image->bytes.size() < end) {
        image->bytes.resize(end, 0xFF);
        image->piece.resize(end, 0);
    }
    // The whole range is checked before any byte is copied, so a refused piece places none of its
    // data.
    for (size_t i = start; i < end; ++i)
        if (image->piece[i] != 0) {
            *why = "data at " + hex_address(i) + " overlap " + piece_name(image->piece[i]) +
                   ", which placed that byte already";
            return false;
        }
    memcpy(image->bytes.data() + start, data, static_cast<size_t>(length));
    std::fill(image->piece.begin() + static_cast<long>(start),
              image->piece.begin() + static_cast<long>(end), number);
    return true;
}

std::string elf_segment_name(uint32_t piece) { return "segment " + std::to_string(piece - 1); }

uint32_t first_placed_from(const PlacedImage &image, uint32_t end) {
    for (size_t i = end; i < image.piece.size(); ++i)
        if (image.piece[i] != 0) return static_cast<uint32_t>(i);
    return UINT32_MAX;
}
