// The recorder of crate library calls, preloaded in front of the stand-in libraries: one
// JSON line per call with its arguments, result and data, and never a change to what the
// program does or prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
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

// What a run in `folder` prints, with the folder and the time stamps of file names (and
// the number a name within the same second draws) made alike.
std::string without_stamps(const std::string &text, const std::string &folder) {
    static const std::regex stamp("[0-9]{8}T[0-9]{6}Z(-[0-9]+)?");
    std::string plain = text;
    for (size_t at; (at = plain.find(folder)) != std::string::npos;)
        plain.replace(at, folder.size(), "FOLDER");
    return std::regex_replace(plain, stamp, "YYYYMMDDTHHMMSSZ");
}

// One command of a session: against the lab's crate system as `config` gives it, or
// (config empty) as the command before left it.
struct Step {
    std::string config;
    const char *program;
    std::vector<std::string> args;  // "FWnn" stands for a firmware file of QBXnn
    bool fails = false;             // in the lab: the faults took effect
};

struct Session {
    const char *name;
    std::vector<Step> steps;
};

// Sessions recorded against the simulator, replayed by qbxd-sim --replay: each command gives
// the same status and output, and a recording of the replay lists the same calls.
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
    // Bytes that read back wrong after a write that did not fail.
    const std::string stuck = R"({"crates": [{"serial": "K", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "S1"},
              "faults": {"stuck": [{"addr": 300, "value": 0}, {"addr": 70001, "value": 5}]}},
        "2": {"kind": "QBX71", "image": {"serial": "S2"}}}}]})";
    const std::string no_list = R"({"faults": {"crate_list": 3},
        "crates": [{"serial": "N", "slots": {"1": {"kind": "QBX71"}}}]})";
    // Between two commands a module is swapped for one of another kind, a module and a
    // crate are added.
    const std::string before_swap = R"({"crates": [{"serial": "W", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "OLD"}},
        "2": {"kind": "QBX71", "image": {"serial": "S2"}}}}]})";
    const std::string after_swap = R"({"crates": [{"serial": "V", "slots": {
            "2": {"kind": "QBX71", "image": {"serial": "V2"}}}},
        {"serial": "W", "slots": {
            "1": {"kind": "QBX62", "image": {"serial": "NEW", "preserved": "CAL"}},
            "2": {"kind": "QBX71", "image": {"serial": "S2"}},
            "3": {"kind": "QBX71", "image": {"serial": "S3"}}}}]})";
    const std::string failed_erase = R"({"crates": [{"serial": "E", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "S1"}, "faults": {"erase": 12}}}}]})";
    const std::string latin1 = R"({"crates": [{"serial_bytes": "Lab%E9", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "S1"}}}}]})";
    const Session sessions[] = {
        {"qbxmodflash --all over faults", {{lab, QBXMODFLASH_BIN, {"-v", "--all", "FW71"}, true}}},
        {"qbxmod backup --all over faults",
         {{lab, QBXMOD_BIN, {"backup", "--all", "-o", "saved"}, true}}},
        {"QBX62 with its preserved region",
         {{preserved, QBXMODFLASH_BIN, {"-v", "--all", "FW62"}}}},
        {"QBX88", {{preserved, QBXMODFLASH_BIN, {"--all", "FW88"}}}},
        {"stuck bytes",
         {{stuck, QBXMODFLASH_BIN, {"-v", "--all", "FW71"}, true},
          {"", QBXMOD_BIN, {"flash", "--yes", "--all", "FW71"}, true}}},
        {"a failed first crate list", {{no_list, QBXMODFLASH_BIN, {"--all", "FW71"}, true}}},
        {"a module swapped and a crate added between two commands",
         {{before_swap, QBXMODFLASH_BIN, {"--all", "FW71"}},
          {after_swap, QBXMOD_BIN, {"list", "--modules"}},
          {"", QBXMOD_BIN, {"backup", "--all", "-o", "saved"}}}},
        {"a failed erase, then a backup",
         {{failed_erase, QBXMODFLASH_BIN, {"--all", "FW71"}, true},
          {"", QBXMOD_BIN, {"backup", "--all", "-o", "saved"}}}},
        {"a Latin-1 crate serial",
         {{latin1, QBXMOD_BIN, {"list", "--modules"}}, {"", QBXMODFLASH_BIN, {"--all", "FW71"}}}},
    };
    for (const Session &session : sessions) {
        SCOPED_TRACE(session.name);
        const std::string work = make_temp_dir();
        for (const char *kind : {"62", "71", "88"}) {
            ImageSpec firmware;
            firmware.kind = find_module_kind(std::string("QBX") + kind);
            firmware.version = {7, 1};
            write_file(work + "/FW" + kind + ".bin", build_firmware_image(firmware));
        }
        for (const char *folder : {"/lab", "/replay"}) mkdir((work + folder).c_str(), 0700);
        auto run = [&](const Step &step, const SimServer &server, const std::string &side) {
            std::vector<std::string> command = {step.program};
            for (const std::string &word : step.args)
                command.push_back(word.rfind("FW", 0) == 0 ? work + "/" + word + ".bin" : word);
            std::vector<std::string> environment = {
                endpoint_setting(server), "XDG_STATE_HOME=" + work + side + "/xdg",
                std::string("LD_PRELOAD=") + QBXRECORD_LIB, "QBX_RECORD=" + work + side + ".jsonl"};
            return run_process(command, {work + side, environment, {}});
        };
        std::vector<ProcessResult> recorded;
        SimServer original;
        for (const Step &step : session.steps) {
            if (!step.config.empty()) {
                discard_sim(&original);
                ASSERT_TRUE(start_sim(&original, step.config));
            }
            recorded.push_back(run(step, original, "/lab"));
            if (step.fails) {
                EXPECT_NE(0, recorded.back().status) << step.args[0];
            }
        }
        discard_sim(&original);

        SimServer replay;
        replay.replay = work + "/lab.jsonl";
        ASSERT_TRUE(start_sim(&replay, "{}"));
        for (size_t i = 0; i < session.steps.size(); ++i) {
            SCOPED_TRACE(session.steps[i].args[0]);
            const ProcessResult replayed = run(session.steps[i], replay, "/replay");
            EXPECT_EQ(recorded[i].status, replayed.status);
            EXPECT_EQ(without_stamps(recorded[i].out, work + "/lab"),
                      without_stamps(replayed.out, work + "/replay"));
            EXPECT_EQ(without_stamps(without_rescue_paths(recorded[i].err), work + "/lab"),
                      without_stamps(without_rescue_paths(replayed.err), work + "/replay"));
        }
        EXPECT_EQ(comparable_calls(work + "/lab.jsonl"), comparable_calls(work + "/replay.jsonl"));
        discard_sim(&replay);
        remove_tree(work);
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
    // Writes of the most words a call takes: 4194304 blocks each, counted in 32 bits.
    const auto write_lines = [](int lines) {
        std::string text;
        for (int line = 0; line < lines; ++line)
            text += R"({"fn": "QBXAVR_WriteProgrammMemoryCb", "pid": 1, "handle": "m", "rc": 0, )"
                    R"("start_word": 0, "words": 4294967295, "progress": 4194304})"
                    "\n";
        return text;
    };
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {crates + R"({"fn": "QBX_Frobnicate", "pid": 1, "rc": 0})"
                  "\n",
         "line 2: field \"fn\": unknown function QBX_Frobnicate"},
        {crates + R"({"fn": "QBX_GetCr)", "line 2: not a whole JSON line"},
        {crates + open + read + "\"AAAAAA==\"}\n" + read + "\"AQAAAA==\"}\n",
         "line 6: field \"data\": the module was read at byte 0 with contradicting bytes"},
        {crates + open + read + "\"AAAA\"}\n",
         "line 5: field \"data\": 3 bytes for a read of 2 words"},
        // A bad escape used to say only "stoi".
        {R"({"fn": "QBX_GetCrates", "pid": 1, "rc": 0, "crates": ["A%ZZ"]})"
         "\n",
         "line 1: field \"crates[0]\": \"%ZZ\" is no escape %HH of two hex digits"},
        // Values outside their type used to be wrapped: 83783 to 0x4747, -1 to 0xFFFF.
        {crates +
             R"({"fn": "QBX_OpenCrate", "pid": 1, "handle": "c", "rc": 0, "crate": "A"})"
             "\n"
             R"({"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [83783]})"
             "\n",
         "line 3: field \"mids[0]\": 83783 is not a whole number from 0 to 65535"},
        {crates + R"({"fn": "QBX_OpenCrate", "pid": 1, "handle": "c", "rc": 0, "crate": "A"})"
                  "\n"
                  R"({"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [-1]})"
                  "\n",
         "line 3: field \"mids[0]\": -1 is not a whole number from 0 to 65535"},
        {crates + open +
             R"({"fn": "QBXAVR_ReadProgrammMemory", "pid": 1, "handle": "m", )"
             R"("rc": 0, "start_word": 4294967296, "words": 0, "data": ""})"
             "\n",
         "line 5: field \"start_word\": 4294967296 is not a whole number from 0 to 4294967295"},
        {crates + open +
             R"({"fn": "QBXAVR_ReadProgrammMemory", "pid": 1, "handle": "m", )"
             R"("rc": 0, "start_word": 0, "words": 1.7, "data": ""})"
             "\n",
         "line 5: field \"words\": 1.7 is not a whole number"},
        {R"({"fn": "QBX_OpenSvcControl", "pid": 1, "rc": 70000})"
         "\n",
         "line 1: field \"rc\": 70000 is no code from 0 to 65535"},
        {"", "r.jsonl: no call was recorded"},
        // A crate listed twice used to be refused only once the whole recording was read,
        // naming no line; a write of the most words was counted as no request, and a count
        // past 32 bits wrapped, its failures put at other requests.
        {R"({"fn": "QBX_GetCrates", "pid": 1, "rc": 0, "crates": ["A", "B", "A"]})"
         "\n",
         "line 1: field \"crates[2]\": a crate listed twice"},
        {crates + open + write_lines(1024),
         "line 1028: more than 4294967295 requests of write, more than the crate server counts"},
        // An array nested 100,000 deep used to crash the replay (the parser's recursion).
        {crates + R"({"fn": "QBX_OpenCrate", "pid": 1, "handle": "c", "crate": "A", "rc": )" +
             std::string(200000, '[') + std::string(200000, ']') + "}\n",
         "line 2: arrays and objects nested deeper than 256 levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        write_file(dir + "/r.jsonl", std::vector<unsigned char>(c.text.begin(), c.text.end()));
        const ProcessResult result = run_process(
            {"timeout", "20", QBXD_SIM_BIN, "--port", "0", "--replay", dir + "/r.jsonl"});
        EXPECT_EQ(1, result.status);
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
    }
    remove_tree(dir);
}

