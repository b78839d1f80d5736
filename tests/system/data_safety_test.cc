// No run may lose a module's own data: an update cut off after its erase (a write fault,
// a killed program, a signal) leaves a rescue image that 'qbxmod restore' writes back to
// exactly what a clean update would have written; signals and broken standard streams
// never cut a module off.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "rescue_line.h"
#include "sim_server.h"

namespace {

// The image members of a module of `kind` with data of its own in every region it has.
std::string own_data(const std::string &kind, const std::string &serial) {
    const ModuleKind &row = *find_module_kind(kind);
    return R"({"serial": ")" + serial + "\"" + (row.keep_size ? R"(, "keep": "OWN-KEEP")" : "") +
           (row.save_size ? R"(, "preserved": "OWN-CALIBRATION")" : "") + R"(, "seed": 3})";
}

// Crate DS with `modules` modules of `kind`, each with data of its own and `faults` (JSON
// members).
std::string module_config(const std::string &kind, const std::string &faults = "",
                          int modules = 1) {
    std::string slots;
    for (int slot = 1; slot <= modules; ++slot)
        slots += std::string(slot > 1 ? "," : "") + "\"" + std::to_string(slot) +
                 R"(": {"kind": ")" + kind + R"(", "image": )" +
                 own_data(kind, "SN-OWN-" + std::to_string(slot)) + R"(, "faults": {)" + faults +
                 "}}";
    return R"({"crates": [{"serial": "DS", "slots": {)" + slots + "}}]}";
}

std::vector<unsigned char> new_firmware(const char *kind, uint8_t major = 2) {
    ImageSpec image_spec;
    image_spec.kind = find_module_kind(kind);
    image_spec.version = {major, 0};
    image_spec.serial = "SN-FILE";
    image_spec.keep = text_bytes("FILE-KEEP");
    image_spec.pattern_seed = 7;
    return build_firmware_image(image_spec);
}

