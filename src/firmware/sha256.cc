#include "firmware/sha256.h"

#include <nettle/sha2.h>

bool bytes_sha256(const unsigned char *bytes, size_t length, char hex[65]) {
    sha256_ctx context;
    sha256_init(&context);
    // An empty file has a digest too; nettle is never handed a null pointer.
    if (length != 0) sha256_update(&context, length, bytes);
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof digest; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    hex[2 * SHA256_DIGEST_SIZE] = '\0';
    return true;
}
