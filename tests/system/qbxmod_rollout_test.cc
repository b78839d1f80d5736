// A lab rolled forward with firmware of two kinds in one qbxmod flash, and back with qbxmod
// rollback, against the simulated crate server: the modules' own data as they are now kept,
// a module swapped in between left alone, an interrupted rollback finished by running it
// again, and the refusals before any contact (a downgrade, a wrong digest, two files of one
// kind).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "sim_server.h"

namespace {

// Two crates of QBX71 and QBX62 modules at version 1.1; a QBX62 carries a calibration in its
// preserved region and data in its keep region. `faulty`: the write of R-B slot 1 fails.
std::string world_config(bool faulty = false) {
    return std::string(R"({"crates": [
      {"serial": "R-A", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "A1", "version": [1, 1]}},
        "2": {"kind": "QBX62", "image": {"serial": "A2", "version": [1, 1], "keep": "K-A2",
                                         "preserved": "CAL-1"}},
        "3": {"kind": "QBX71", "image": {"serial": "A3", "version": [1, 1]}}}},
      {"serial": "R-B", "slots": {
        "1": {"kind": "QBX62", "image": {"serial": "B1", "version": [1, 1], "preserved": "CAL-B"},
              "faults": {)") +
           (faulty ? R"("write": 12, "write_after_words": 1024)" : "") + R"(}},
        "2": {"kind": "QBX71", "image": {"serial": "B2", "version": [1, 1]}}}}]})";
}

struct Slot {
    const char *crate;
    int slot;
};
const Slot WORLD[] = {{"R-A", 1}, {"R-A", 2}, {"R-A", 3}, {"R-B", 1}, {"R-B", 2}};

class QbxmodRollout : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_sim(&server_, world_config()));
        write_firmware("fw71.bin", "QBX71", {2, 0});
        write_firmware("fw62.bin", "QBX62", {2, 0});
        for (const Slot &slot : WORLD) before_.push_back(flash_of(slot.crate, slot.slot));
    }
    void TearDown() override { discard_sim(&server_); }

    void write_firmware(const std::string &name, const char *kind, std::vector<uint8_t> version) {
        ImageSpec wish = image_of_kind(kind);
        wish.version = version;
        wish.pattern_seed = version[0];  // another firmware, other code bytes
        write_file(server_.dir + "/" + name, build_firmware_image(wish));
    }

    // qbxmod with standard input from /dev/null, so that it is never a terminal.
    ProcessResult qbxmod(const std::vector<std::string> &args) {
        std::string command = "exec \"$0\"";
        for (size_t i = 0; i < args.size(); ++i) command += " \"${" + std::to_string(i + 1) + "}\"";
        std::vector<std::string> argv = {"bash", "-c", command + " </dev/null", QBXMOD_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {server_.dir, client_environment(server_), {}});
    }

    std::vector<unsigned char> flash_of(const std::string &crate, int slot) {
        return state_flash(server_, crate, slot);
    }
    std::string flash_path(const std::string &crate, int slot) {
        return server_.dir + "/state/" + crate + "-" + std::to_string(slot) + ".flash";
    }

    // The rollout of both kinds with backups; returns its run id.
    std::string roll_out() {
        const ProcessResult result = qbxmod({"flash", "--yes", "--all", "--json", "--backup-dir",
                                             "backups", "fw71.bin", "fw62.bin"});
        EXPECT_EQ(0, result.status) << result.err;
        const nlohmann::json report = nlohmann::json::parse(result.out);
        EXPECT_EQ(5, report["counts"]["flashed"]);
        return report["run"].is_string() ? report["run"].get<std::string>() : "";
    }

    // Restarts the server over its state with `change` made to the state files meanwhile.
    template <typename Change>
    void while_stopped(Change change, bool faulty = false) {
        stop_sim(&server_);
        change();
        ASSERT_TRUE(start_sim(&server_, world_config(faulty)));
    }

    SimServer server_;
    std::vector<std::vector<unsigned char>> before_;  // each slot of WORLD before the rollout
};

