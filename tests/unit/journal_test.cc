#include "update/journal.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "fwimage/firmware_image.h"
#include "result_codes.h"

namespace {

// The journal of "CR-7", slot 3 over a state folder of the test's own.
class Journal : public testing::Test {
protected:
    void SetUp() override {
        state_home_ = use_temp_state_home();
        folder_ = state_home_ + "/qbxmodflash";
    }
    void TearDown() override { remove_state_home(state_home_); }

    // A private state folder holding `names` (a few bytes each) and a record beside each.
    void make_folder(std::initializer_list<const char *> names) {
        ASSERT_EQ(0, mkdir(folder_.c_str(), 0700));
        for (const char *name : names) {
            std::ofstream(folder_ + "/" + name) << "image";
            std::ofstream(folder_ + "/" + name + ".json") << "{}";
        }
    }

    int open(ModuleJournal *journal, std::string *err) {
        int rc = -1;
        *err = capture_output([&] {
                   rc = open_journal("CR-7", 3, ListedCrates{}, journal, run_reporter(false));
               }).err;
        return rc;
    }

    std::string state_home_;
    std::string folder_;
};

// Reading holds the folder to what saving requires: a folder of one's own that others cannot
// write to, never one behind a link. Where no folder can stand, nothing waits.
TEST_F(Journal, ReadsOnlyAPrivateFolder) {
    struct Case {
        const char *what;
        void (*prepare)(const std::string &folder, const std::string &home);
        int rc;
        const char *err;  // a part of the message
    } cases[] = {
        {"no folder", [](const std::string &, const std::string &) {}, 0, ""},
        {"a plain file in its place",
         [](const std::string &folder, const std::string &) { std::ofstream(folder) << "x"; }, 0,
         ""},
        {"a folder others may write to",
         [](const std::string &folder, const std::string &) {
             mkdir(folder.c_str(), 0700);
             chmod(folder.c_str(), 0777);
         },
         ERR_RESCUE, "not private to this user"},
        {"a link to a private folder",
         [](const std::string &folder, const std::string &home) {
             mkdir((home + "/elsewhere").c_str(), 0700);
             symlink((home + "/elsewhere").c_str(), folder.c_str());
         },
         ERR_RESCUE, "symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        std::filesystem::remove_all(state_home_ + "/elsewhere", ignored);
        c.prepare(folder_, state_home_);
        ModuleJournal journal;
        std::string err;
        EXPECT_EQ(c.rc, open(&journal, &err));
        EXPECT_NE(std::string::npos, err.find(c.err)) << err;
        if (c.rc != 0) {
            EXPECT_NE(std::string::npos, err.find("Nothing was erased")) << err;
        }
        EXPECT_TRUE(journal.images.empty());
    }
}

// Closing removes the module's images with their records and this update's own, and leaves
// the images of other modules and every other file.
TEST_F(Journal, CloseRemovesTheModulesImagesAndRecords) {
    const char *own = "CR-7_slot3_20260101T000000Z.bin";
    const char *other = "CR-8_slot5_20260101T000001Z.bin";
    const char *saved = "CR-7_slot3_20260102T000000Z.bin";
    const char *backup = "CR-7_slot3_QBX71_20260101T000000Z.bin";
    make_folder({own, other, saved, backup});
    ModuleJournal journal;
    std::string err;
    ASSERT_EQ(0, open(&journal, &err)) << err;
    ASSERT_EQ(3u, journal.images.size());  // the backup is no rescue image
    // As fit_waiting_images would mark them: the newer image is this update's own.
    journal.images.pop_back();
    snprintf(journal.saved, sizeof journal.saved, "%s", saved);
    journal.images[1].other_module = true;
    err = capture_output([&] { close_journal(&journal, run_reporter(false)); }).err;
    EXPECT_EQ("", err);
    for (const char *name : {own, saved}) {
        EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + name)) << name;
        EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + name + ".json")) << name;
    }
    for (const char *name : {other, backup}) {
        EXPECT_TRUE(std::filesystem::exists(folder_ + "/" + name)) << name;
        EXPECT_TRUE(std::filesystem::exists(folder_ + "/" + name + ".json")) << name;
    }
    ASSERT_EQ(1u, journal.images.size());
    EXPECT_EQ(other, journal.images[0].name);
    EXPECT_EQ('\0', journal.saved[0]);
}