ProcessResult run_flash(const SimServer &server, const std::vector<std::string> &args,
                        std::atomic<pid_t> *started = nullptr) {
    std::vector<std::string> argv = {QBXMODFLASH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options{"", client_environment(server), {}};
    options.started = started;
    return run_process(argv, options);
}

ProcessResult run_restore(const SimServer &server, int slot, const std::string &image) {
    return run_process(
        {QBXMOD_BIN, "restore", "--csn", "DS", "--slot", std::to_string(slot), image},
        {"", client_environment(server), {}});
}

// The flash of slot 1 after a clean update of the unfaulted module with `firmware`.
std::vector<unsigned char> cleanly_updated(const std::string &kind,
                                           const std::vector<unsigned char> &firmware) {
    SimServer server;
    if (!start_sim(&server, module_config(kind))) return {};
    write_file(server.dir + "/fw.bin", firmware);
    run_flash(server, {server.dir + "/fw.bin"});
    std::vector<unsigned char> flash = state_flash(server, "DS", 1);
    discard_sim(&server);
    return flash;
}

// Each kind has its own window: most kinds' block lies in write block 0, QBX83's and
// QBX88's in blocks 1 to 3, QBX62's preserved region in block 2. The write is cut after
// 0, 1024 and 2048 words, and by SIGKILL of the program at a random moment.
TEST(DataSafety, InterruptedUpdateIsRestoredFromItsRescueImage) {
    std::mt19937 random(20261212);
    for (const char *kind : {"QBX62", "QBX71", "QBX83", "QBX88"}) {
        const std::vector<unsigned char> firmware = new_firmware(kind);
        const std::vector<unsigned char> expected = cleanly_updated(kind, firmware);
        ASSERT_FALSE(expected.empty());
        for (const char *cut : {"0", "1024", "2048", "kill"}) {
            SCOPED_TRACE(std::string(kind) + " cut at " + cut);
            const bool kill_it = std::string(cut) == "kill";
            SimServer server;
            ASSERT_TRUE(start_sim(
                &server,
                module_config(
                    kind, kill_it ? R"("write_delay_ms": 3)"
                                  : std::string(R"("write": 12, "write_after_words": )") + cut)));
            const std::string path = server.dir + "/fw.bin";
            write_file(path, firmware);

            if (kill_it) {
                // Blocks written before the kill: 1 up to all but the last of the image.
                const int blocks = static_cast<int>(firmware.size() / 2048);
                const int after =
                    1 + static_cast<int>(random() % static_cast<unsigned>(blocks - 1));
                std::atomic<pid_t> pid{0};
                std::thread run([&] { run_flash(server, {path}, &pid); });
                for (int wait = 0; wait < 3000 && count_requests(server, "avr_write") < after;
                     ++wait)
                    usleep(1000);
                kill(pid, SIGKILL);
                run.join();
            } else {
                const ProcessResult result = run_flash(server, {path});
                EXPECT_EQ(249, result.status);
                EXPECT_NE(std::string::npos,
                          result.err.find(expected_rescue_line(rescue_folder(server), "DS", 1)));
            }
            const std::vector<std::string> rescued = files_in(rescue_folder(server));
            ASSERT_EQ(1u, rescued.size());

            // The fault gone (the same state), the rescue image brings the module back.
            stop_sim(&server);
            ASSERT_TRUE(start_sim(&server, module_config(kind)));
            const ProcessResult restored = run_restore(server, 1, rescued[0]);
            EXPECT_EQ(0, restored.status) << restored.err;
            EXPECT_TRUE(state_flash(server, "DS", 1) == expected);
            discard_sim(&server);
        }
    }
}

// SIGINT and SIGTERM during a write: that module is finished and verified, no further
// module is started, the summary is printed, and the shell sees the signal.
TEST(DataSafety, SignalDuringAWriteFinishesThatModuleAndStartsNoOther) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        SimServer server;
        ASSERT_TRUE(start_sim(&server, module_config("QBX71", R"("write_delay_ms": 4)", 2)));
        const std::vector<unsigned char> before = state_flash(server, "DS", 2);
        write_file(server.dir + "/fw.bin", new_firmware("QBX71"));
        std::atomic<pid_t> pid{0};
        ProcessResult result{};
        std::thread run([&] {
            result = run_flash(server, {"--all", server.dir + "/fw.bin"}, &pid);
        });
        for (int wait = 0; wait < 3000 && count_requests(server, "avr_write") < 5; ++wait)
            usleep(1000);
        kill(pid, sig);
        run.join();

        EXPECT_EQ(128 + sig, result.status);
        EXPECT_EQ(std::string(64, '.') +
                      "\nWork done!\n"
                      "   Total crates  processed: 1, successful: 1, with error: 0\n"
                      "   Total modules processed: 1, successful: 1, with error: 0\n",
                  result.out);
        EXPECT_NE(std::string::npos, result.err.find("interrupted by signal"));
        EXPECT_EQ(1, count_requests(server, "avr_open"));
        EXPECT_EQ(before, state_flash(server, "DS", 2));
        EXPECT_TRUE(files_in(rescue_folder(server)).empty());  // verified, so removed
        discard_sim(&server);
    }
}

// A closed pipe on standard output, or no standard output and error at all, never cut a
// module off: every module is verified.
TEST(DataSafety, BrokenOrClosedStandardStreamsDoNotStopFlashing) {
    SimServer server;
    ASSERT_TRUE(start_sim(&server, module_config("QBX71", "", 3)));
    const std::string firmware = server.dir + "/fw.bin";
    write_file(firmware, new_firmware("QBX71"));
    const std::string command = std::string(QBXMODFLASH_BIN) + " --all " + firmware;
    for (const std::string &shell :
         {command + " | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}", command + " >&- 2>&-"}) {
        SCOPED_TRACE(shell);
        const size_t writes = static_cast<size_t>(count_requests(server, "avr_write"));
        const ProcessResult result =
            run_process({"bash", "-c", shell}, {"", client_environment(server), {}});
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(writes + 3 * 64, static_cast<size_t>(count_requests(server, "avr_write")));
        // Each slot holds the new firmware with its own serial carried over.
        for (int slot = 1; slot <= 3; ++slot) {
            ImageSpec expected;
            expected.kind = find_module_kind("QBX71");
            expected.version = {2, 0};
            expected.serial = "SN-OWN-" + std::to_string(slot);
            expected.pattern_seed = 7;
            EXPECT_TRUE(build_firmware_image(expected) == state_flash(server, "DS", slot)) << slot;
        }
        EXPECT_TRUE(files_in(rescue_folder(server)).empty());
    }
    discard_sim(&server);
}

