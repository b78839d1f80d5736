// qbxmod flash writes what it planned: a plan shown on a terminal, the world changed while
// the question waits (a module swapped, another version written by another client, the
// firmware file replaced), then "y". Each module is read again right before its erase.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "sim_server.h"

namespace {

// A program on a pseudo-terminal of its own (standard input and output), its standard
// error into a file.
struct TerminalRun {
    pid_t pid = -1;
    int terminal = -1;
    std::string out;
};

bool start_on_terminal(const std::vector<std::string> &argv, const SimServer &server,
                       const std::string &err_path, TerminalRun *run) {
    run->pid = forkpty(&run->terminal, nullptr, nullptr, nullptr);
    if (run->pid < 0) return false;
    if (run->pid == 0) {
        if (freopen(err_path.c_str(), "w", stderr) == nullptr || chdir(server.dir.c_str()) != 0)
            _exit(126);
        for (const std::string &setting : client_environment(server)) {
            const size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return true;
}

// Reads the terminal until `text` shows (true) or it ends or 60 s pass (false).
bool read_until(TerminalRun *run, const std::string &text) {
    for (int waited = 0; waited < 600 && run->out.find(text) == std::string::npos; ++waited) {
        pollfd terminal = {run->terminal, POLLIN, 0};
        if (poll(&terminal, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(run->terminal, buffer, sizeof buffer);
        if (got <= 0) return false;  // EIO: the program has ended
        run->out.append(buffer, static_cast<size_t>(got));
    }
    return run->out.find(text) != std::string::npos;
}

// Reads the terminal to its end and returns the exit status.
int finish(TerminalRun *run) {
    read_until(run, std::string("\x01 never printed"));
    close(run->terminal);
    int status = 0;
    waitpid(run->pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string crate_config(const std::string &slot1, const std::string &slot2) {
    return R"({"crates": [{"serial": "RC", "slots": {"1": )" + slot1 + R"(, "2": )" + slot2 +
           R"(, "3": {"kind": "QBX71", "image": {"serial": "V-3", "version": [1, 0]}}}}]})";
}

const std::string QBX71_V1 = R"({"kind": "QBX71", "image": {"serial": "V-1", "version": [1, 0]}})";
const std::string QBX71_V2 = R"({"kind": "QBX71", "image": {"serial": "V-2", "version": [1, 0]}})";

std::vector<unsigned char> qbx71_firmware(std::vector<uint8_t> version, uint8_t seed) {
    ImageSpec firmware;
    firmware.kind = find_module_kind("QBX71");
    firmware.version = version;
    firmware.serial = "FILE";
    firmware.pattern_seed = seed;
    return build_firmware_image(firmware);
}

class QbxmodFlashRecheck : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_sim(&server_, crate_config(QBX71_V1, QBX71_V2)));
        server_.same_port = true;  // clients waiting on the question reach the restarted one
        write_file(server_.dir + "/fw.bin", qbx71_firmware({2, 0}, 0));
        // Slot 3 holds the new image already: the plan calls it current.
        ASSERT_EQ(0, qbxmod({"flash", "--yes", "--csn", "RC", "--slot", "3", "fw.bin"}).status);
    }
    void TearDown() override { discard_sim(&server_); }

    ProcessResult qbxmod(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {QBXMOD_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {server_.dir, client_environment(server_), {}});
    }

    // qbxmod flash --all on a terminal up to its question; `change` then alters the world,
    // and "y" is answered. Returns the exit status; out_ and err_ hold what it printed.
    template <typename Change>
    int flash_after(Change change, const std::vector<std::string> &more = {}) {
        TerminalRun run;
        const std::string err_path = server_.dir + "/flash.err";
        std::vector<std::string> argv = {QBXMOD_BIN, "flash", "--all"};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back("fw.bin");
        EXPECT_TRUE(start_on_terminal(argv, server_, err_path, &run));
        EXPECT_TRUE(read_until(&run, "? [y/N] ")) << run.out;
        change();
        EXPECT_EQ(2, write(run.terminal, "y\n", 2));
        const int status = finish(&run);
        out_ = run.out;
        const std::vector<unsigned char> err = read_file(err_path);
        err_.assign(err.begin(), err.end());
        return status;
    }

    // The server again with another module in `slot` (its kept flash forgotten).
    void swap_module(int slot, const std::string &slot1, const std::string &slot2) {
        stop_sim(&server_);
        for (const char *suffix : {".flash", ".flash.kind"})
            unlink((server_.dir + "/state/RC-" + std::to_string(slot) + suffix).c_str());
        ASSERT_TRUE(start_sim(&server_, crate_config(slot1, slot2)));
    }

    nlohmann::json history() { return nlohmann::json::parse(qbxmod({"history", "--json"}).out); }

    SimServer server_;
    std::string out_, err_;
};

// A QBX71 swapped for a QBX62 used to be erased and written with QBX71 firmware until the
// write ran out of range: serial, keep region and calibration gone, and no way back.
TEST_F(QbxmodFlashRecheck, ModuleSwappedForAnotherKindIsNotErased) {
    const std::string qbx62 =
        R"({"kind": "QBX62", "image": {"serial": "S62", "keep": [9, 9], "preserved": "CAL"}})";
    std::vector<unsigned char> before;
    const int status = flash_after([&] {
        swap_module(1, qbx62, QBX71_V2);
        before = state_flash(server_, "RC", 1);
    });
    EXPECT_EQ(1, status) << out_ << err_;
    EXPECT_EQ(before, state_flash(server_, "RC", 1));
    EXPECT_NE(std::string::npos,
              out_.find("RC slot 1 QBX71 V-1 1.0 -> 2.0: changed since the plan: the slot holds "
                        "a QBX62, planned a QBX71\r\n"))
        << out_;
    EXPECT_NE(std::string::npos, out_.find("RC slot 2 QBX71 V-2 1.0 -> 2.0: flashed and verified"));
    EXPECT_NE(std::string::npos, out_.find("flashed: 1, current: 1, refused: 0, failed: 0, "
                                           "changed: 1\r\nFailed:\r\n  RC slot 1: changed since "
                                           "the plan: "));
    EXPECT_NE(std::string::npos,
              out_.find("    nothing was erased; plan again: qbxmod flash --csn RC --slot 1 "
                        "fw.bin\r\n"));
    for (const nlohmann::json &entry : history()) EXPECT_NE(1, entry["slot"]) << entry;
}

// Another QBX71 in the slot used to be written under the planned module's name, while the
// history named the real one.
TEST_F(QbxmodFlashRecheck, ModuleSwappedForAnotherOfTheKindIsNotErased) {
    const std::string other =
        R"({"kind": "QBX71", "image": {"serial": "OTHER-2", "version": [0, 9]}})";
    std::vector<unsigned char> before;
    const int status = flash_after([&] {
        swap_module(2, QBX71_V1, other);
        before = state_flash(server_, "RC", 2);
    });
    EXPECT_EQ(1, status) << out_ << err_;
    EXPECT_EQ(before, state_flash(server_, "RC", 2));
    EXPECT_NE(std::string::npos,
              out_.find("RC slot 2 QBX71 V-2 1.0 -> 2.0: changed since the plan: serial V-2 "
                        "planned, now OTHER-2\r\n"))
        << out_;
    // The report and the history agree: slot 1 written, slot 2 not.
    const nlohmann::json lines = history();
    ASSERT_EQ(2u, lines.size());  // slot 3 in SetUp, then slot 1
    EXPECT_EQ(1, lines[1]["slot"]);
    EXPECT_EQ("V-1", lines[1]["serial"]);
    EXPECT_EQ("verified", lines[1]["outcome"]);
}

// A module planned as current that another client rewrote used to be reported "current,
// not written" with status 0 while it held the other version. It is not written either
// (the confirmed plan did not show it as one to flash) but reported as changed.
TEST_F(QbxmodFlashRecheck, CurrentModuleRewrittenMeanwhileIsReportedAsChanged) {
    write_file(server_.dir + "/old.bin", qbx71_firmware({0, 5}, 5));
    std::vector<unsigned char> rewritten;
    const int status = flash_after([&] {
        ASSERT_EQ(
            0, qbxmod({"flash", "--yes", "--allow-older", "--csn", "RC", "--slot", "3", "old.bin"})
                   .status);
        rewritten = state_flash(server_, "RC", 3);
    });
    EXPECT_EQ(1, status) << out_ << err_;
    EXPECT_EQ(rewritten, state_flash(server_, "RC", 3));
    EXPECT_NE(std::string::npos,
              out_.find("RC slot 3 QBX71 V-3 2.0 -> 2.0: changed since the plan: version 2.0 "
                        "planned, now 0.5\r\n"))
        << out_;
    EXPECT_NE(std::string::npos, out_.find("flashed: 2, current: 0, refused: 0, failed: 0, "
                                           "changed: 1\r\n"));
}

// Without a question the run still writes other modules first, which may take minutes: a
// module planned as current that another client rewrote meanwhile is reported as changed,
// as after a question, never "current, not written" with status 0.
TEST_F(QbxmodFlashRecheck, CurrentModuleRewrittenWhileAnotherIsWrittenIsReportedAsChanged) {
    swap_module(1, R"({"kind": "QBX71", "image": {"serial": "V-1", "version": [1, 0]},
                       "faults": {"write_delay_ms": 80}})",
                QBX71_V2);
    write_file(server_.dir + "/old.bin", qbx71_firmware({0, 5}, 5));
    const int writes_before = count_requests(server_, "avr_write");
    std::atomic<pid_t> pid{0};
    ProcessOptions options = {server_.dir, client_environment(server_), {}};
    options.started = &pid;
    ProcessResult result{};
    std::thread run([&] {
        result = run_process(
            {QBXMOD_BIN, "flash", "--yes", "--csn", "RC", "--slot", "1", "--slot", "3", "fw.bin"},
            options);
    });
    // Held while it writes slot 1 (SIGSTOP: nothing it can defer; 5 s of writing to catch it
    // in), another client rewrites 3.
    for (int wait = 0;
         wait < 30000 && (pid == 0 || count_requests(server_, "avr_write") == writes_before);
         ++wait)
        usleep(1000);
    ASSERT_NE(0, pid.load());
    kill(pid, SIGSTOP);
    const int other =
        qbxmod({"flash", "--yes", "--allow-older", "--csn", "RC", "--slot", "3", "old.bin"}).status;
    const std::vector<unsigned char> rewritten = state_flash(server_, "RC", 3);
    kill(pid, SIGCONT);
    run.join();
    EXPECT_EQ(0, other);
    EXPECT_EQ(1, result.status) << result.out << result.err;
    EXPECT_EQ(rewritten, state_flash(server_, "RC", 3));
    EXPECT_NE(std::string::npos,
              result.out.find("RC slot 3 QBX71 V-3 2.0 -> 2.0: changed since the plan: version "
                              "2.0 planned, now 0.5\n"))
        << result.out;
}

// A newer version that a colleague wrote while the question waited used to be written over
// with the planned one: a downgrade without --allow-older, reported as the planned upgrade.
TEST_F(QbxmodFlashRecheck, NewerVersionWrittenMeanwhileIsNotWrittenOver) {
    write_file(server_.dir + "/newer.bin", qbx71_firmware({2, 5}, 9));
    std::vector<unsigned char> newer;
    const int status = flash_after([&] {
        ASSERT_EQ(0, qbxmod({"flash", "--yes", "--csn", "RC", "--slot", "1", "newer.bin"}).status);
        newer = state_flash(server_, "RC", 1);
    });
    EXPECT_EQ(1, status) << out_ << err_;
    EXPECT_EQ(newer, state_flash(server_, "RC", 1));
    EXPECT_NE(std::string::npos,
              out_.find("RC slot 1 QBX71 V-1 1.0 -> 2.0: changed since the plan: version 1.0 "
                        "planned, now 2.5\r\n"))
        << out_;
}

// A plan that takes a module's data from its rescue image (the write was cut before the info
// block) used to erase the module, when the image was moved away before the answer, and write
// it without the data the image held.
TEST_F(QbxmodFlashRecheck, PlannedRescueImageMovedAwayErasesNothing) {
    const std::string faulty =
        R"({"kind": "QBX71", "image": {"serial": "V-2", "version": [1, 0]}, "faults": )"
        R"({"write": 12, "write_after_words": 8}})";
    stop_sim(&server_);
    ASSERT_TRUE(start_sim(&server_, crate_config(QBX71_V1, faulty)));
    ASSERT_NE(0, qbxmod({"flash", "--yes", "--csn", "RC", "--slot", "2", "fw.bin"}).status);
    stop_sim(&server_);
    ASSERT_TRUE(start_sim(&server_, crate_config(QBX71_V1, QBX71_V2)));
    const std::vector<unsigned char> cut = state_flash(server_, "RC", 2);
    const std::string folder = rescue_folder(server_);
    const int status = flash_after([&] {
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("history.jsonl", 0) != 0)
                std::filesystem::rename(entry.path(),
                                        server_.dir + "/" + entry.path().filename().string());
    });
    EXPECT_EQ(1, status) << out_ << err_;
    EXPECT_NE(std::string::npos, out_.find("resuming from its rescue image")) << out_;
    EXPECT_EQ(cut, state_flash(server_, "RC", 2));
    EXPECT_NE(std::string::npos, out_.find("changed since the plan: the rescue image ")) << out_;
    EXPECT_NE(std::string::npos, out_.find(" that the plan resumes from is gone or changed"))
        << out_;
}

// A firmware file replaced after the plan (same info block, other code) used to go into
// every module, while report and history recorded the planned file's SHA-256.
TEST_F(QbxmodFlashRecheck, ReplacedFirmwareFileLeavesThePlannedBytesWritten) {
    const std::vector<unsigned char> planned = read_file(server_.dir + "/fw.bin");
    const std::vector<unsigned char> replaced = qbx71_firmware({2, 0}, 7);
    // The code past the info block (QBX71: 0x80 to 0xAC) is the file's own in the flash.
    const auto code = [](const std::vector<unsigned char> &image) {
        return std::vector<unsigned char>(image.begin() + 0x100, image.begin() + 0x1000);
    };
    ASSERT_NE(code(planned), code(replaced));
    const int status = flash_after([&] { write_file(server_.dir + "/fw.bin", replaced); });
    EXPECT_EQ(0, status) << out_ << err_;
    const size_t sha_at = out_.find("SHA-256 ");
    ASSERT_NE(std::string::npos, sha_at);
    const std::string planned_sha = out_.substr(sha_at + 8, 64);
    for (int slot = 1; slot <= 2; ++slot) {
        const std::vector<unsigned char> flash = state_flash(server_, "RC", slot);
        ASSERT_GE(flash.size(), 0x1000u);
        EXPECT_EQ(code(planned), code(flash)) << slot;
    }
    const nlohmann::json lines = history();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(planned_sha, lines[1]["sha256"]);
    EXPECT_EQ(planned_sha, lines[2]["sha256"]);
}

// The crates' processes of --jobs used to open the firmware by path again: a file moved away
// after the plan failed every module with "the crate's process ended before this module".
TEST_F(QbxmodFlashRecheck, FirmwareFileMovedAwayIsNoConcernOfTheCratesProcesses) {
    const int status = flash_after(
        [&] {
            ASSERT_EQ(
                0, rename((server_.dir + "/fw.bin").c_str(), (server_.dir + "/moved.bin").c_str()));
        },
        {"--jobs", "2"});
    EXPECT_EQ(0, status) << out_ << err_;
    EXPECT_NE(std::string::npos, out_.find("flashed: 2, current: 1, refused: 0, failed: 0\r\n"));
}

}  // namespace
