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
    // A FIFO without a reader used to hang the program at its first call.
    const std::string fifo = plain.dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::vector<std::string> environment = client_environment(plain);
    environment.push_back(std::string("LD_PRELOAD=") + QBXRECORD_LIB);
    environment.push_back("QBX_RECORD=" + fifo);
    const ProcessResult into_fifo = run_process(
        {"timeout", "60", QBXMODFLASH_BIN, "--all", plain.dir + "/fw.bin"}, {"", environment, {}});
    EXPECT_EQ(expected.status, into_fifo.status);
    EXPECT_EQ(expected.out, into_fifo.out);
    EXPECT_EQ(0u, into_fifo.err.find("qbxrecord: cannot record to " + fifo +
                                     ": not a regular file; the program goes on unrecorded\n"))
        << into_fifo.err;
    discard_sim(&plain);
    discard_sim(&recorded);
}

}  // namespace

namespace {

// The calls of a recording as they can be compared between runs: the function, its
// arguments, result and data, without time, process, handle addresses and endpoint.
std::vector<std::string> comparable_calls(const std::string &recording) {
    std::vector<std::string> calls;
    const std::vector<unsigned char> bytes = read_file(recording);
    const std::string text(bytes.begin(), bytes.end());
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        nlohmann::json call = nlohmann::json::parse(text.substr(at, end - at));
        for (const char *key : {"time", "pid", "handle", "port", "reached"}) call.erase(key);
        if (call["fn"] == "QBX_OpenSvcControl") call.erase("addr");
        calls.push_back(call.dump());
    }
    return calls;
}

struct Session {
    const char *name;
    std::string config;
    std::vector<std::string> command;  // after the program; "FW" stands for the firmware
    bool backup;                       // qbxmod backup instead of qbxmodflash
};

// A session recorded against the simulator, replayed by qbxd-sim --replay: the same command
// gives the same status and output, and a recording of the replay lists the same calls.
TEST(Replay, RecordedSessionsRunAgainAgainstTheirReplay) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a preloaded library comes before the sanitizer's runtime";
#endif
    const std::string lab = R"({"crates": [
        {"serial": "L-1", "slots": {
            "1": {"kind": "QBX71", "image": {"serial": "BAD", "bad_crc": true}},
            "2": {"kind": "QBX71", "image": {"serial": "S2"},
                  "faults": {"write": 12, "write_after_words": 2048}},
            "3": {"kind": "QBX71", "image": {"serial": "S3"}, "faults": {"read_back": 3}}}},
        {"serial": "L-2", "faults": {"open": 5}},
        {"serial": "L-3", "slots": {"4": {"kind": "QBX71", "image": {"serial": "S4"}},
                                    "5": "unidentified"}}]})";
    const std::string preserved = R"({"crates": [{"serial": "P", "slots": {
        "1": {"kind": "QBX62", "image": {"serial": "C62", "preserved": "CAL"}},
        "2": {"kind": "QBX88", "image": {"serial": "S88", "keep": "K88"}}}}]})";
    const Session sessions[] = {
        {"qbxmodflash --all over faults", lab, {"-v", "--all", "FW71"}, false},
        {"qbxmod backup --all over faults", lab, {"backup", "--all", "-o", "saved"}, true},
        {"QBX62 with its preserved region", preserved, {"-v", "--all", "FW62"}, false},
        {"QBX88", preserved, {"--all", "FW88"}, false},
    };
    for (const Session &session : sessions) {
        SCOPED_TRACE(session.name);
        SimServer original;
        ASSERT_TRUE(start_sim(&original, session.config));
        std::vector<std::string> command = {session.backup ? QBXMOD_BIN : QBXMODFLASH_BIN};
        for (const std::string &word : session.command) {
            if (word.rfind("FW", 0) != 0) {
                command.push_back(word);
                continue;
            }
            ImageSpec firmware;
            firmware.kind = find_module_kind("QBX" + word.substr(2));
            firmware.version = {7, 1};
            write_file(original.dir + "/" + word + ".bin", build_firmware_image(firmware));
            command.push_back(original.dir + "/" + word + ".bin");
        }
        auto run = [&](const SimServer &server, const std::string &recording,
                       const std::string &state) {
            remove_tree(state);
            std::vector<std::string> environment = {
                endpoint_setting(server), "XDG_STATE_HOME=" + state,
                std::string("LD_PRELOAD=") + QBXRECORD_LIB, "QBX_RECORD=" + recording};
            return run_process(command, {server.dir, environment, {}});
        };
        const ProcessResult recorded =
            run(original, original.dir + "/original.jsonl", original.dir + "/xdg-1");
        if (session.config == lab) {
            EXPECT_NE(0, recorded.status);  // the faults took effect
        }

        SimServer replay;
        replay.replay = original.dir + "/original.jsonl";
        ASSERT_TRUE(start_sim(&replay, "{}"));
        const ProcessResult replayed =
            run(replay, original.dir + "/replayed.jsonl", original.dir + "/xdg-2");
        EXPECT_EQ(recorded.status, replayed.status);
        EXPECT_EQ(recorded.out, replayed.out);
        EXPECT_EQ(without_rescue_paths(recorded.err), without_rescue_paths(replayed.err));
        EXPECT_EQ(comparable_calls(original.dir + "/original.jsonl"),
                  comparable_calls(original.dir + "/replayed.jsonl"));
        discard_sim(&replay);
        discard_sim(&original);
    }
}

// Recordings that do not fit are refused with the line and the reason.
TEST(Replay, RecordingsThatDoNotFitAreRefused) {
    const std::string dir = make_temp_dir();
    const std::string crates =
        R"({"fn": "QBX_GetCrates", "pid": 1, "handle": "h", "rc": 0, "crates": ["A"]})"
        "\n";
    const std::string open =
        R"({"fn": "QBX_OpenCrate", "pid": 1, "handle": "c", "rc": 0, "crate": "A"})"
        "\n"
        R"({"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [18247]})"
        "\n"
        R"({"fn": "QBXAVR_Open", "pid": 1, "handle": "m", "rc": 0, "crate": "A", "slot": 1, )"
        R"("reached": "A", "channel": 1})"
        "\n";
    const std::string read =
        R"({"fn": "QBXAVR_ReadProgrammMemory", "pid": 1, "handle": "m", "rc": 0, )"
        R"("start_word": 0, "words": 2, "data": )";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {crates + R"({"fn": "QBX_Frobnicate", "pid": 1, "rc": 0})"
                  "\n",
         "line 2: unknown function QBX_Frobnicate"},
        {crates + R"({"fn": "QBX_GetCr)", "line 2: not a whole JSON line"},
        {crates + open + read + "\"AAAAAA==\"}\n" + read + "\"AQAAAA==\"}\n",
         "line 6: the module was read at byte 0 with contradicting bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        write_file(dir + "/r.jsonl", std::vector<unsigned char>(c.text.begin(), c.text.end()));
        const ProcessResult result =
            run_process({QBXD_SIM_BIN, "--port", "0", "--replay", dir + "/r.jsonl"});
        EXPECT_EQ(1, result.status);
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
    }
    remove_tree(dir);
}

}  // namespace
