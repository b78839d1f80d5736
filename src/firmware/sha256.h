// SHA-256 of a firmware's bytes, the digest that reports and the update history name a file
// by. The one place that knows which library computes it, so that the programs' start-up
// carries no more than this digest needs.
#pragma once

#include <stddef.h>

// SHA-256 of `length` bytes (none when 0) in lower-case hex: 64 characters and a NUL in
// `hex`. Returns true; false (and `hex` empty) only when the digest cannot be computed.
bool bytes_sha256(const unsigned char *bytes, size_t length, char hex[65]);
