// No run may lose a module's own data: an update cut off after its erase (a write fault,
// a killed program, a signal) leaves a rescue image that 'qbxmod restore' writes back to
// exactly what a clean update would have written; signals and broken standard streams
// never cut a module off.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

std::string sha256_of(const std::vector<unsigned char> &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
    for (unsigned int i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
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

// Interrupts an update of slot 1 with `firmware` (at `path`): a write fault after `cut`
// words, or with cut "kill" a SIGKILL of the program after a random number of written
// blocks (1 up to all but the last). The server is started with the fault and left running.
void interrupt_update(SimServer *server, const std::string &kind, const std::string &cut,
                      const std::string &path, size_t firmware_size, std::mt19937 *random) {
    const bool kill_it = cut == "kill";
    ASSERT_TRUE(start_sim(
        server, module_config(kind, kill_it ? R"("write_delay_ms": 3)"
                                            : R"("write": 12, "write_after_words": )" + cut)));
    if (kill_it) {
        const int blocks = static_cast<int>(firmware_size / 2048);
        const int after = 1 + static_cast<int>((*random)() % static_cast<unsigned>(blocks - 1));
        std::atomic<pid_t> pid{0};
        std::thread run([&] { run_flash(*server, {path}, &pid); });
        for (int wait = 0; wait < 3000 && count_requests(*server, "avr_write") < after; ++wait)
            usleep(1000);
        kill(pid, SIGKILL);
        run.join();
    } else {
        const ProcessResult result = run_flash(*server, {path});
        EXPECT_EQ(249, result.status);
        EXPECT_NE(std::string::npos,
                  result.err.find("Rescue image: " + rescue_folder(*server) + "/DS_slot1_"));
    }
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
            SimServer server;
            server.dir = make_temp_dir();
            const std::string path = server.dir + "/fw.bin";
            write_file(path, firmware);
            interrupt_update(&server, kind, cut, path, firmware.size(), &random);
            const std::vector<std::string> rescued = rescue_images(rescue_folder(server));
            ASSERT_EQ(1u, rescued.size());

            // The fault gone (the same state), the rescue image brings the module back.
            stop_sim(&server);
            ASSERT_TRUE(start_sim(&server, module_config(kind)));
            const ProcessResult restored = run_restore(server, 1, rescued[0]);
            EXPECT_EQ(0, restored.status) << restored.err;
            EXPECT_TRUE(state_flash(server, "DS", 1) == expected);
            EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());  // the journal is closed
            discard_sim(&server);
        }
    }
}

// A user who simply runs the same command again after any interruption (a re-run used to
// build its image from the half-written module and lose its data) gets the module an
// uninterrupted run would have left, the rescue image named, and no image left waiting.
// Every kind at every point of its write; for one kind two failures before the re-run.
TEST(DataSafety, SameCommandAgainEndsAsAnUninterruptedRun) {
    std::mt19937 random(20261213);
    for (const ModuleKind &row : module_kinds) {
        const std::string kind = row.name;
        const std::vector<unsigned char> firmware = new_firmware(kind.c_str());
        const std::vector<unsigned char> expected = cleanly_updated(kind, firmware);
        ASSERT_FALSE(expected.empty());
        for (const char *cut : {"0", "1024", "2048", "3072", "kill"}) {
            const int failures = kind == "QBX62" && std::string(cut) == "1024" ? 2 : 1;
            SCOPED_TRACE(kind + " cut at " + cut + ", failures: " + std::to_string(failures));
            SimServer server;
            server.dir = make_temp_dir();
            const std::string path = server.dir + "/fw.bin";
            write_file(path, firmware);
            for (int i = 0; i < failures; ++i) {
                interrupt_update(&server, kind, cut, path, firmware.size(), &random);
                stop_sim(&server);
            }
            const std::vector<std::string> waiting = rescue_images(rescue_folder(server));
            ASSERT_EQ(static_cast<size_t>(failures), waiting.size());

            ASSERT_TRUE(start_sim(&server, module_config(kind)));
            const ProcessResult again = run_flash(server, {path});
            EXPECT_EQ(0, again.status) << again.err;
            EXPECT_EQ(0u, again.err.find("Resuming from rescue image " + rescue_folder(server) +
                                         "/DS_slot1_"))
                << again.err;
            EXPECT_TRUE(state_flash(server, "DS", 1) == expected);
            EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
            discard_sim(&server);
        }
    }
}