TEST_F(QbxmodRollout, RollbackPutsBackTheOldFirmwareWithTheModulesDataAsTheyAreNow) {
    const std::string run = roll_out();
    ASSERT_FALSE(run.empty());
    for (size_t i = 0; i < std::size(WORLD); ++i)
        EXPECT_NE(before_[i], flash_of(WORLD[i].crate, WORLD[i].slot)) << i;

    // Since the rollout: R-A slot 2 was calibrated anew; R-B slot 2 holds another module.
    const ModuleKind &qbx62 = *find_module_kind("QBX62");
    std::vector<unsigned char> calibrated = flash_of("R-A", 2);
    const std::string calibration = "CAL-2 after the rollout";
    std::copy(calibration.begin(), calibration.end(), calibrated.begin() + qbx62.save_addr);
    ImageSpec other = image_of_kind("QBX71");
    other.serial = "SWAPPED";
    const std::vector<unsigned char> swapped = build_firmware_image(other);
    while_stopped([&] {
        write_file(flash_path("R-A", 2), calibrated);
        write_file(flash_path("R-B", 2), swapped);
    });

    const ProcessResult plan = qbxmod({"rollback", "--dry-run", run});
    EXPECT_EQ(1, plan.status) << plan.err;  // not every module can be rolled back
    EXPECT_NE(std::string::npos,
              plan.out.find("changed since run " + run + ": serial B2 then, SWAPPED now"))
        << plan.out;

    // Crates at once, as a rollout may run.
    const ProcessResult result = qbxmod({"rollback", "--yes", "--jobs", "2", "--json", run});
    EXPECT_EQ(1, result.status) << result.err;  // not every module could be rolled back
    const nlohmann::json report = nlohmann::json::parse(result.out);
    EXPECT_EQ(4, report["counts"]["flashed"]) << result.out;
    EXPECT_EQ(1, report["counts"]["changed"]) << result.out;
    const std::string rollback = report["run"];

    // Every module but the swapped one holds its old firmware with its own data: the old
    // flash whole, the calibration made since the rollout aside.
    std::vector<unsigned char> expected = before_[1];
    std::copy(calibration.begin(), calibration.end(), expected.begin() + qbx62.save_addr);
    EXPECT_EQ(before_[0], flash_of("R-A", 1));
    EXPECT_EQ(expected, flash_of("R-A", 2));
    EXPECT_EQ(before_[2], flash_of("R-A", 3));
    EXPECT_EQ(before_[3], flash_of("R-B", 1));
    EXPECT_EQ(swapped, flash_of("R-B", 2));

    // The history holds both runs, each shown alone by its id.
    const nlohmann::json rolled_out =
        nlohmann::json::parse(qbxmod({"history", "--json", "--run", run}).out);
    const nlohmann::json rolled_back =
        nlohmann::json::parse(qbxmod({"history", "--json", "--run", rollback}).out);
    EXPECT_EQ(5u, rolled_out.size());
    ASSERT_EQ(4u, rolled_back.size());
    EXPECT_EQ("qbxmod rollback", rolled_back[0]["program"]);
    EXPECT_EQ("2.0", rolled_back[0]["version_before"]);
    EXPECT_EQ("1.1", rolled_back[0]["version_after"]);

    // Run again: what was rolled back holds its old firmware; nothing is written.
    const ProcessResult again = qbxmod({"rollback", "--yes", "--json", run});
    const nlohmann::json counts = nlohmann::json::parse(again.out)["counts"];
    EXPECT_EQ(0, counts["flashed"]) << again.out;
    EXPECT_EQ(4, counts["current"]) << again.out;
}

// A rollback cut off in the middle of a module leaves its rescue image; the same rollback run
// again resumes from it and finishes.
TEST_F(QbxmodRollout, InterruptedRollbackFinishesWhenRunAgain) {
    const std::string run = roll_out();
    while_stopped([] {}, true);
    const ProcessResult cut = qbxmod({"rollback", "--yes", "--json", run});
    EXPECT_EQ(1, cut.status);
    const nlohmann::json first = nlohmann::json::parse(cut.out);
    EXPECT_EQ(4, first["counts"]["flashed"]) << cut.out;
    EXPECT_EQ(1, first["counts"]["failed"]) << cut.out;
    while_stopped([] {});
    const ProcessResult again = qbxmod({"rollback", "--yes", "--json", run});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    const nlohmann::json second = nlohmann::json::parse(again.out);
    EXPECT_EQ(1, second["counts"]["flashed"]) << again.out;
    EXPECT_EQ(4, second["counts"]["current"]) << again.out;
    for (size_t i = 0; i < std::size(WORLD); ++i)
        EXPECT_EQ(before_[i], flash_of(WORLD[i].crate, WORLD[i].slot)) << i;
}

