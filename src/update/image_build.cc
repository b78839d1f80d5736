#include "update/image_build.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "firmware/info_block.h"
#include "result_codes.h"

// Whether the image and its read-back (`length` bytes each) can be had. A vector cannot tell
// its caller that memory was refused in a build without exceptions: the process would end,
// and with it the modules still to come. So malloc is asked first, in this single-threaded
// step, and a module whose buffers cannot be had is reported and passed over.
static bool image_buffers_available(size_t length) {
    void *image = malloc(length);
    void *readback = malloc(length);
    const bool available = image != nullptr && readback != nullptr;
    free(image);
    free(readback);
    return available;
}

int firmware_image(const Firmware &firmware, const ModuleKind &kind, const Reporter &reporter,
                   Bytes *image) {
    image->clear();
    // A raw file is its image, and its own size is the one refused: a file too large to read
    // whole is still refused by the size it has.
    const uint64_t size =
        firmware.format == FirmwareFormat::raw ? firmware.file_size : firmware.bytes.size();
    if (size < static_cast<uint64_t>(kind.info_addr) + kind.info_size ||
        size > 2ull * kind.flash_words) {
        report(reporter, "Invalid firmware flash filesize: %ld\n", static_cast<long>(size));
        return ERR_FILE_SIZE;
    }
    const uint32_t bytes = static_cast<uint32_t>(size);
    const uint32_t save_end = has_save_region(kind) ? kind.save_addr + kind.save_size : 0;
    if (!image_buffers_available(std::max(bytes, save_end) + 1)) {
        report(reporter, "Memory allocation error!\n");
        return ERR_LOAD_IMAGE;
    }
    // Every byte past the firmware's is erased flash.
    image->assign(bytes + bytes % 2, 0xFF);
    std::copy_n(firmware.bytes.begin(), std::min<size_t>(bytes, firmware.bytes.size()),
                image->begin());
    return 0;
}

int build_module_image(const Firmware &firmware, const ModuleKind &kind, const ModuleData &data,
                       const Reporter &reporter, Bytes *image) {
    const int rc = firmware_image(firmware, kind, reporter, image);
    if (rc != 0) return rc;
    // An image that stops short of the preserved region reaches it with erased flash.
    const uint32_t save_end = has_save_region(kind) ? kind.save_addr + kind.save_size : 0;
    if (image->size() < save_end) image->resize(save_end + save_end % 2, 0xFF);
    unsigned char *block = image->data() + kind.info_addr;
    if (data.check.state == BlockState::valid) {
        const unsigned char *own = data.block.data();
        if (kind.serial_size != 0)
            memcpy(block + kind.serial_offset, own + kind.serial_offset, kind.serial_size);
        if (kind.keep_size != 0)
            memcpy(block + kind.keep_offset, own + kind.keep_offset, kind.keep_size);
    }
    seal_info_block(image->data(), kind);
    if (has_save_region(kind))
        memcpy(image->data() + kind.save_addr, data.preserved.data(), kind.save_size);
    return 0;
}