// An interrupted restore leaves its image in the journal: qbxmodflash then resumes from it
// and the module gets the backup's data, updated.
TEST(DataSafety, InterruptedRestoreOfABackupThenAnUpdate) {
    const std::vector<unsigned char> firmware = new_firmware("QBX62");
    const std::vector<unsigned char> expected = cleanly_updated("QBX62", firmware);
    SimServer server;
    ASSERT_TRUE(start_sim(&server, module_config("QBX62")));
    write_file(server.dir + "/fw.bin", firmware);
    const std::string backups = server.dir + "/backups";
    std::filesystem::create_directory(backups);
    ASSERT_EQ(0, run_process({QBXMOD_BIN, "backup", "--csn", "DS", "--slot", "1", "-o", backups},
                             {"", client_environment(server), {}})
                     .status);
    const std::string backup = files_in(backups).at(0);
    stop_sim(&server);
    ASSERT_TRUE(
        start_sim(&server, module_config("QBX62", R"("write": 12, "write_after_words": 1024)")));
    const ProcessResult restore = run_restore(server, 1, backup);
    EXPECT_EQ(1, restore.status);
    ASSERT_EQ(1u, rescue_images(rescue_folder(server)).size());
    EXPECT_NE(std::string::npos, restore.err.find("Rescue image: "));
    stop_sim(&server);

    ASSERT_TRUE(start_sim(&server, module_config("QBX62")));
    const ProcessResult again = run_flash(server, {server.dir + "/fw.bin"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(0u, again.err.find("Resuming from rescue image "));
    EXPECT_TRUE(state_flash(server, "DS", 1) == expected);
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
    discard_sim(&server);
}

// Crates "QC/1" and "QC_1" used to share their file names: a failure on one marked both,
// and the image of one restored into the other. A waiting image that does not fit its module
// stops the update before the erase.
TEST(DataSafety, WaitingImagesBelongToOneModuleAndMustFitIt) {
    SimServer server;
    ASSERT_TRUE(start_sim(&server, R"({"crates": [
        {"serial": "QC/1", "slots": {"3": {"kind": "QBX71", "image": {"serial": "SN-A"},
                                           "faults": {"write": 12}}}},
        {"serial": "QC_1", "slots": {"3": {"kind": "QBX71", "image": {"serial": "SN-A"}}}}]})"));
    write_file(server.dir + "/fw.bin", new_firmware("QBX71"));
    EXPECT_EQ(249, run_flash(server, {"--all", server.dir + "/fw.bin"}).status);
    const std::vector<std::string> waiting = rescue_images(rescue_folder(server));
    ASSERT_EQ(1u, waiting.size());
    EXPECT_NE(std::string::npos, waiting[0].find("/QC%2F1_slot3_"));

    const ProcessResult listing =
        run_process({QBXMOD_BIN, "list", "--json"}, {"", client_environment(server), {}});
    const nlohmann::json crates = nlohmann::json::parse(listing.out)["crates"];
    EXPECT_EQ(waiting[0], crates[0]["slots"][0]["rescue_images"][0]);
    EXPECT_TRUE(crates[1]["slots"][0]["rescue_images"].empty());

    const std::vector<unsigned char> before = state_flash(server, "QC_1", 3);
    const ProcessResult restore =
        run_process({QBXMOD_BIN, "restore", "--csn", "QC_1", "--slot", "3", waiting[0]},
                    {"", client_environment(server), {}});
    EXPECT_EQ(3, restore.status);
    EXPECT_EQ(0u, restore.err.find("Error! " + waiting[0] +
                                   " is named for crate QC/1, slot 3, "
                                   "not crate QC_1, slot 3."));
    EXPECT_EQ(before, state_flash(server, "QC_1", 3));

    // QC/1's module replaced by one of other data: its image does not fit, nothing is erased.
    stop_sim(&server);
    discard_sim(&server);
    server = SimServer{};
    ASSERT_TRUE(start_sim(&server, R"({"crates": [
        {"serial": "QC/1", "slots": {"3": {"kind": "QBX71", "image": {"serial": "SN-B"}}}}]})"));
    std::filesystem::create_directories(rescue_folder(server));
    std::filesystem::permissions(rescue_folder(server), std::filesystem::perms::owner_all);
    write_file(rescue_folder(server) + "/QC%2F1_slot3_20261201T000000Z.bin", new_firmware("QBX71"));
    write_file(server.dir + "/fw.bin", new_firmware("QBX71"));
    const ProcessResult misfit = run_flash(server, {server.dir + "/fw.bin"});
    EXPECT_EQ(249, misfit.status);
    EXPECT_EQ(0u, misfit.err.find("Error! Crate QC/1, slot 3: 1 rescue image waits"));
    EXPECT_EQ(0, count_requests(server, "avr_erase"));
    discard_sim(&server);
}