// A recording that is no regular file, or beyond the bounds, is refused before it is read
// whole: a FIFO used to hang the start, /dev/zero or a sparse file of 4 GiB to be read without
// end and then called "no crate list was recorded". (The timeout is only a safety net.)
TEST(Replay, OddAndEndlessRecordingsAreRefusedAtOnce) {
    const std::string dir = make_temp_dir();
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
    mkdir((dir + "/folder").c_str(), 0700);
    for (const auto &[name, size] : {std::make_pair("/huge.jsonl", 4ll << 30),
                                     std::make_pair("/long-line.jsonl", 64ll << 20)}) {
        const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_LE(0, fd);
        ASSERT_EQ(0, ftruncate(fd, size));  // sparse: zeros without a newline
        close(fd);
    }
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir + "/fifo", dir + "/fifo is not a regular file"},
        {dir + "/folder", dir + "/folder is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
        {dir + "/missing", "cannot read " + dir + "/missing: No such file or directory"},
        {dir + "/huge.jsonl",
         dir + "/huge.jsonl is larger than 1073741824 bytes, the most a recording may hold"},
        {dir + "/long-line.jsonl",
         dir + "/long-line.jsonl line 1: longer than 4194304 bytes, the most a recorded call "
               "takes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const ProcessResult result =
            run_process({"timeout", "20", QBXD_SIM_BIN, "--port", "0", "--replay", c.path});
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("qbxd-sim: " + c.error + "\n", result.err);
    }
    remove_tree(dir);
}

}  // namespace
