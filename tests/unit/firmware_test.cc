// The firmware reader: a raw image, Intel HEX and ELF read into one Firmware value, and the
// refusals of each format naming the file's place.
#include "firmware/firmware.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "firmware/avr_elf.h"
#include "firmware/sha256.h"
#include "fwimage/firmware_image.h"

namespace {

// One HEX record with its checksum, as a line.
std::string record(unsigned type, unsigned address, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                  static_cast<uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t byte : bytes) sum += byte;
    bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    char digits[3];
    for (uint8_t byte : bytes) {
        snprintf(digits, sizeof digits, "%02X", byte);
        line += digits;
    }
    return line + "\n";
}

// The data records of `image` from `base`, 16 bytes each, erased runs left out.
std::string data_records(const std::vector<uint8_t> &image, unsigned base = 0) {
    std::string text;
    for (size_t at = 0; at < image.size(); at += 16) {
        const std::vector<uint8_t> chunk(image.begin() + at,
                                         image.begin() + std::min(at + 16, image.size()));
        bool erased = true;
        for (uint8_t byte : chunk) erased = erased && byte == 0xFF;
        if (!erased) text += record(0, static_cast<unsigned>(base + at), chunk);
    }
    return text;
}

const std::string END = ":00000001FF\n";

std::vector<uint8_t> qbx71_image() {
    ImageSpec wish = image_of_kind("QBX71");
    wish.size = 512;
    return build_firmware_image(wish);
}

std::vector<uint8_t> text_bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A minimal ELF: its header and `segments` program headers, then `payload` at offset 4096.
std::vector<uint8_t> elf32(uint16_t machine, const std::vector<Elf32_Phdr> &segments,
                           const std::vector<uint8_t> &payload) {
    Elf32_Ehdr header = {};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = segments.empty() ? 0 : sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = static_cast<uint16_t>(segments.size());
    std::vector<uint8_t> file(4096 + payload.size(), 0);
    memcpy(file.data(), &header, sizeof header);
    for (size_t i = 0; i < segments.size(); ++i)
        memcpy(file.data() + sizeof header + i * sizeof(Elf32_Phdr), &segments[i],
               sizeof(Elf32_Phdr));
    std::copy(payload.begin(), payload.end(), file.begin() + 4096);
    return file;
}

Elf32_Phdr load(uint32_t address, uint32_t offset, uint32_t size) {
    Elf32_Phdr segment = {};
    segment.p_type = PT_LOAD;
    segment.p_offset = offset;
    segment.p_vaddr = address;
    segment.p_paddr = address;
    segment.p_filesz = size;
    segment.p_memsz = size;
    segment.p_flags = PF_R | PF_X;
    return segment;
}

class FirmwareReader : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/firmware-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    }

    // Reads `bytes` as the file `name` with every format; *reason gets the refusal.
    bool read(const std::string &name, const std::vector<uint8_t> &bytes, Firmware *firmware,
              std::string *reason) {
        write_file(dir_ + "/" + name, bytes);
        return read_firmware((dir_ + "/" + name).c_str(), EVERY_FIRMWARE_FORMAT, firmware, reason);
    }

    std::string dir_;
};

// The same image as a raw file, as HEX (segment and linear addresses both) and as ELF (its
// pieces in two segments, the far one beyond a gap): one kind, version and image digest; the
// file digests are each file's own.
TEST_F(FirmwareReader, EveryFormatGivesTheSameImage) {
    std::vector<uint8_t> image = qbx71_image();
    image.resize(0x1010, 0xFF);
    std::fill(image.begin() + 0x1000, image.end(), 0x5A);  // a table past a gap
    const std::vector<uint8_t> low(image.begin(), image.begin() + 512);
    const std::vector<uint8_t> high(image.begin() + 0x1000, image.end());
    std::vector<uint8_t> payload = low;
    payload.insert(payload.end(), high.begin(), high.end());
    const struct {
        const char *name;
        std::vector<uint8_t> file;
        FirmwareFormat format;
    } cases[] = {
        {"fw.bin", image, FirmwareFormat::raw},
        {"fw.hex",
         text_bytes(data_records(low) + record(4, 0, {0, 0}) + data_records(high, 0x1000) +
                    record(5, 0, {0, 0, 0, 0}) + END),
         FirmwareFormat::intel_hex},
        // The table through a segment base of 0x100 (times 16): address 0x1000 + 0.
        {"fw-segment.hex",
         text_bytes(data_records(low) + record(2, 0, {0x01, 0x00}) + data_records(high) + END),
         FirmwareFormat::intel_hex},
        {"fw.elf", elf32(EM_AVR, {load(0, 4096, 512), load(0x1000, 4096 + 512, 16)}, payload),
         FirmwareFormat::elf},
    };
    char image_digest[65];
    ASSERT_TRUE(bytes_sha256(image.data(), image.size(), image_digest));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Firmware firmware;
        std::string reason;
        ASSERT_TRUE(read(c.name, c.file, &firmware, &reason)) << reason;
        EXPECT_EQ(c.format, firmware.format);
        EXPECT_EQ(image, firmware.bytes);
        ASSERT_NE(nullptr, firmware.kind);
        EXPECT_STREQ("QBX71", firmware.kind->name);
        EXPECT_EQ("1.2", firmware.version);
        EXPECT_STREQ(image_digest, firmware.sha256);
        char file_digest[65];
        ASSERT_TRUE(bytes_sha256(c.file.data(), c.file.size(), file_digest));
        EXPECT_STREQ(file_digest, firmware.file_sha256);
    }
}

