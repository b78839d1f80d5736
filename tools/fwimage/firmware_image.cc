/*
 * Builds synthetic firmware images for a module kind and checks an image spec against that kind's
 * field sizes. build_firmware_image fills a buffer with a seeded byte pattern, zeroes the info
 * block, writes the name, version, date, serial and keep fields into it and the preserved bytes
 * into the save region, then seals the block and cuts the image to the requested size. put_text
 * and put_bytes cut oversize values silently, so image_spec_problem is where too-long values get
 * reported. find_module_kind and image_of_kind look kinds up by name in module_kinds.
 */
#include "fwimage/firmware_image.h"

#include <algorithm>
#include <cstring>

#include "firmware/info_block.h"

// Zeroes the whole field before copying at most field_size bytes, so a shorter value leaves zeros
// behind it rather than old pattern bytes; a zero-size field is left untouched.
static void put_bytes(std::vector<uint8_t> &image, uint32_t at, uint32_t field_size,
                      const std::vector<uint8_t> &bytes) {
    if (field_size == 0) return;
    std::fill(image.begin() + at, image.begin() + at + field_size, 0);
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), field_size), image.begin() + at);
}

// A text and its terminating zero, cut so that the zero stays inside the field.
static void put_text(std::vector<uint8_t> &image, uint32_t at, uint32_t field_size,
                     const std::string &text) {
    if (field_size == 0) return;
    put_bytes(image, at, field_size,
              std::vector<uint8_t>(text.begin(),
                                   text.begin() + std::min<size_t>(text.size(), field_size - 1)));
}

std::vector<uint8_t> build_firmware_image(const ImageSpec &image_spec) {
    const ModuleKind &kind = *image_spec.kind;
    const uint32_t flash_bytes = 2 * kind.flash_words;
    const uint32_t size = image_spec.size != 0 ? image_spec.size : flash_bytes;
    // The buffer reaches past the info block and save region even when the requested size is
    // smaller, so every field write below stays in bounds; the final resize drops the excess.
    const uint32_t room =
        std::max(size, std::max(kind.info_addr + kind.info_size, kind.save_addr + kind.save_size));
    std::vector<uint8_t> image(room);
    // For example, with seed 0, byte 256 is (1792 + 1 + 3) & 0xFF = 4.
    for (uint32_t i = 0; i < room; ++i)
        image[i] =
            static_cast<uint8_t>((i * 7 + (i >> 8) + image_spec.pattern_seed * 31u + 3) & 0xFF);

    const uint32_t block = kind.info_addr;
    std::fill(image.begin() + block, image.begin() + block + kind.info_size, 0);
    // The field size is the name's length plus one, so put_text keeps the whole name and its zero.
    put_text(image, block + kind.name_offset, static_cast<uint32_t>(std::strlen(kind.name)) + 1,
             kind.name);
    std::vector<uint8_t> version(image_spec.version);
    // Pads with zeros or cuts to version_size, then stores the numbers reversed unless the kind
    // keeps them in order, so {2,0} with size 3 becomes {2,0,0} and is written as {0,0,2}.
    version.resize(kind.version_size);
    if (!(kind.flags & KIND_VERSION_IN_ORDER)) std::reverse(version.begin(), version.end());
    put_bytes(image, block + kind.version_offset, kind.version_size, version);
    put_text(image, block + kind.date_offset, kind.date_size, image_spec.date);
    put_text(image, block + kind.serial_offset, kind.serial_size, image_spec.serial);
    put_bytes(image, block + kind.keep_offset, kind.keep_size, image_spec.keep);
    put_bytes(image, kind.save_addr, kind.save_size, image_spec.preserved);

    // Sealing comes after every field is written so it covers them all; flipping one bit
    // afterwards leaves the block differing from what sealing wrote.
    seal_info_block(image.data(), kind);
    if (!image_spec.valid_crc) image[block + kind.info_size - 2] ^= 1;
    image.resize(size);
    return image;
}

std::string image_spec_problem(const ImageSpec &image_spec, bool date_given) {
    const ModuleKind &kind = *image_spec.kind;
    const std::string name = kind.name;
    // A room of 0 means the kind has no such field, so any nonempty value is too long.
    auto longer = [](size_t size, uint32_t room) { return room == 0 ? size > 0 : size > room; };
    if (image_spec.version.size() > kind.version_size)
        return "version: " + name + " has " + std::to_string(kind.version_size) +
               " version numbers";
    // Text fields keep one byte for the terminating zero, so a date_size of 11 allows 10
    // characters; the date is checked only when one was given.
    if (date_given && longer(image_spec.date.size(), kind.date_size ? kind.date_size - 1 : 0))
        return kind.date_size
                   ? "date: at most " + std::to_string(kind.date_size - 1) + " characters"
                   : "date: " + name + " has no date";
    if (longer(image_spec.serial.size(), kind.serial_size ? kind.serial_size - 1 : 0))
        return "serial: at most " + std::to_string(kind.serial_size - 1) + " characters";
    if (longer(image_spec.keep.size(), kind.keep_size))
        return kind.keep_size ? "keep: at most " + std::to_string(kind.keep_size) + " bytes"
                              : "keep: " + name + " has no keep region";
    if (longer(image_spec.preserved.size(), kind.save_size))
        return kind.save_size ? "preserved: at most " + std::to_string(kind.save_size) + " bytes"
                              : "preserved: " + name + " has no preserved region";
    if (image_spec.size > 2 * kind.flash_words)
        return "size: at most " + std::to_string(2 * kind.flash_words) + " bytes for " + name;
    return "";
}

// Returns nullptr for an unknown name, which image_of_kind passes on, so the kind must be checked
// before build_firmware_image dereferences it.
const ModuleKind *find_module_kind(const std::string &name) {
    for (const ModuleKind &kind : module_kinds)
        if (name == kind.name) return &kind;
    return nullptr;
}

ImageSpec image_of_kind(const std::string &name) {
    ImageSpec image_spec;
    image_spec.kind = find_module_kind(name);
    return image_spec;
}

std::vector<uint8_t> text_bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}