// Two rollouts in a row (within one second, as a script runs them) into one backup folder
// used to share their backups by time: rolling back the second wrote the first's, or called
// the modules current. Each run now takes the backups its own lines name.
TEST_F(QbxmodRollout, RunsInARowIntoOneFolderRollBackEachToItsOwnBefore) {
    const std::string first = roll_out();
    std::vector<std::vector<unsigned char>> between;
    for (const Slot &slot : WORLD) between.push_back(flash_of(slot.crate, slot.slot));
    write_firmware("fw71-3.bin", "QBX71", {3, 0});
    write_firmware("fw62-3.bin", "QBX62", {3, 0});
    const ProcessResult rolled = qbxmod({"flash", "--yes", "--all", "--json", "--backup-dir",
                                         "backups", "fw71-3.bin", "fw62-3.bin"});
    ASSERT_EQ(0, rolled.status) << rolled.err;
    const std::string second = nlohmann::json::parse(rolled.out)["run"];

    const nlohmann::json lines =
        nlohmann::json::parse(qbxmod({"history", "--json", "--run", second}).out);
    ASSERT_EQ(5u, lines.size());
    for (const nlohmann::json &line : lines) {
        const std::string backup = line["backup"];
        EXPECT_NE(std::string::npos, backup.find("/backups/")) << backup;
        EXPECT_NE(std::string::npos, backup.find(second + ".bin")) << backup;
        EXPECT_EQ(64u, line["backup_sha256"].get<std::string>().size());
    }

    const struct {
        const std::string &run;
        const std::vector<std::vector<unsigned char>> &before;
    } rollbacks[] = {{second, between}, {first, before_}};
    for (const auto &rollback : rollbacks) {
        SCOPED_TRACE(rollback.run);
        const ProcessResult result = qbxmod({"rollback", "--yes", "--json", rollback.run});
        EXPECT_EQ(0, result.status) << result.out << result.err;
        EXPECT_EQ(5, nlohmann::json::parse(result.out)["counts"]["flashed"]) << result.out;
        for (size_t i = 0; i < std::size(WORLD); ++i)
            EXPECT_EQ(rollback.before[i], flash_of(WORLD[i].crate, WORLD[i].slot)) << i;
    }
}

// A backup used to be written back whatever it held: cut short, another module's or another
// version's file was "flashed and verified". The file must be the one the run took.
TEST_F(QbxmodRollout, BackupChangedSinceTheRunIsRefusedAndNothingWritten) {
    const std::string run = roll_out();
    const nlohmann::json lines =
        nlohmann::json::parse(qbxmod({"history", "--json", "--run", run}).out);
    ASSERT_EQ(5u, lines.size());
    const std::string backup = lines[0]["backup"];  // R-A slot 1
    const std::string other = lines[2]["backup"];   // R-A slot 3, of the same kind
    ASSERT_EQ(1, lines[0]["slot"]);
    const std::vector<unsigned char> taken = read_file(backup);
    write_firmware("fw71-older.bin", "QBX71", {1, 0});
    const struct {
        const char *what;
        std::vector<unsigned char> bytes;
        const char *refusal;
    } cases[] = {
        {"cut short", std::vector<unsigned char>(taken.begin(), taken.begin() + 448),
         "holds 448 bytes, not the whole flash of a QBX71"},
        {"another module's", read_file(other), "changed since run "},
        {"another version's", read_file(server_.dir + "/fw71-older.bin"), "changed since run "},
    };
    const std::vector<unsigned char> written = flash_of("R-A", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(backup, c.bytes);
        const ProcessResult result = qbxmod({"rollback", "--yes", "--json", run});
        EXPECT_NE(0, result.status);
        EXPECT_NE(std::string::npos, result.out.find(c.refusal)) << result.out;
        EXPECT_EQ(written, flash_of("R-A", 1));
    }
    std::filesystem::remove(backup);
    const ProcessResult missing = qbxmod({"rollback", "--yes", "--json", run});
    EXPECT_NE(std::string::npos, missing.out.find(backup)) << missing.out;
    EXPECT_EQ(written, flash_of("R-A", 1));
}

