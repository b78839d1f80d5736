// Fuzzes the Intel HEX reader over arbitrary text: it refuses or gives an image of placed
// bytes within the largest flash, never reading or writing outside its buffers.
#include <stdint.h>

#include <string>

#include "firmware/intel_hex.h"
#include "firmware/placed_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Bytes file(data, data + size);
    PlacedImage image;
    std::string why;
    if (read_intel_hex(file, &image, &why)) {
        if (image.bytes.size() > largest_flash_bytes() || image.piece.size() != image.bytes.size())
            __builtin_trap();
    } else if (why.rfind("line ", 0) != 0) {
        __builtin_trap();  // every refusal names its line
    }
    looks_like_intel_hex(file);
    return 0;
}