// The module's flash is read only when an image may be its own: images of other slots whose
// records name another kind, or another serial beside a valid block, are passed by on the
// block alone; an image of its own slot, one without a record, and any image beside a
// module without a valid block are not.
TEST_F(Journal, ModuleFlashIsNeededOnlyWhenAnImageMayBeItsOwn) {
    const ModuleKind &kind = *find_module_kind("QBX71");
    ImageSpec wish;
    wish.kind = &kind;
    wish.serial = "SN-1";
    const std::vector<uint8_t> valid = build_firmware_image(wish);
    const std::vector<uint8_t> erased(valid.size(), 0xFF);
    const char *elsewhere = "CR-8_slot5_20260101T000000Z.bin";
    const char *own_slot = "CR-7_slot3_20260101T000000Z.bin";
    struct Case {
        const char *what;
        const char *name;
        const char *kind;    // the record's; null: no record
        const char *serial;  // the record's
        bool valid_block;    // of the module
        bool needed;
    } cases[] = {
        {"another serial elsewhere", elsewhere, "QBX71", "SN-2", true, false},
        {"another kind elsewhere", elsewhere, "QBX62", "SN-1", true, false},
        {"its serial elsewhere", elsewhere, "QBX71", "SN-1", true, true},
        {"no record", elsewhere, nullptr, "", true, true},
        {"its own slot", own_slot, "QBX71", "SN-2", true, true},
        {"beside a module without a valid block", elsewhere, "QBX71", "SN-2", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        ASSERT_EQ(0, mkdir(folder_.c_str(), 0700));
        std::ofstream(folder_ + "/" + c.name) << "image";
        if (c.kind != nullptr)
            std::ofstream(folder_ + "/" + c.name + ".json")
                << R"({"kind": ")" << c.kind << R"(", "serial": ")" << c.serial
                << R"(", "serial_from": "module", "crate": "X", "slot": 5, "state": "rescue image"})";
        ModuleJournal journal;
        std::string err;
        ASSERT_EQ(0, open(&journal, &err)) << err;
        const std::vector<uint8_t> &flash = c.valid_block ? valid : erased;
        EXPECT_EQ(c.needed,
                  waiting_images_need_flash(&journal, kind, flash.data() + kind.info_addr));
        if (!c.needed) {
            EXPECT_TRUE(journal.images[0].other_module);
            EXPECT_FALSE(image_concerns_module(journal.images[0]));
        }
    }
}

// An earlier version wrote '_' for '/' and ' ' in its names: the journal of crate "CR/7"
// takes "CR_7_slot3_..." as its slot's image whatever the crate list, and marks it as
// uncertain only when another crate of the list it is given maps to that name too.
TEST_F(Journal, OldNameIsUncertainOnlyBesideAListedCrateOfTheSameName) {
    const char *old_name = "CR_7_slot3_20250101T000000Z.bin";
    make_folder({old_name});
    struct Case {
        const char *what;
        std::vector<const char *> listed;
        bool uncertain;
    } cases[] = {
        {"no crate list", {}, false},
        {"the crate alone", {"CR/7"}, false},
        {"another crate of another old name", {"CR/7", "CR-7"}, false},
        {"another crate of the same old name", {"CR/7", "CR 7"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char list[MAX_CRATES][SERIAL_SIZE] = {};
        for (size_t i = 0; i < c.listed.size(); ++i)
            memcpy(list[i], c.listed[i], strlen(c.listed[i]));
        ModuleJournal journal;
        int rc = -1;
        const std::string err =
            capture_output([&] {
                rc = open_journal("CR/7", 3, listed_crates_of(list), &journal, run_reporter(false));
            }).err;
        ASSERT_EQ(0, rc) << err;
        ASSERT_EQ(1u, journal.images.size());
        const WaitingImage &image = journal.images[0];
        EXPECT_TRUE(image.same_slot);
        EXPECT_EQ(c.uncertain, !image.ambiguous.empty()) << image.ambiguous;
        if (c.uncertain) {
            EXPECT_NE(std::string::npos, image.ambiguous.find("\"CR 7\""));
        }
    }
}

}  // namespace
