#include "firmware/firmware.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/block_text.h"

bool read_stream_bytes(FILE *file, uint32_t limit, Bytes *bytes) {
    bytes->clear();
    if (fseek(file, 0, SEEK_SET) != 0) return false;
    unsigned char buffer[65536];
    for (;;) {
        const size_t n = fread(buffer, 1, sizeof buffer, file);
        if (bytes->size() + n > limit) return false;
        bytes->insert(bytes->end(), buffer, buffer + n);
        if (n < sizeof buffer) return ferror(file) == 0;
    }
}

FILE *firmware_stream(const Firmware &firmware) {
    if (firmware.bytes.empty()) return nullptr;  // no stream holds nothing
    // fmemopen takes a non-const buffer; "rb" never writes to it.
    return fmemopen(const_cast<unsigned char *>(firmware.bytes.data()), firmware.bytes.size(),
                    "rb");
}

bool read_firmware(const char *path, Firmware *firmware, std::string *reason) {
    *firmware = Firmware{};
    firmware->path = path;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        close(fd);
        return false;
    }
    if (st.st_size > static_cast<off_t>(FIRMWARE_READ_LIMIT)) {
        *reason = std::to_string(st.st_size) + " bytes, more than any module's flash holds";
        close(fd);
        return false;
    }
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        *reason = strerror(errno);
        close(fd);
        return false;
    }
    errno = 0;
    const bool read = read_stream_bytes(file, FIRMWARE_READ_LIMIT, &firmware->bytes);
    const int read_errno = errno;
    fclose(file);
    if (!read) {
        *reason = read_errno != 0 ? strerror(read_errno)
                                  : "it grew past the size any module's flash holds";
        return false;
    }
    if (!bytes_sha256(firmware->bytes.data(), firmware->bytes.size(), firmware->sha256)) {
        *reason = "its SHA-256 cannot be computed";
        return false;
    }
    // An empty file is of no kind.
    FILE *stream = firmware_stream(*firmware);
    if (stream != nullptr) {
        Identification found = identify_firmware(stream);
        fclose(stream);
        firmware->kind = found.kind;
        firmware->block = std::move(found.block);
    }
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
