/*
 * Tests the JSON record kept beside an image, whose name is the image's path with .json appended.
 * A fixture makes a fresh temporary folder for each test and removes it afterwards. One test saves
 * a fully filled record through save_image_record and reads it back field for field. The other
 * test writes hand-made JSON texts and checks which ones read_image_record accepts, which fields
 * result, and that a rejected text leaves the caller's record as it was.
 */
#include "update/image_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

class ImageRecordFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // literal; it returns null on failure.
        char pattern[] = "/tmp/qbx-record-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        path_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(path_); }
    // Reads `text` as the record of image "image.bin".
    bool read_text(const std::string &text, ImageRecord *record) const {
        // The temporary stream is flushed and closed at the end of this statement, before the read
        // opens the file.
        std::ofstream(path_ + "/image.bin.json") << text;
        return read_image_record((path_ + "/image.bin").c_str(), record);
    }

    std::string path_;
};

// A record as the programs write it comes back whole.
TEST_F(ImageRecordFile, SavedRecordReadsBackWhole) {
    ImageRecord saved;
    saved.kind = "QBX62";
    saved.module_id = 0x3E;
    saved.serial = "SN62-0007";
    saved.serial_from = SERIAL_FROM_MODULE;
    saved.crate = "QC 1";
    saved.slot = 16;
    saved.taken = "20261213T101010Z";
    saved.state = STATE_INTERRUPTED;
    saved.waiting_images = {"QC%201_slot16_20261213T101000Z.bin", "b.bin"};
    saved.writer = 4242;
    saved.run = "20261213T101010Z-4242";
    saved.sha256 = std::string(64, 'a');
    saved.size = 131072;
    // save_image_record takes a directory descriptor and a name relative to it, so the folder is
    // opened as a directory.
    const int dir = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(0, save_image_record(dir, "image.bin", saved, false));
    close(dir);
    ImageRecord read;
    ASSERT_TRUE(read_image_record((path_ + "/image.bin").c_str(), &read));
    // std::tie makes tuples of references, so one EXPECT_EQ compares all thirteen fields and
    // prints both tuples on a mismatch.
    auto fields = [](const ImageRecord &r) {
        return std::tie(r.kind, r.module_id, r.serial, r.serial_from, r.crate, r.slot, r.taken,
                        r.state, r.waiting_images, r.writer, r.run, r.sha256, r.size);
    };
    EXPECT_EQ(fields(saved), fields(read));
}

// A record is read as its JSON document says, whoever wrote it: the last value of a key, a
// value of the wrong type as none, only the names directly in "waiting_images"; anything
// else is no record, and the record passed in is left as it was.
TEST_F(ImageRecordFile, TextsReadAsTheirDocument) {
    // Counting the enclosing object, deep_255 under "x" nests 256 levels and is accepted, while
    // deep_256 nests 257 and is rejected. deep_255 inside the waiting_images array also reaches
    // 257 and is rejected.
    const std::string deep_255 = std::string(255, '[') + std::string(255, ']');
    const std::string deep_256 = std::string(256, '[') + std::string(256, ']');
    struct Case {
        std::string text;
        bool read;
        std::string kind;
        int slot;
        std::vector<std::string> waiting;
    };
    // A rejected text expects "kept" and 9 when it fails before any field is set. The stateless
    // case expects A and 1, so its fields are filled even though it is no record.
    const Case cases[] = {
        {R"({"state": "whole", "kind": "A", "kind": "B", "slot": 2, "slot": 3})", true, "B", 3, {}},
        {R"({"state": "whole", "kind": "A", "kind": 5, "slot": 2, "slot": "3"})", true, "", 0, {}},
        {R"({"state": "whole", "slot": 3.0, "kind": ["A"]})", true, "", 0, {}},
        {R"({"state": "whole", "waiting_images": ["a", ["b"], {"kind": "C", "state": ""}, 7, "d"]})",
         true,
         "",
         0,
         {"a", "d"}},
        {R"({"state": "whole", "waiting_images": ["a"], "waiting_images": "b"})", true, "", 0, {}},
        {R"({"state": "whole", "other": {"kind": "C", "slot": 4}})", true, "", 0, {}},
        {R"({"state": "whole", "x": )" + deep_255 + "}", true, "", 0, {}},
        {R"({"state": "whole", "x": )" + deep_256 + "}", false, "kept", 9, {}},
        {R"({"kind": "A", "slot": 1})", false, "A", 1, {}},  // no state: read, but no record
        {R"(["state", "whole"])", false, "kept", 9, {}},
        {R"({"state": "whole"} {})", false, "kept", 9, {}},
        {"{\"state\": \"whole\", \"kind\": \"\xff\"}", false, "kept", 9, {}},  // not UTF-8
        {R"({"state": "whole", "slot": -3, "kind": "A\u0042"})", true, "AB", -3, {}},
        {R"({"state": "whole", "waiting_images": [)" + deep_255 + "]}", false, "kept", 9, {}},
        {"", false, "kept", 9, {}},
    };
    for (const Case &c : cases) {
        ImageRecord record;
        // These preset values reveal whether a failed read changed the record.
        record.kind = "kept";
        record.slot = 9;
        EXPECT_EQ(c.read, read_text(c.text, &record)) << c.text;
        EXPECT_EQ(c.kind, record.kind) << c.text;
        EXPECT_EQ(c.slot, record.slot) << c.text;
        EXPECT_EQ(c.waiting, record.waiting_images) << c.text;
    }
}

}  // namespace