// A line cut by a failed append used to glue the next run's first line to it, and a history
// past 64 MiB refused every later line: that run could be neither shown nor rolled back.
TEST_F(QbxmodRollout, RunAfterACutLineOrPastTheCapIsShownAndRolledBack) {
    const std::string history = rescue_folder(server_) + "/history.jsonl";
    const struct {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"a cut line",
         [&] {
             const std::string cut = R"({"time": "2026-12-13T00:00:00Z", "program": "qbx)";
             write_file(history, std::vector<unsigned char>(cut.begin(), cut.end()));
         }},
        {"a history at its cap",
         [&] {
             write_file(history, {});
             ASSERT_EQ(0, truncate(history.c_str(), (64 << 20) - 10));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(rescue_folder(server_));
        chmod(rescue_folder(server_).c_str(), 0700);
        c.make();
        const std::string run = roll_out();
        const ProcessResult shown = qbxmod({"history", "--json", "--run", run});
        EXPECT_EQ(0, shown.status) << shown.err;
        EXPECT_EQ(5u, nlohmann::json::parse(shown.out).size());
        EXPECT_NE(std::string::npos, shown.err.find(" line 1 is no history entry; passed over"))
            << shown.err;
        EXPECT_EQ(shown.err.find(" passed over"), shown.err.rfind(" passed over")) << shown.err;
        const ProcessResult back = qbxmod({"rollback", "--yes", "--json", run});
        EXPECT_EQ(0, back.status) << back.out << back.err;
        for (size_t i = 0; i < std::size(WORLD); ++i)
            EXPECT_EQ(before_[i], flash_of(WORLD[i].crate, WORLD[i].slot)) << i;
        for (const auto &entry : std::filesystem::directory_iterator(rescue_folder(server_)))
            std::filesystem::remove(entry.path());
    }
}

// A rollout whose write of R-B slot 1 failed, finished by the same command: rolling back the
// rollout used to leave R-B slot 1 on the new firmware with advice to restore a backup over
// whatever changed since; rolling back the recovery run refused it. In either order every
// module goes back to what it held before the rollout, and once more finds nothing to do.
TEST_F(QbxmodRollout, FailedRolloutFinishedLaterRollsBackWholeInEitherOrder) {
    for (const bool recovery_first : {false, true}) {
        SCOPED_TRACE(recovery_first ? "recovery run first" : "rollout first");
        while_stopped([] {}, true);
        const std::vector<std::string> command = {
            "flash", "--yes", "--all", "--json", "--backup-dir", "backups", "fw71.bin", "fw62.bin"};
        const ProcessResult failed = qbxmod(command);
        EXPECT_EQ(1, failed.status);
        const std::string rollout = nlohmann::json::parse(failed.out)["run"];
        while_stopped([] {});
        const ProcessResult finished = qbxmod(command);
        EXPECT_EQ(0, finished.status) << finished.out;
        EXPECT_EQ(1, nlohmann::json::parse(finished.out)["counts"]["flashed"]) << finished.out;
        const std::string recovery = nlohmann::json::parse(finished.out)["run"];

        const std::vector<std::string> order = recovery_first
                                                   ? std::vector<std::string>{recovery, rollout}
                                                   : std::vector<std::string>{rollout};
        for (const std::string &run : order) {
            const ProcessResult back = qbxmod({"rollback", "--yes", "--json", run});
            EXPECT_EQ(0, back.status) << run << back.out << back.err;
        }
        for (size_t i = 0; i < std::size(WORLD); ++i)
            EXPECT_EQ(before_[i], flash_of(WORLD[i].crate, WORLD[i].slot)) << i;
        for (const std::string &run : {rollout, recovery}) {
            const ProcessResult again = qbxmod({"rollback", "--yes", "--json", run});
            EXPECT_EQ(0, again.status) << run << again.out << again.err;
            EXPECT_EQ(0, nlohmann::json::parse(again.out)["counts"]["flashed"]) << again.out;
        }
    }
}