TEST_F(FirmwareReader, RefusalsNameThePlace) {
    const std::string records = data_records(qbx71_image());
    const std::string first = records.substr(0, records.find('\n') + 1);
    std::string bad_checksum = records;
    bad_checksum[bad_checksum.find('\n', first.size()) - 1] ^= 1;  // line 2's last digit
    const std::vector<uint8_t> code(16, 0x0C);
    const struct {
        const char *what;
        std::vector<uint8_t> file;
        std::string reason;  // its beginning
    } cases[] = {
        {"bad checksum", text_bytes(bad_checksum + END), "line 2: checksum 0x"},
        // QBX71's flash ends at 0x20000: the second 64 KiB page through a linear address.
        {"a record past the flash",
         text_bytes(records + record(4, 0, {0x00, 0x02}) + record(0, 0x0000, code) + END),
         "line " + std::to_string(std::count(records.begin(), records.end(), '\n') + 2) +
             ": data from 0x20000 to 0x2000f, past the 131072 bytes"},
        {"overlapping records", text_bytes(records + record(0, 0x88, code) + END),
         "line " + std::to_string(std::count(records.begin(), records.end(), '\n') + 1) +
             ": data at 0x88 overlap line "},
        {"a file cut in a record", text_bytes(records.substr(0, records.size() - 7)),
         "line " + std::to_string(std::count(records.begin(), records.end(), '\n')) +
             ": its byte count says 16 data bytes, the line holds 13"},
        {"a file cut after a record", text_bytes(records),
         "line " + std::to_string(std::count(records.begin(), records.end(), '\n')) +
             ": the file ends without an end-of-file record"},
        {"unknown record type", text_bytes(first + record(6, 0, {}) + END),
         "line 2: record type 0x06 is none of 0x00 to 0x05"},
        {"a record after the end", text_bytes(first + END + first), "line 3: a record after"},
        {"an ELF for x86-64", elf32(EM_X86_64, {load(0, 4096, 16)}, code),
         "an ELF for x86-64, not for AVR"},
        {"an ELF without loadable segments", elf32(EM_AVR, {}, code),
         "no loadable segment holds flash contents"},
        {"an ELF segment past its file", elf32(EM_AVR, {load(0, 4096, 17)}, code),
         "segment 0: its 17 bytes at offset 4096 lie past the file's end"},
        {"overlapping ELF segments", elf32(EM_AVR, {load(0, 4096, 16), load(8, 4096, 16)}, code),
         "segment 1: data at 0x8 overlap segment 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Firmware firmware;
        std::string reason;
        EXPECT_FALSE(read("fw", c.file, &firmware, &reason));
        EXPECT_EQ(c.reason, reason.substr(0, c.reason.size())) << reason;
    }
}

// A HEX or ELF image that stays within the largest flash but not within its own kind's is
// refused naming the piece; QBX61's flash holds 8192 bytes.
TEST_F(FirmwareReader, DataPastTheKindsFlash) {
    ImageSpec wish = image_of_kind("QBX61");
    wish.size = 512;
    const std::vector<uint8_t> image = build_firmware_image(wish);
    const std::string text = data_records(image) + record(0, 0x2000, {0x0C, 0x94}) + END;
    Firmware firmware;
    std::string reason;
    EXPECT_FALSE(read("fw.hex", text_bytes(text), &firmware, &reason));
    EXPECT_EQ("line " + std::to_string(std::count(text.begin(), text.end(), '\n') - 1) +
                  ": data at 0x2000, past the 8192 bytes of a QBX61's flash",
              reason);
}

// qbxmodflash reads raw images only: a HEX file is bytes of no kind there.
TEST_F(FirmwareReader, RawOnlyTakesHexAsBytes) {
    const std::vector<uint8_t> file = text_bytes(data_records(qbx71_image()) + END);
    write_file(dir_ + "/fw.hex", file);
    Firmware firmware;
    std::string reason;
    ASSERT_TRUE(read_firmware((dir_ + "/fw.hex").c_str(), RAW_IMAGES_ONLY, &firmware, &reason));
    EXPECT_EQ(FirmwareFormat::raw, firmware.format);
    EXPECT_EQ(file, firmware.bytes);
    EXPECT_EQ(nullptr, firmware.kind);
}

}  // namespace
