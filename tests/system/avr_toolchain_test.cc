// Firmware as the AVR toolchain makes it: one small program assembled and linked by avr-gcc,
// then written out by avr-objcopy as Intel HEX and as a raw image. qbxmod tells the same of
// all three files and writes exactly the same module bytes from each.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "sim_server.h"

namespace {

// The program: a reset jump at 0, the info block at the kind's address, code after it and a
// table far above, with erased flash between them.
std::string program_source(const std::vector<unsigned char> &block) {
    std::string source =
        "        .section .reset,\"ax\",@progbits\n"
        "        jmp main\n"
        "        .section .info,\"a\",@progbits\n";
    for (unsigned char byte : block) source += "        .byte " + std::to_string(byte) + "\n";
    source +=
        "        .text\n"
        "        .global main\n"
        "main:   ldi r16, 0x55\n"
        "        out 0x18, r16\n"
        "        rjmp main\n"
        "        .section .table,\"a\",@progbits\n"
        "        .byte 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80\n";
    return source;
}

bool tool_installed(const char *tool) {
    return run_process({"bash", "-c", std::string("command -v ") + tool}).status == 0;
}

ProcessResult run_in(const std::string &dir, const std::vector<std::string> &argv) {
    return run_process(argv, {dir, {}, {}});
}

TEST(AvrToolchain, HexElfAndRawImageAreOneFirmware) {
    for (const char *tool : {"avr-gcc", "avr-objcopy"})
        if (!tool_installed(tool)) {
            const char *ci = getenv("CI");
            if (ci != nullptr && *ci != '\0')
                FAIL() << tool << " is not installed, and CI is set: there a missing tool fails";
            GTEST_SKIP() << tool
                         << " is not installed; this test did not run (bash "
                            "scripts/install-deps.sh test installs gcc-avr, binutils-avr and "
                            "avr-libc)";
        }
    SimServer server;
    ASSERT_TRUE(start_sim(&server, R"({"crates": [{"serial": "TC", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "M", "version": [1, 0]}},
        "2": {"kind": "QBX71", "image": {"serial": "M", "version": [1, 0]}},
        "3": {"kind": "QBX71", "image": {"serial": "M", "version": [1, 0]}}}}]})"));
    const std::string &dir = server.dir;
    ImageSpec wish = image_of_kind("QBX71");
    wish.version = {3, 1};
    wish.serial = "FROM-ELF";
    const std::vector<unsigned char> image = build_firmware_image(wish);
    const ModuleKind &kind = *wish.kind;
    const std::vector<unsigned char> block(image.begin() + kind.info_addr,
                                           image.begin() + kind.info_addr + kind.info_size);
    const std::string source = program_source(block);
    write_file(dir + "/fw.S", std::vector<unsigned char>(source.begin(), source.end()));
    char info_start[32];
    snprintf(info_start, sizeof info_start, "--section-start=.info=0x%x", kind.info_addr);
    const std::vector<std::vector<std::string>> steps = {
        {"avr-gcc", "-mmcu=atmega128", "-nostartfiles", "-nostdlib", "-Wl,--section-start=.reset=0",
         std::string("-Wl,") + info_start, "-Wl,--section-start=.text=0x200",
         "-Wl,--section-start=.table=0x4000", "-o", "fw.elf", "fw.S"},
        {"avr-objcopy", "-O", "ihex", "fw.elf", "fw.hex"},
        {"avr-objcopy", "-O", "binary", "--gap-fill", "0xff", "fw.elf", "fw.bin"},
    };
    for (const std::vector<std::string> &step : steps) {
        const ProcessResult made = run_in(dir, step);
        ASSERT_EQ(0, made.status) << step[0] << ": " << made.err;
    }
    const std::vector<std::string> files = {"fw.elf", "fw.hex", "fw.bin"};

    // What qbxmod info tells: the same but for the file's format and digest.
    std::vector<nlohmann::json> told;
    std::vector<std::string> published;  // each file's own digest
    for (const std::string &file : files) {
        const ProcessResult info = run_in(dir, {QBXMOD_BIN, "info", "--json", file});
        ASSERT_EQ(0, info.status) << file << ": " << info.out << info.err;
        nlohmann::json facts = nlohmann::json::parse(info.out)["files"][0];
        EXPECT_EQ("QBX71", facts["kind"]) << file;
        EXPECT_EQ("3.1", facts["version"]) << file;
        EXPECT_EQ("FROM-ELF", facts["serial"]) << file;
        published.push_back(facts["file_sha256"]);
        for (const char *own : {"path", "format", "file_sha256"}) facts.erase(own);
        told.push_back(facts);
    }
    EXPECT_EQ(told[0], told[1]);
    EXPECT_EQ(told[0], told[2]);

    // The same module bytes from each file, in three modules alike before.
    for (size_t i = 0; i < files.size(); ++i) {
        const ProcessResult flashed = run_process(
            {QBXMOD_BIN, "flash", "--yes", "--target", "TC:" + std::to_string(i + 1), files[i]},
            {dir, client_environment(server), {}});
        ASSERT_EQ(0, flashed.status) << files[i] << ": " << flashed.out << flashed.err;
    }
    const std::vector<unsigned char> from_elf = state_flash(server, "TC", 1);
    EXPECT_EQ(from_elf, state_flash(server, "TC", 2));
    EXPECT_EQ(from_elf, state_flash(server, "TC", 3));
    // The program stands where it was linked, the erased gap between.
    EXPECT_EQ(0x0C, from_elf[0]);
    EXPECT_EQ(0xFF, from_elf[0x1000]);
    EXPECT_EQ(0x10, from_elf[0x4000]);

    // The history names both digests: the bytes written, and the file as published.
    const nlohmann::json history = nlohmann::json::parse(
        run_process({QBXMOD_BIN, "history", "--json"}, {dir, client_environment(server), {}}).out);
    ASSERT_EQ(files.size(), history.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i], history[i]["file"]);
        EXPECT_EQ(told[0]["sha256"], history[i]["sha256"]) << files[i];
        EXPECT_EQ(published[i], history[i]["file_sha256"]) << files[i];
    }
    discard_sim(&server);
}

}  // namespace
