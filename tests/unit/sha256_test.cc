// The digest that reports and the update history name a firmware file by, held against
// published test vectors: a swapped nibble or a lost block would name every file wrongly.
#include "firmware/sha256.h"

#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Sha256, KnownDigestsInLowerCaseHex) {
    struct Case {
        std::string bytes;
        const char *hex;
    };
    const Case cases[] = {
        // No bytes at all: an empty file still has a digest.
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // One block.
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding does not fit behind 56 bytes.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // A million bytes, as a firmware's size goes.
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 16));
        char hex[65];
        memset(hex, 'x', sizeof hex);
        ASSERT_TRUE(bytes_sha256(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                                 c.bytes.size(), hex));
        EXPECT_STREQ(c.hex, hex);
    }
}

}  // namespace