// A module whose info block was invalid gets its serial from the firmware file, so its backup's
// record and its history line used to name different serials and the rollback found "no
// backup of it". The line names the file: the firmware goes back, the block as the rollback
// carries the module's data now.
TEST_F(QbxmodRollout, ModuleWithAnInvalidBlockIsRolledBackByItsNamedBackup) {
    ImageSpec broken = image_of_kind("QBX71");
    broken.serial = "A3";
    broken.version = {1, 1};
    broken.valid_crc = false;
    const std::vector<unsigned char> invalid = build_firmware_image(broken);
    while_stopped([&] { write_file(flash_path("R-A", 3), invalid); });
    const std::string run = roll_out();
    const ProcessResult back = qbxmod({"rollback", "--yes", "--json", run});
    EXPECT_EQ(0, back.status) << back.out << back.err;
    EXPECT_EQ(5, nlohmann::json::parse(back.out)["counts"]["flashed"]) << back.out;
    const ModuleKind &qbx71 = *find_module_kind("QBX71");
    const std::vector<unsigned char> now = flash_of("R-A", 3);
    ASSERT_EQ(invalid.size(), now.size());
    const auto block_end = static_cast<long>(qbx71.info_addr + qbx71.info_size);
    EXPECT_TRUE(std::equal(invalid.begin(), invalid.begin() + qbx71.info_addr, now.begin()));
    EXPECT_TRUE(std::equal(invalid.begin() + block_end, invalid.end(), now.begin() + block_end));
    const ProcessResult again = qbxmod({"rollback", "--yes", "--json", run});
    EXPECT_EQ(0, nlohmann::json::parse(again.out)["counts"]["flashed"]) << again.out;
}

TEST_F(QbxmodRollout, RunWithoutBackupsCannotBeRolledBack) {
    const ProcessResult result =
        qbxmod({"flash", "--yes", "--target", "R-A:1", "--json", "fw71.bin"});
    ASSERT_EQ(0, result.status) << result.err;
    const std::string run = nlohmann::json::parse(result.out)["run"];
    const auto written = flash_of("R-A", 1);
    const ProcessResult plan = qbxmod({"rollback", "--dry-run", run});
    EXPECT_EQ(3, plan.status);
    EXPECT_EQ("qbxmod rollback: run " + run +
                  " cannot be rolled back: the run saved no backups (it was not given "
                  "--backup-dir); nothing was written\n",
              plan.err);
    EXPECT_EQ(3, qbxmod({"rollback", "--yes", run}).status);
    EXPECT_EQ(written, flash_of("R-A", 1));
    EXPECT_EQ(3, qbxmod({"rollback", "--yes", "20261213T000000Z-1"}).status);  // no such run
}

TEST_F(QbxmodRollout, RefusalsBeforeAnyContact) {
    write_firmware("older71.bin", "QBX71", {1, 0});
    write_firmware("other71.bin", "QBX71", {3, 0});
    const std::string zeros(64, '0');
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error
    } cases[] = {
        {{"--all", "fw71.bin", "other71.bin"}, 2, "two firmware files of kind QBX71"},
        {{"--all", "--expect-sha256", zeros, "fw71.bin"}, 3, "not the " + zeros + " expected"},
        {{"--all", "--expect-sha256", zeros, "fw71.bin", "fw62.bin"}, 2, "once per firmware file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"flash", "--yes"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = qbxmod(args);
        EXPECT_EQ(c.status, result.status);
        EXPECT_NE(std::string::npos, result.err.find(c.err)) << result.err;
    }
    EXPECT_TRUE(request_log(server_).empty());

    // A downgrade is planned as one and refused, unless --allow-older.
    const ProcessResult older = qbxmod({"flash", "--yes", "--target", "R-A:1", "older71.bin"});
    EXPECT_EQ(3, older.status);
    EXPECT_NE(std::string::npos, older.out.find("downgrade")) << older.out;
    EXPECT_EQ(before_[0], flash_of("R-A", 1));
    const ProcessResult allowed =
        qbxmod({"flash", "--yes", "--allow-older", "--target", "R-A:1", "older71.bin"});
    EXPECT_EQ(0, allowed.status) << allowed.out << allowed.err;
    EXPECT_NE(before_[0], flash_of("R-A", 1));
}

}  // namespace
