#include "update/journal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// File names give crate and slot back exactly, and distinct crates never share one: earlier
// names made "QC/1", "QC_1" and "QC 1" alike.
TEST(Journal, ModuleFileNamesGiveCrateAndSlotBack) {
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

}  // namespace
