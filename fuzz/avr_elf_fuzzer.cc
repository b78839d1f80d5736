// Fuzzes the ELF path over arbitrary files: libelf's reading of the headers and the reader's
// placing of the segments it names, whose offsets and sizes the file itself gives.
#include <stdint.h>

#include <string>

#include "firmware/avr_elf.h"
#include "firmware/placed_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Bytes file(data, data + size);
    PlacedImage image;
    std::string why;
    if (read_avr_elf(file, &image, &why) &&
        (image.bytes.size() > largest_flash_bytes() || image.piece.size() != image.bytes.size()))
        __builtin_trap();
    return 0;
}
