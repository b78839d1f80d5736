// The kinds table and the image builder that every other test's images come from, held
// against the kinds' documented geometry: a wrong offset in either would otherwise pass
// every test that builds its images with them.
#include "fwimage/firmware_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/info_block.h"
#include "firmware/module_kinds.h"
#include "kind_geometry.h"

namespace {

TEST(KindsTable, EveryRowIsTheDocumentedKindInProbeOrder) {
    ASSERT_EQ(sizeof documented_kinds / sizeof documented_kinds[0],
              sizeof module_kinds / sizeof module_kinds[0]);
    for (size_t i = 0; i < sizeof documented_kinds / sizeof documented_kinds[0]; ++i) {
        const KindGeometry &g = documented_kinds[i];
        const ModuleKind &k = module_kinds[i];
        SCOPED_TRACE(g.name);
        EXPECT_STREQ(g.name, k.name);
        EXPECT_EQ((std::vector<uint32_t>{g.mid, g.info_addr, g.info_size, g.name_offset,
                                         g.serial_offset, g.serial_size, g.keep_offset, g.keep_size,
                                         g.version_offset, g.version_size, g.date_offset,
                                         g.date_size, g.save_addr, g.save_size, g.flash_words}),
                  (std::vector<uint32_t>{k.mid, k.info_addr, k.info_size, k.name_offset,
                                         k.serial_offset, k.serial_size, k.keep_offset, k.keep_size,
                                         k.version_offset, k.version_size, k.date_offset,
                                         k.date_size, k.save_addr, k.save_size, k.flash_words}));
        EXPECT_EQ(g.crc_high_byte_first, (k.flags & KIND_CRC_SWAPPED) != 0);
        EXPECT_EQ(g.version_in_stored_order, (k.flags & KIND_VERSION_IN_ORDER) != 0);
        EXPECT_EQ(g.no_crc, (k.flags & KIND_NO_CRC) != 0);
    }
}

std::vector<uint8_t> bytes_at(const std::vector<uint8_t> &image, uint32_t at, uint32_t size) {
    return std::vector<uint8_t>(image.begin() + at, image.begin() + at + size);
}

// `text`, then zeros up to `size` bytes: a text field as a block stores it.
std::vector<uint8_t> text_field(const std::string &text, uint32_t size) {
    std::vector<uint8_t> field(text.begin(), text.end());
    field.resize(size, 0);
    return field;
}

std::vector<uint8_t> counting_bytes(uint32_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
    return bytes;
}

// Every field of a built image where the documented geometry puts it: the name, the serial,
// the keep region, the version in the kind's byte order, the date, the preserved region, and
// the CRC over the block in the kind's byte order.
TEST(FirmwareImage, FieldsLieWhereTheKindsAreDocumented) {
    for (const KindGeometry &g : documented_kinds) {
        SCOPED_TRACE(g.name);
        ImageSpec image_spec = image_of_kind(g.name);
        ASSERT_NE(nullptr, image_spec.kind);
        image_spec.version = counting_bytes(g.version_size, 3);
        image_spec.date = g.date_size ? "2031-02-03" : "";
        image_spec.serial = "SN-0123456789";
        image_spec.keep = counting_bytes(g.keep_size, 1);
        image_spec.preserved = counting_bytes(g.save_size, 2);
        const std::vector<uint8_t> image = build_firmware_image(image_spec);
        ASSERT_EQ(2 * g.flash_words, image.size());
        const uint32_t block = g.info_addr;

        EXPECT_EQ(text_field(g.name, 8), bytes_at(image, block + g.name_offset, 8));
        EXPECT_EQ(text_field("SN-0123456789", g.serial_size),
                  bytes_at(image, block + g.serial_offset, g.serial_size));
        EXPECT_EQ(image_spec.keep, bytes_at(image, block + g.keep_offset, g.keep_size));
        std::vector<uint8_t> stored_version = image_spec.version;
        if (!g.version_in_stored_order)
            stored_version.assign(image_spec.version.rbegin(), image_spec.version.rend());
        EXPECT_EQ(stored_version, bytes_at(image, block + g.version_offset, g.version_size));
        EXPECT_EQ(text_field(image_spec.date, g.date_size),
                  bytes_at(image, block + g.date_offset, g.date_size));
        EXPECT_EQ(image_spec.preserved, bytes_at(image, g.save_addr, g.save_size));

        const uint16_t crc = crc16(0, &image[block], g.info_size - 2);
        const uint8_t low = static_cast<uint8_t>(crc & 0xFF);
        const uint8_t high = static_cast<uint8_t>(crc >> 8);
        const std::vector<uint8_t> crc_field = g.no_crc ? std::vector<uint8_t>{0xFF, 0xFF}
                                               : g.crc_high_byte_first
                                                   ? std::vector<uint8_t>{high, low}
                                                   : std::vector<uint8_t>{low, high};
        EXPECT_EQ(crc_field, bytes_at(image, block + g.info_size - 2, 2));
    }
}

}  // namespace