TEST(DataSafety, ErasedQbx88ModuleGetsTheFilesOwnData) {
    SimServer server;
    ASSERT_TRUE(
        start_sim(&server, R"({"crates": [{"serial": "DS", "slots": {"1": {"kind": "QBX88"}}}]})"));
    const std::vector<unsigned char> firmware = new_firmware("QBX88");
    write_file(server.dir + "/fw.bin", firmware);
    const ProcessResult result = run_flash(server, {"-v", server.dir + "/fw.bin"});
    EXPECT_EQ(0, result.status);
    EXPECT_NE(std::string::npos,
              result.out.find("  Read module info...   err: no QBX88 info block in the module\n\n"
                              "  Chip erase...         ok.\n"));
    EXPECT_TRUE(state_flash(server, "DS", 1) == firmware);
    discard_sim(&server);
}

// A file overwritten while the first of two modules is being written: the first gets the
// image it read, the second is refused before its erase.
TEST(DataSafety, FirmwareFileChangedDuringTheRunIsNotWritten) {
    SimServer server;
    ASSERT_TRUE(start_sim(&server, module_config("QBX71", R"("write_delay_ms": 3)", 2)));
    const std::vector<unsigned char> second_before = state_flash(server, "DS", 2);
    const std::string path = server.dir + "/fw.bin";
    write_file(path, new_firmware("QBX71", 2));
    ProcessResult result{};
    std::thread run([&] { result = run_flash(server, {"--all", path}); });
    for (int wait = 0; wait < 3000 && count_requests(server, "avr_write") < 2; ++wait) usleep(1000);
    write_file(path, new_firmware("QBX71", 3));
    run.join();
    EXPECT_EQ(249, result.status);
    EXPECT_EQ("Error! Firmware file changed since it was identified\n", result.err);
    EXPECT_EQ(second_before, state_flash(server, "DS", 2));
    EXPECT_EQ(1, count_requests(server, "avr_erase"));
    discard_sim(&server);
}

// Failures that used to be reported as success, or that erased without a rescue image.
TEST(DataSafety, ExitStatusAndRescueFolderFailures) {
    SimServer server;
    ASSERT_TRUE(start_sim(&server, R"({"faults": {"service_open": 256}, "crates": []})"));
    write_file(server.dir + "/fw.bin", new_firmware("QBX71"));
    EXPECT_EQ(247, run_flash(server, {server.dir + "/fw.bin"}).status);  // ERR_LIBRARY, not 0
    discard_sim(&server);

    // A rescue folder that cannot be made: nothing is erased.
    ASSERT_TRUE(start_sim(&server, module_config("QBX62")));
    const std::vector<unsigned char> before = state_flash(server, "DS", 1);
    write_file(server.dir + "/fw.bin", new_firmware("QBX62"));
    write_file(server.dir + "/blocked", {});
    const ProcessResult result = run_process(
        {QBXMODFLASH_BIN, server.dir + "/fw.bin"},
        {"", {endpoint_setting(server), "XDG_STATE_HOME=" + server.dir + "/blocked"}, {}});
    EXPECT_EQ(249, result.status);
    EXPECT_EQ(0u, result.err.find("Error! Cannot save rescue image " + server.dir +
                                  "/blocked/qbxmodflash/DS_slot1_"));
    EXPECT_EQ(before, state_flash(server, "DS", 1));
    EXPECT_EQ(0, count_requests(server, "avr_erase"));
    discard_sim(&server);
}

}  // namespace
