#include "update/module_file_names.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// File names give crate and slot back exactly, and distinct crates never share one: earlier
// names made "QC/1", "QC_1" and "QC 1" alike.
TEST(ModuleFileNames, GiveCrateAndSlotBack) {
    struct Case {
        const char *crate;
        int slot;
        const char *name;
    } cases[] = {
        {"QC-1001", 3, "QC-1001_slot3_x.bin"},
        {"QC/1", 3, "QC%2F1_slot3_x.bin"},
        {"QC_1", 3, "QC%5F1_slot3_x.bin"},
        {"QC 1", 16, "QC%201_slot16_x.bin"},
        {"a%b\n", 1, "a%25b%0A_slot1_x.bin"},
        {"", 2, "_slot2_x.bin"},  // the empty serial of a crate reached by slot alone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.crate);
        char name[FILE_NAME_SIZE];
        ASSERT_TRUE(module_file_name(c.crate, c.slot, "x.bin", name, sizeof name));
        EXPECT_STREQ(c.name, name);
        char crate[64];
        int slot = 0;
        ASSERT_TRUE(module_of_file_name(name, crate, sizeof crate, &slot));
        EXPECT_STREQ(c.crate, crate);
        EXPECT_EQ(c.slot, slot);
    }
    char crate[64];
    int slot = 0;
    for (const char *other : {"fw.bin", "QC_1_slot3_x.bin", "QC_slot17_x.bin", "QC_slot03_x.bin",
                              "Q%2_slot3_x.bin", "Q%41_slot3_x.bin"})
        EXPECT_FALSE(module_of_file_name(other, crate, sizeof crate, &slot)) << other;
}

// Which names in the folder are rescue images, and of which crate and slot, as the journal of
// crate "QC/1", slot 3 reads them. Earlier versions wrote '_' for '/' and ' ', so "QC_1"
// names both that crate and "QC 1": while another listed crate maps to such an old name, it
// is still an image of the slot, marked with the other crate, never passed over.
TEST(ModuleFileNames, ReadRescueImageNames) {
    struct Case {
        const char *entry;
        bool listed_alike;  // "QC 1" is in the crate list too
        bool is_image;
        const char *crate;
        int slot;
    } cases[] = {
        // this version's names, of any crate and slot
        {"QC%2F1_slot3_20260101T000000Z.bin", false, true, "QC/1", 3},
        {"QC-9_slot12_20260101T000000Z-7.bin", false, true, "QC-9", 12},
        // a backup carries its kind before the time: no rescue image
        {"QC%2F1_slot3_QBX71_20260101T000000Z.bin", false, false, "", 0},
        {"QC%2F1_slot3_20260101T000000Z.bin.json", false, false, "", 0},
        {"QC%2F1_slot3_20260101T000000Z-.bin", false, false, "", 0},
        // an earlier version's name of this crate and slot
        {"QC_1_slot3_20260101T000000Z.bin", false, true, "QC/1", 3},
        // ... also while another listed crate maps to it (marked so), but not for another slot
        {"QC_1_slot3_20260101T000000Z.bin", true, true, "QC/1", 3},
        {"QC_1_slot4_20260101T000000Z.bin", false, false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        char list[MAX_CRATES][SERIAL_SIZE] = {};
        memcpy(list[0], "QC/1", 4);
        if (c.listed_alike) memcpy(list[1], "QC 1", 4);
        const RescueImageName name =
            read_rescue_image_name(c.entry, "QC/1", 3, listed_crates_of(list));
        EXPECT_EQ(c.is_image, name.is_image);
        if (!c.is_image) continue;
        EXPECT_STREQ(c.crate, name.crate);
        EXPECT_EQ(c.slot, name.slot);
        EXPECT_STREQ(c.listed_alike ? "QC 1" : "", name.ambiguous);
    }
}

// Images order by the time in their names, then by the "-N" a taken name drew (numerically:
// "-10" after "-9").
TEST(ModuleFileNames, OlderRescueImage) {
    const char *ordered[] = {"QC_slot1_20250101T000000Z.bin", "QC_slot1_20260101T000000Z.bin",
                             "QC_slot1_20260101T000000Z-2.bin", "QC_slot1_20260101T000000Z-9.bin",
                             "QC_slot1_20260101T000000Z-10.bin"};
    for (size_t i = 0; i + 1 < sizeof ordered / sizeof ordered[0]; ++i) {
        EXPECT_TRUE(older_rescue_image(ordered[i], ordered[i + 1])) << ordered[i];
        EXPECT_FALSE(older_rescue_image(ordered[i + 1], ordered[i])) << ordered[i];
    }
}

}  // namespace