// Ctrl-Z in the middle of a write used to stop the program there; resumed after the crate
// server's idle timeout, the module was left half written. The stop now waits for the
// module's close.
TEST(DataSafety, StopDuringAWriteWaitsForTheModuleToFinish) {
    SimServer server;
    server.options = {"--idle-timeout", "1"};
    ASSERT_TRUE(start_sim(&server, module_config("QBX71", R"("write_delay_ms": 4)")));
    const std::vector<unsigned char> firmware = new_firmware("QBX71");
    write_file(server.dir + "/fw.bin", firmware);
    std::atomic<pid_t> pid{0};
    ProcessResult result{};
    std::thread run([&] {
        const ProcessOptions options = job_control_options(server, &pid);
        result = run_process({QBXMODFLASH_BIN, server.dir + "/fw.bin"}, options);
    });
    for (int wait = 0; wait < 3000 && count_requests(server, "avr_write") < 5; ++wait) usleep(1000);
    kill(pid, SIGTSTP);
    const bool was_stopped = wait_until_stopped(pid, 5000);
    EXPECT_TRUE(was_stopped);
    EXPECT_EQ(64, count_requests(server, "avr_write"));  // the whole module written first
    usleep(1500 * 1000);                                 // past the server's idle timeout
    kill(pid, SIGCONT);
    run.join();
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_TRUE(state_flash(server, "DS", 1) == cleanly_updated("QBX71", firmware));
    discard_sim(&server);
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
        EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());  // verified, so removed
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
        EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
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

// A file overwritten while the first of three modules is being written: every module gets
// the image read at the start, whose digest the history names. The file used to be read again
// for each module, so that a replaced one went to the modules after the first.
TEST(DataSafety, FirmwareFileChangedDuringTheRunDoesNotReachTheModules) {
    const struct {
        const char *change;
        std::vector<unsigned char> replacement;
    } cases[] = {
        {"another version", new_firmware("QBX71", 3)},
        {"the same info block, other code",
         [] {
             std::vector<unsigned char> bytes = new_firmware("QBX71", 2);
             bytes[0x200] ^= 0xFF;
             return bytes;
         }()},
    };
    const std::vector<unsigned char> read = new_firmware("QBX71", 2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        SimServer server;
        ASSERT_TRUE(start_sim(&server, module_config("QBX71", R"("write_delay_ms": 3)", 3)));
        const std::string path = server.dir + "/fw.bin";
        write_file(path, read);
        ProcessResult result{};
        std::thread run([&] { result = run_flash(server, {"--all", path}); });
        for (int wait = 0; wait < 3000 && count_requests(server, "avr_write") < 2; ++wait)
            usleep(1000);
        write_file(path, c.replacement);
        run.join();
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        for (int slot = 1; slot <= 3; ++slot) {
            const std::vector<unsigned char> flash = state_flash(server, "DS", slot);
            // The version field and the code: the module's serial is its own.
            EXPECT_TRUE(std::equal(read.begin() + 0x81, read.begin() + 0x83, flash.begin() + 0x81))
                << "slot " << slot;
            EXPECT_TRUE(std::equal(read.begin() + 0x100, read.end(), flash.begin() + 0x100))
                << "slot " << slot;
        }
        const nlohmann::json history = nlohmann::json::parse(
            run_process({QBXMOD_BIN, "history", "--json"}, {"", client_environment(server), {}})
                .out);
        ASSERT_EQ(3u, history.size());
        for (const nlohmann::json &line : history) EXPECT_EQ(sha256_of(read), line["sha256"]);
        discard_sim(&server);
    }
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
    EXPECT_EQ(0u, result.err.find("Error! Cannot save a rescue image for crate DS, slot 1 in " +
                                  server.dir + "/blocked/qbxmodflash: "));
    EXPECT_EQ(before, state_flash(server, "DS", 1));
    EXPECT_EQ(0, count_requests(server, "avr_erase"));
    discard_sim(&server);
}

}  // namespace
