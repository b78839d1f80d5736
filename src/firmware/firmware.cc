/*
 * Reads a firmware file into a Firmware value. read_firmware opens the file, reads at most
 * FIRMWARE_READ_LIMIT bytes and hashes them, then picks the format from the first bytes. A HEX or
 * ELF file is built into an image by read_placed_image before the image is hashed.
 * read_placed_image also identifies the image, so that it can refuse placed bytes past the
 * identified kind's flash. Identification runs once more at the end, on whatever bytes were kept,
 * and firmware_identification rebuilds its result from the stored kind and block.
 */
#include "firmware/firmware.h"

#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "firmware/block_text.h"
#include "firmware/intel_hex.h"
#include "firmware/placed_image.h"
#include "firmware/regular_file.h"
#include "firmware/sha256.h"

const char *firmware_format_name(FirmwareFormat format) {
    switch (format) {
    case FirmwareFormat::raw:
        return "raw image";
    case FirmwareFormat::intel_hex:
        return "Intel HEX";
    case FirmwareFormat::elf:
        return "ELF";
    }
    // Reached only when the value is none of the three enumerators; it then falls back to the raw
    // name.
    return "raw image";
}

// Reads up to `limit` bytes from `fd` into *bytes. Returns false with errno set on a failed
// read.
static bool read_up_to(int fd, uint64_t limit, Bytes *bytes) {
    bytes->clear();
    unsigned char buffer[65536];
    // Each read asks for at most what is left up to the limit, so bytes never grows past it; a
    // longer file is cut at the limit here, not refused.
    while (bytes->size() < limit) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - bytes->size()));
        const ssize_t n = read(fd, buffer, want);
        // A read interrupted by a signal is retried rather than taken as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    return true;
}

// The image of a HEX or ELF file, refused when it reaches past its kind's flash.
static bool read_placed_image(const Bytes &file, FirmwareFormat format,
                              const FirmwareFormats &formats, Firmware *firmware,
                              std::string *reason) {
    PlacedImage image;
    // A reader without the ELF library never takes a file for ELF; the check keeps it so.
    if (format == FirmwareFormat::elf && formats.read_elf == nullptr) {
        *reason = "an ELF file, and this program reads no ELF files";
        return false;
    }
    const bool read = format == FirmwareFormat::elf ? formats.read_elf(file, &image, reason)
                                                    : read_intel_hex(file, &image, reason);
    if (!read) return false;
    const Identification found = identify_firmware(image.bytes);
    if (found.kind != nullptr) {
        // flash_words counts 16-bit words, so the byte size is twice it: 16384 words give 32768
        // bytes, and any placed byte at 32768 or above refuses the file.
        const uint32_t flash_bytes = 2 * found.kind->flash_words;
        const uint32_t past = first_placed_from(image, flash_bytes);
        if (past != UINT32_MAX) {
            // The piece is the line number for HEX and the segment index plus one for ELF, so the
            // matching name function turns it back into "line N" or "segment N".
            const uint32_t piece = image.piece[past];
            char address[16];
            snprintf(address, sizeof address, "0x%x", past);
            *reason =
                (format == FirmwareFormat::elf ? elf_segment_name(piece) : hex_line_name(piece)) +
                ": data at " + address + ", past the " + std::to_string(flash_bytes) +
                " bytes of a " + found.kind->name + "'s flash";
            return false;
        }
    }
    firmware->bytes = std::move(image.bytes);
    return true;
}

bool read_firmware(const char *path, const FirmwareFormats &formats, Firmware *firmware,
                   std::string *reason) {
    *firmware = Firmware{};
    firmware->path = path;
    off_t size = 0;
    const int fd = open_regular_file(path, LinkRule::follow, &size, reason);
    if (fd < 0) return false;
    // With raw images only, an oversized file is read in part instead of refused, leaving the
    // update to refuse it by file_size.
    const bool raw_only = !formats.intel_hex && formats.read_elf == nullptr;
    if (size > static_cast<off_t>(FIRMWARE_READ_LIMIT) && !raw_only) {
        *reason = std::to_string(size) + " bytes, more than any module's flash holds";
        close(fd);
        return false;
    }
    Bytes file;
    const bool read = read_up_to(fd, FIRMWARE_READ_LIMIT, &file);
    // errno is saved before close, which can change it, so that the reason names the failed read.
    const int read_errno = errno;
    close(fd);
    if (!read) {
        *reason = strerror(read_errno);
        return false;
    }
    // What was read is the file; only a file cut at the limit is known by its size on disk.
    firmware->file_size = file.size() < FIRMWARE_READ_LIMIT
                              ? file.size()
                              : std::max<uint64_t>(static_cast<uint64_t>(size), file.size());
    // This hash covers only the bytes read, at most FIRMWARE_READ_LIMIT of them.
    if (!bytes_sha256(file.data(), file.size(), firmware->file_sha256)) {
        *reason = "its SHA-256 cannot be computed";
        return false;
    }
    // The magic is compared only when at least SELFMAG bytes exist. A file that passes neither
    // test, or whose format the caller does not enable, stays raw, the default set above.
    if (formats.read_elf != nullptr && file.size() >= SELFMAG &&
        memcmp(file.data(), ELFMAG, SELFMAG) == 0)
        firmware->format = FirmwareFormat::elf;
    else if (formats.intel_hex && looks_like_intel_hex(file))
        firmware->format = FirmwareFormat::intel_hex;
    if (firmware->format == FirmwareFormat::raw) {
        firmware->bytes = std::move(file);
        // A raw image is its own file, so the file's hash is copied as the image's instead of
        // being computed again.
        memcpy(firmware->sha256, firmware->file_sha256, sizeof firmware->sha256);
    } else {
        if (!read_placed_image(file, firmware->format, formats, firmware, reason)) return false;
        if (!bytes_sha256(firmware->bytes.data(), firmware->bytes.size(), firmware->sha256)) {
            *reason = "its image's SHA-256 cannot be computed";
            return false;
        }
    }
    // Identification runs again on the final bytes, which also covers raw images that never went
    // through read_placed_image; the block is kept as a copy, so later steps need not find it in
    // the image again.
    Identification found = identify_firmware(firmware->bytes);
    firmware->kind = found.kind;
    firmware->block = std::move(found.block);
    if (firmware->kind != nullptr)
        firmware->version = version_text(firmware->block.data(), *firmware->kind);
    return true;
}

Identification firmware_identification(const Firmware &firmware) {
    Identification found;
    found.kind = firmware.kind;
    found.block = firmware.block;
    return found;
}
