// Helpers for in-process tests: a firmware from bytes, and the standard output and
// standard error that a piece of code writes.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "rescue_line.h"

struct Output {
    std::string out;
    std::string err;
};

template <typename Code>
Output capture_output(Code code) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    code();
    fflush(stdout);
    fflush(stderr);
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

// A firmware of `kind` as the reader leaves it for the module updates: `bytes` as its image,
// and the block at the kind's address as far as they reach (zeros past them), whatever the
// bytes hold there.
inline Firmware firmware_of(const std::vector<uint8_t> &bytes, const ModuleKind &kind) {
    Firmware firmware;
    firmware.path = "fw.bin";
    firmware.bytes = bytes;
    firmware.file_size = bytes.size();
    firmware.kind = &kind;
    firmware.block.assign(kind.info_size, 0);
    if (bytes.size() > kind.info_addr)
        memcpy(firmware.block.data(), bytes.data() + kind.info_addr,
               std::min<size_t>(kind.info_size, bytes.size() - kind.info_addr));
    return firmware;
}

// A fresh folder as XDG_STATE_HOME, so that rescue images land where the test looks.
inline std::string use_temp_state_home() {
    char pattern[] = "/tmp/qbx-state-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr) return "";
    setenv("XDG_STATE_HOME", dir, 1);
    // Module locks of this test's own: other test runs on the computer use the same crates.
    setenv("QBXMODFLASH_LOCK_DIR", (std::string(dir) + "/locks").c_str(), 1);
    return dir;
}

inline void remove_state_home(const std::string &dir) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// What an update prints before erasing a module whose info block is not valid (the fake's
// modules start erased).
inline std::string no_block_warning(const std::string &crate, int slot) {
    return "Warning: crate " + crate + ", slot " + std::to_string(slot) +
           ": no valid info block in the module; its serial and keep region are not carried "
           "over\n";
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// The rescue folder under `state_home`.
inline std::string rescue_dir(const std::string &state_home) { return state_home + "/qbxmodflash"; }
