/*
 * Tests that identify_firmware picks a module kind from raw image bytes and returns that kind's
 * info block. Images come from build_firmware_image via an ImageSpec. Every check runs through a
 * wrapper that captures stdout and stderr and requires both to be empty, so identification must
 * stay silent. The cases cover each kind's own image, cut, empty, renamed, wrong-CRC and all-zero
 * files, and the text identified_text builds from a found image.
 */
#include "firmware/identify.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "capture.h"
#include "firmware/info_block.h"
#include "fwimage/firmware_image.h"

namespace {

// A nonzero size sets the image length; the 172- and 171-byte cases rely on this to end the file
// right at, or one byte inside, QBX71's block.
std::vector<uint8_t> image_of(const char *kind, uint32_t size = 0) {
    ImageSpec image_spec;
    image_spec.kind = find_module_kind(kind);
    image_spec.size = size;
    return build_firmware_image(image_spec);
}

// Identification of `bytes` as an image; it says nothing itself.
Identification identify(const std::vector<uint8_t> &bytes) {
    Identification found;
    // The lambda writes into found by reference, so the result outlives the capture.
    const Output output = capture_output([&] { found = identify_firmware(bytes); });
    EXPECT_EQ("", output.out);
    EXPECT_EQ("", output.err);
    return found;
}

TEST(IdentifyFirmware, EveryKindsOwnImage) {
    for (const ModuleKind &kind : module_kinds) {
        SCOPED_TRACE(kind.name);
        const std::vector<uint8_t> image = image_of(kind.name);
        const Identification found = identify(image);
        // Compares addresses, so the found kind must be this very module_kinds entry and not
        // merely one with an equal name.
        EXPECT_EQ(&kind, found.kind);
        // The block comes with the kind, as the file holds it.
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + kind.info_addr,
                                       image.begin() + kind.info_addr + kind.info_size),
                  found.block);
    }
}

TEST(IdentifyFirmware, FileContents) {
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> bytes;
        const char *kind;  // null: unsupported
    } cases[] = {
        // 172 bytes hold QBX71's block; every kind probed before it needs more.
        {"smallest QBX71 file", [] { return image_of("QBX71", 172); }, "QBX71"},
        {"one byte short of the block", [] { return image_of("QBX71", 171); }, nullptr},
        {"empty file", [] { return std::vector<uint8_t>(); }, nullptr},
        {"name followed by another byte",
         [] {
             std::vector<uint8_t> bytes = image_of("QBX71");
             // Overwrites the byte just after the five letters of the name at 0x80 + 17, so the
             // name no longer ends there and must not match.
             bytes[0x80 + 17 + 5] = '!';
             return bytes;
         },
         nullptr},
        {"name in lower case",
         [] {
             std::vector<uint8_t> bytes = image_of("QBX71");
             memcpy(&bytes[0x80 + 17], "qbx71", 5);
             return bytes;
         },
         nullptr},
        // Both names at their own places: the kind earlier in the table wins.
        {"QBX61 and QBX83 names",
         [] {
             std::vector<uint8_t> bytes = image_of("QBX83");
             // Six bytes copy the five letters with their terminating zero into a QBX83 image, at
             // the place QBX61's name is read from.
             memcpy(&bytes[0x80 + 17], "QBX61", 6);
             return bytes;
         },
         "QBX61"},
        {"wrong CRC",
         [] {
             ImageSpec image_spec;
             image_spec.kind = find_module_kind("QBX62");
             // Only the CRC is spoiled, and the case still expects QBX62, so identification does
             // not depend on a valid CRC.
             image_spec.valid_crc = false;
             return build_firmware_image(image_spec);
         },
         "QBX62"},
        {"QBX72 is not taken for QBX71", [] { return image_of("QBX72"); }, "QBX72"},
        {"zeros", [] { return std::vector<uint8_t>(131072, 0); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Identification found = identify(c.bytes());
        if (c.kind == nullptr) {
            EXPECT_EQ(nullptr, found.kind);
            EXPECT_TRUE(found.block.empty());
        } else {
            // ASSERT stops this case before found.kind->name is read through a null pointer.
            ASSERT_NE(nullptr, found.kind);
            EXPECT_STREQ(c.kind, found.kind->name);
            EXPECT_EQ(found.kind->info_size, found.block.size());
        }
    }
}

TEST(IdentifyFirmware, TextOfTheFile) {
    ImageSpec image_spec;
    image_spec.kind = find_module_kind("QBX71");
    image_spec.version = {1, 2};
    image_spec.date = "2026-12-11";
    EXPECT_EQ("Firmware for module QBX71. ver = 1.2, date = 2026-12-11",
              identified_text(identify(build_firmware_image(image_spec))));
}

}  // namespace
