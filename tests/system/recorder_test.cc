// The recorder of crate library calls, preloaded in front of the stand-in libraries: one
// JSON line per call with its arguments, result and data, and never a change to what the
// program does or prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "sim_server.h"

namespace {

// A module with a bad CRC beside one whose write fails after 2048 words.
const char RECORDED_CRATES[] = R"({"crates": [{"serial": "R-1", "slots": {
    "1": {"kind": "QBX71", "image": {"serial": "BAD", "bad_crc": true}},
    "2": {"kind": "QBX71", "image": {"serial": "S2"},
          "faults": {"write": 12, "write_after_words": 2048}}}}]})";

ProcessResult flash_all(const SimServer &server, const std::vector<std::string> &extra) {
    std::vector<std::string> environment = client_environment(server);
    environment.insert(environment.end(), extra.begin(), extra.end());
    return run_process({QBXMODFLASH_BIN, "--all", server.dir + "/fw.bin"}, {"", environment, {}});
}

// What a run prints, without the rescue image's path (its folder and time differ).
std::string without_rescue_paths(const std::string &text) {
    const size_t at = text.find("Rescue image: ");
    return at == std::string::npos ? text : text.substr(0, at);
}

TEST(Recorder, RecordsEveryCallAndChangesNothing) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a preloaded library comes before the sanitizer's runtime";
#endif
    SimServer plain, recorded;
    ASSERT_TRUE(start_sim(&plain, RECORDED_CRATES));
    ASSERT_TRUE(start_sim(&recorded, RECORDED_CRATES));
    ImageSpec firmware;
    firmware.kind = find_module_kind("QBX71");
    for (const SimServer *server : {&plain, &recorded})
        write_file(server->dir + "/fw.bin", build_firmware_image(firmware));
    const std::string recording = recorded.dir + "/run.jsonl";
    const ProcessResult expected = flash_all(plain, {});
    const ProcessResult result = flash_all(
        recorded, {std::string("LD_PRELOAD=") + QBXRECORD_LIB, "QBX_RECORD=" + recording});
    EXPECT_EQ(expected.status, result.status);
    EXPECT_EQ(expected.out, result.out);
    EXPECT_EQ(without_rescue_paths(expected.err), without_rescue_paths(result.err));

    struct stat st;
    ASSERT_EQ(0, stat(recording.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::vector<nlohmann::json> calls;
    for (const std::string &line : [&] {
             std::vector<std::string> lines;
             const std::vector<unsigned char> bytes = read_file(recording);
             std::string text(bytes.begin(), bytes.end());
             for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
                  at = end + 1)
                 lines.push_back(text.substr(at, end - at));
             return lines;
         }())
        calls.push_back(nlohmann::json::parse(line));
    auto first = [&](const std::string &function) {
        for (const nlohmann::json &call : calls)
            if (call["fn"] == function) return call;
        return nlohmann::json();
    };
    EXPECT_EQ("R-1", first("QBX_GetCrates")["crates"][0]);
    EXPECT_EQ(std::vector<int>({0x4747, 0x4747, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              first("QBX_GetCrateModules")["mids"].get<std::vector<int>>());
    const nlohmann::json read = first("QBXAVR_ReadProgrammMemory");
    EXPECT_EQ(64u, read["start_word"]);
    EXPECT_EQ(60u, read["data"].get<std::string>().size());  // 44 bytes in base64
    int failed_writes = 0;
    for (const nlohmann::json &call : calls) {
        EXPECT_TRUE(call.contains("time") && call.contains("pid") && call.contains("rc"));
        if (call["fn"] != "QBXAVR_WriteProgrammMemoryCb") continue;
        EXPECT_EQ(64u, call["sha256"].get<std::string>().size());
        if (call["rc"] == 0) {
            EXPECT_EQ(64, call["progress"]);
            continue;
        }
        ++failed_writes;
        EXPECT_EQ(12, call["rc"]);
        EXPECT_EQ("Module device fault", call["error"]);
        EXPECT_EQ(2, call["progress"]);  // the blocks written before the fault
    }
    EXPECT_EQ(1, failed_writes);

    // A recording that cannot be written is reported once; the run is the same.
    const ProcessResult unrecorded = flash_all(
        plain, {std::string("LD_PRELOAD=") + QBXRECORD_LIB, "QBX_RECORD=/nonexistent/run.jsonl"});
    EXPECT_EQ(expected.status, unrecorded.status);
    EXPECT_EQ(0u, unrecorded.err.find("qbxrecord: cannot record to /nonexistent/run.jsonl: "));
    discard_sim(&plain);
    discard_sim(&recorded);
}

}  // namespace
