/*
 * Tests the checks made before any module is contacted: how dotted versions are ordered and when
 * one counts as a downgrade, how SHA-256 texts are compared, how run ids are formatted, and why
 * load_firmware_files refuses a set of files. The FirmwareFiles fixture writes raw and Intel HEX
 * images into a new temporary folder for each test and removes it afterwards. Its load helper
 * turns file names into paths and fills firmware_. Each table case then checks the exit status and
 * a piece of the refusal text.
 */
#include "mod/firmware_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "fwimage/firmware_image.h"
#include "mod/command_options.h"
#include "mod/run_id.h"

namespace {

TEST(FirmwareGuard, VersionsCompareNumberByNumber) {
    const struct {
        const char *a, *b;
        int order;  // sign of compare_versions(a, b)
    } cases[] = {
        {"1.2", "1.2", 0},
        {"1.10", "1.9", 1},  // numbers, not texts: "1.10" sorts before "1.9" as text
        {"2.0", "10.0", -1},
        {"1.2", "1.2.1", -1},  // a missing number counts as below any given one
        {"4.3.2.1", "4.3.2.0", 1},
        {"", "1.0", 0},      // unknown: no order
        {"1..2", "1.3", 0},  // not a dotted version
        {"1.x", "1.0", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int order = compare_versions(c.a, c.b);
        // The expression (order > 0) - (order < 0) reduces any result to -1, 0 or 1, so
        // compare_versions only has to return a value with the right sign.
        EXPECT_EQ(c.order, (order > 0) - (order < 0));
    }
    // A downgrade is reported when the first version orders above the second. An unordered pair is
    // never a downgrade.
    EXPECT_TRUE(is_downgrade("1.10", "1.9"));
    EXPECT_FALSE(is_downgrade("1.9", "1.10"));
    EXPECT_FALSE(is_downgrade("", "0.1"));  // a module without a valid block
    EXPECT_FALSE(is_downgrade("1.2", "1.2"));
}

TEST(FirmwareGuard, DigestsAreSixtyFourHexDigitsOfEitherCase) {
    const std::string lower(64, 'a');
    EXPECT_TRUE(same_sha256(lower.c_str(), std::string(64, 'A').c_str()));
    // Both digests must have exactly 64 digits, so a 63-digit text never matches even when it is a
    // prefix of the other.
    EXPECT_FALSE(same_sha256(lower.c_str(), std::string(63, 'a').c_str()));
    EXPECT_FALSE(same_sha256(lower.c_str(), (std::string(63, 'a') + "b").c_str()));
    EXPECT_FALSE(is_sha256_text((std::string(63, 'a') + "g").c_str()));
}

TEST(FirmwareGuard, RunIdsBeginWithTheirUtcTime) {
    // Time 0 is the Unix epoch, written as compact UTC time; the second argument, 4242, follows
    // the dash.
    const std::string id = make_run_id(0, 4242);
    EXPECT_EQ("19700101T000000Z-4242", id);
}

class FirmwareFiles : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qbx-guard-XXXXXX";
        // mkdtemp rewrites the X's in place, so pattern then names the new folder. A null result
        // stops the test before any file is written.
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        // a71 and b71 share the kind QBX71, which the two-of-one-kind cases need. none.bin below
        // is 4096 erased bytes that match no kind.
        add("a71.bin", "QBX71");
        add("b71.bin", "QBX71");
        add("c62.bin", "QBX62");
        write_bytes(dir_ + "/none.bin", std::vector<uint8_t>(4096, 0xFF));
        add_hex("d71.hex", "QBX71");
    }
    static std::string hex_text(unsigned value, int digits) {
        char text[16];
        // The width comes from digits, padded with zeros in capitals, so hex_text(0x1F0, 4) gives
        // "01F0".
        snprintf(text, sizeof text, "%0*X", digits, value);
        return text;
    }
    // The image of `kind` as Intel HEX: data records of 16 bytes, then the end record.
    void add_hex(const std::string &name, const char *kind) {
        ImageSpec wish = image_of_kind(kind);
        // 512 bytes is 32 whole records of 16, so the inner loop never reads past the image.
        wish.size = 512;
        const std::vector<uint8_t> image = build_firmware_image(wish);
        std::string text;
        for (unsigned at = 0; at < image.size(); at += 16) {
            // The checksum adds the byte count 0x10, both address bytes and the data, while record
            // type 0 adds nothing. For at = 0x1F0 it starts at 16 + 0x01 + 0xF0.
            unsigned sum = 16 + (at >> 8) + (at & 0xFF);
            text += ":10" + hex_text(at, 4) + "00";
            for (unsigned i = at; i < at + 16; ++i) {
                sum += image[i];
                text += hex_text(image[i], 2);
            }
            // This is the two's complement of the low byte, so every byte of the record sums to
            // zero modulo 256. The final & 0xFF writes a sum of 0 as "00" rather than "100".
            text += hex_text((0x100 - (sum & 0xFF)) & 0xFF, 2) + "\n";
        }
        text += ":00000001FF\n";
        write_bytes(dir_ + "/" + name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void add(const std::string &name, const char *kind) {
        ImageSpec wish = image_of_kind(kind);
        // The serial makes a71 and b71 differ, so their digests differ and a digest given in the
        // wrong place is caught.
        wish.serial = name;  // files of one kind differ
        write_bytes(dir_ + "/" + name, build_firmware_image(wish));
    }
    FirmwareRefusal load(const std::vector<std::string> &names,
                         const std::vector<const char *> &expected = {}) {
        std::vector<std::string> paths;
        for (const std::string &name : names) paths.push_back(dir_ + "/" + name);
        std::vector<const char *> words;
        // words points into paths, which is complete before this loop and outlives the call, so no
        // pointer dangles.
        for (const std::string &path : paths) words.push_back(path.c_str());
        // The tests read firmware_[0] after each call, so they rely on each call leaving only that
        // call's files in firmware_, in the order given.
        return load_firmware_files(words, expected, &firmware_);
    }
    std::string dir_;
    std::vector<Firmware> firmware_;
};

TEST_F(FirmwareFiles, RefusalsBeforeAnyContact) {
    ASSERT_EQ(0, load({"a71.bin", "c62.bin"}).status);
    ASSERT_EQ(2u, firmware_.size());
    const std::string a71 = firmware_[0].sha256, c62 = firmware_[1].sha256;
    // This upper-case copy of a71's digest shows that an expected digest may be given in capitals.
    const std::string upper_a71 = [&] {
        std::string text = a71;
        for (char &c : text) c = static_cast<char>(toupper(c));
        return text;
    }();
    const std::string zeros(64, '0');
    // A HEX file is checked by its own digest, as published, not by its image's.
    ASSERT_EQ(0, load({"d71.hex"}).status);
    const std::string hex_file = firmware_[0].file_sha256, hex_image = firmware_[0].sha256;
    ASSERT_NE(hex_file, hex_image);
    const struct {
        const char *what;
        std::vector<std::string> files;
        std::vector<const char *> expected;
        int status;
        const char *says;  // a part of the refusal's text
    } cases[] = {
        {"one file per kind", {"a71.bin", "c62.bin"}, {a71.c_str(), c62.c_str()}, 0, ""},
        {"a digest in capitals", {"a71.bin"}, {upper_a71.c_str()}, 0, ""},
        {"a HEX file's own digest", {"d71.hex"}, {hex_file.c_str()}, 0, ""},
        {"a HEX file's image digest", {"d71.hex"}, {hex_image.c_str()}, EXIT_REFUSED, "not the"},
        {"two files of one kind",
         {"a71.bin", "c62.bin", "b71.bin"},
         {},
         EXIT_USAGE,
         "two firmware files of kind QBX71"},
        // The kinds are a mistake of the command line, whatever the digests say.
        {"two of one kind, wrong digests",
         {"a71.bin", "b71.bin"},
         {zeros.c_str(), zeros.c_str()},
         EXIT_USAGE,
         "give one per kind"},
        {"digests in the files' order",
         {"a71.bin", "c62.bin"},
         {c62.c_str(), a71.c_str()},
         EXIT_REFUSED,
         "not the"},
        {"a digest too few",
         {"a71.bin", "c62.bin"},
         {a71.c_str()},
         EXIT_USAGE,
         "once per firmware file"},
        {"no digest", {"a71.bin"}, {"a71"}, EXIT_USAGE, "64 hexadecimal digits"},
        {"no supported kind", {"none.bin"}, {}, EXIT_REFUSED, "no supported kind"},
        {"a missing file", {"gone.bin"}, {}, EXIT_REFUSED, "cannot read firmware file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const FirmwareRefusal refusal = load(c.files, c.expected);
        EXPECT_EQ(c.status, refusal.status);
        // An empty says matches any text, because find("") returns 0, so accepted cases pass
        // whatever refusal text is left.
        EXPECT_NE(std::string::npos, refusal.text.find(c.says)) << refusal.text;
    }
}

}  // namespace
