// qbxmod flash and qbxmod history against the simulated crate server: the strict command
// line, the plan and the dry run, the confirmation, current modules, --serial, a failing
// module in the report, and the history of updates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "rescue_line.h"
#include "sim_server.h"

namespace {

// Two crates of QBX71 modules with serials of their own, a QBX62 beside them, and in crate
// FL-B slot 3 a module whose write fails when `faulty`.
std::string lab_config(bool faulty = false) {
    return std::string(R"({"crates": [
      {"serial": "FL-A", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "A1", "version": [1, 1]}},
        "2": {"kind": "QBX62", "image": {"serial": "A2", "preserved": "CAL"}},
        "4": {"kind": "QBX71", "image": {"serial": "A4", "version": [1, 1]}}}},
      {"serial": "FL-B", "slots": {
        "3": {"kind": "QBX71", "image": {"serial": "B3", "version": [1, 1]}, "faults": {)") +
           (faulty ? R"("write": 12, "write_after_words": 1024)" : "") + R"(}}}}]})";
}

class QbxmodFlash : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_sim(&server_, lab_config()));
        ImageSpec firmware;
        firmware.kind = find_module_kind("QBX71");
        firmware.version = {2, 0};
        firmware.serial = "FILE";
        write_file(server_.dir + "/fw.bin", build_firmware_image(firmware));
    }
    void TearDown() override { discard_sim(&server_); }

    // qbxmod with standard input from /dev/null, so that it is never a terminal.
    ProcessResult qbxmod(const std::vector<std::string> &args, SimServer *server = nullptr) {
        SimServer &where = server != nullptr ? *server : server_;
        std::string command = "exec \"$0\"";
        for (size_t i = 0; i < args.size(); ++i) command += " \"${" + std::to_string(i + 1) + "}\"";
        std::vector<std::string> argv = {"bash", "-c", command + " </dev/null", QBXMOD_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {where.dir, client_environment(where), {}});
    }

    std::vector<unsigned char> flash_of(const std::string &crate, int slot) {
        return state_flash(server_, crate, slot);
    }

    SimServer server_;
};

TEST_F(QbxmodFlash, CommandLineMistakesEndBeforeAnyRequest) {
    write_file(server_.dir + "/fw2.bin", read_file(server_.dir + "/fw.bin"));
    const struct {
        std::vector<std::string> args;
        std::string err;  // its first line
    } cases[] = {
        // A misspelt option used to be passed over, and the first module flashed.
        {{"--csn", "FL-A", "--sllot=1", "fw.bin"}, "qbxmod flash: unknown option --sllot=1"},
        {{"-x", "--all", "fw.bin"}, "qbxmod flash: unknown option -x"},
        // No target used to flash the first module found.
        {{"fw.bin"},
         "qbxmod flash: name the modules: --all [--csn CRATE], --csn CRATE --slot N, "
         "--target CRATE:N, or --serial S"},
        {{"--csn=", "--all", "fw.bin"}, "qbxmod flash: empty value of --csn"},
        // Two files of one kind: which one a module gets would be a guess.
        {{"--all", "fw.bin", "fw2.bin"},
         "qbxmod flash: two firmware files of kind QBX71: fw.bin and fw2.bin; give one per "
         "kind"},
        {{"--csn", "FL-A", "--slot", "17", "fw.bin"}, "qbxmod flash: invalid slot number 17"},
        {{"--all"}, "qbxmod flash: name the firmware file"},
        {{"--slot", "1", "fw.bin"}, "qbxmod flash: --slot needs --csn CRATE"},
        {{"--all", "--serial", "A1", "fw.bin"},
         "qbxmod flash: choose one target: --all [--csn CRATE], --csn CRATE --slot N, "
         "--target CRATE:N, or --serial S"},
        {{"--jobs", "0", "--all", "fw.bin"},
         "qbxmod flash: --jobs takes a number from 1 to 16, not 0"},
        // A second --csn used to replace the first: FL-B slot 1 and 2 were flashed, FL-A
        // not at all.
        {{"--csn", "FL-A", "--slot", "1", "--csn", "FL-B", "--slot", "2", "fw.bin"},
         "qbxmod flash: option given twice: --csn"},
        {{"--jobs", "2", "--all", "-j", "4", "fw.bin"}, "qbxmod flash: option given twice: --jobs"},
        {{"--json", "--all", "--json", "fw.bin"}, "qbxmod flash: option given twice: --json"},
        {{"-y", "--all", "--yes", "fw.bin"}, "qbxmod flash: option given twice: --yes"},
        {{"--dry-run", "--yes", "--all", "fw.bin"},
         "qbxmod flash: --dry-run writes nothing and --yes writes: choose one"},
        // Abbreviations: a word that is one option's beginning today names another tomorrow.
        {{"--dry", "--all", "fw.bin"}, "qbxmod flash: unknown option --dry"},
        {{"--re", "--all", "fw.bin"}, "qbxmod flash: unknown option --re"},
        {{"--jo=2", "--all", "fw.bin"}, "qbxmod flash: unknown option --jo"},
        {{"--target", "FL-A", "fw.bin"},
         "qbxmod flash: --target takes CRATE:SLOT (a slot 1 to 16), not FL-A"},
        {{"--target", "FL-A:1", "--csn", "FL-B", "fw.bin"},
         "qbxmod flash: choose one target: --all [--csn CRATE], --csn CRATE --slot N, "
         "--target CRATE:N, or --serial S"},
        {{"--max-failures", "0", "--all", "fw.bin"},
         "qbxmod flash: --max-failures takes a number from 1 to 100000, not 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"flash"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = qbxmod(args);
        EXPECT_EQ(2, result.status);
        EXPECT_EQ(c.err + "\nTry 'qbxmod flash --help'.\n", result.err);
    }
    EXPECT_TRUE(request_log(server_).empty());
}

TEST_F(QbxmodFlash, DryRunPlansEveryTargetAndWritesNothing) {
    const auto before = flash_of("FL-A", 1);
    const ProcessResult json = qbxmod({"flash", "--dry-run", "--all", "--json", "fw.bin"});
    EXPECT_EQ(0, json.status) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out);
    EXPECT_EQ("QBX71", report["firmware"][0]["kind"]);
    EXPECT_EQ(64u, report["firmware"][0]["sha256"].get<std::string>().size());
    EXPECT_TRUE(report["run"].is_null());  // a plan alone writes nothing
    const nlohmann::json &modules = report["modules"];
    ASSERT_EQ(3u, modules.size());  // crate list order, then slot
    const std::pair<const char *, int> order[] = {{"FL-A", 1}, {"FL-A", 4}, {"FL-B", 3}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i].first, modules[i]["crate"]);
        EXPECT_EQ(order[i].second, modules[i]["slot"]);
        EXPECT_EQ("planned", modules[i]["action"]);
        EXPECT_EQ("1.1", modules[i]["version_before"]);
        EXPECT_EQ("2.0", modules[i]["version_after"]);
    }
    EXPECT_EQ("A1", modules[0]["serial"]);

    const ProcessResult text =
        qbxmod({"flash", "-n", "--csn", "FL-A", "--slot", "1", "--slot", "2", "fw.bin"});
    EXPECT_EQ(1, text.status);  // slot 2 holds a QBX62: refused beside a planned module
    EXPECT_NE(std::string::npos, text.out.find("CRATE  SLOT  KIND   SERIAL  VERSION     "));
    // The row names the kind the slot holds; why it is refused stands below it.
    EXPECT_NE(std::string::npos, text.out.find("FL-A   2     QBX62"));
    EXPECT_NE(std::string::npos,
              text.out.find(" refused\n    the slot holds a QBX62, not a QBX71\n"));

    // A QBX62 row (serial, keep region and preserved region carried) keeps the plan within
    // 80 columns, legend and all.
    ImageSpec qbx62;
    qbx62.kind = find_module_kind("QBX62");
    qbx62.version = {2, 0};
    write_file(server_.dir + "/fw62.bin", build_firmware_image(qbx62));
    const ProcessResult both = qbxmod({"flash", "-n", "--all", "fw.bin", "fw62.bin"});
    EXPECT_EQ(0, both.status) << both.err;
    EXPECT_NE(std::string::npos,
              both.out.find("FL-A   2     QBX62  A2      1.2 -> 2.0  SKP   flash\n"))
        << both.out;
    EXPECT_NE(std::string::npos, both.out.find("KEPT from the module: S serial, K keep region"));
    for (size_t at = 0, end; at < both.out.size(); at = end + 1) {
        end = both.out.find('\n', at);
        EXPECT_LE(end - at, 80u) << both.out.substr(at, end - at);
    }
    EXPECT_EQ(0, count_requests(server_, "avr_erase") + count_requests(server_, "avr_write"));
    EXPECT_EQ(before, flash_of("FL-A", 1));

    const ProcessResult none =
        qbxmod({"flash", "--all", "--csn", "FL-B", "-n", server_.dir + "/fw.bin"});
    EXPECT_EQ(0, none.status);
    const ProcessResult nowhere = qbxmod({"flash", "--all", "--csn", "FL-C", "fw.bin"});
    EXPECT_EQ(3, nowhere.status);
    EXPECT_EQ("qbxmod flash: the crate server lists no crate FL-C; nothing was written\n",
              nowhere.err);
}

TEST_F(QbxmodFlash, WithoutATerminalOnlyYesFlashes) {
    const ProcessResult refused = qbxmod({"flash", "--all", "fw.bin"});
    EXPECT_EQ(3, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("--yes was not given; nothing was flashed"));
    EXPECT_EQ(0, count_requests(server_, "avr_erase"));
}

// --yes --all leaves every module as qbxmodflash --all does; the same command again only
// reads; --reinstall writes again.
TEST_F(QbxmodFlash, UpdateMatchesQbxmodflashAndASecondRunOnlyReads) {
    SimServer classic;
    ASSERT_TRUE(start_sim(&classic, lab_config()));
    write_file(classic.dir + "/fw.bin", read_file(server_.dir + "/fw.bin"));
    EXPECT_EQ(0, run_process({QBXMODFLASH_BIN, "--all", classic.dir + "/fw.bin"},
                             {"", client_environment(classic), {}})
                     .status);

    const ProcessResult first = qbxmod({"flash", "--yes", "--all", "fw.bin"});
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("", first.err);
    EXPECT_NE(std::string::npos,
              first.out.find("FL-A slot 1 QBX71 A1 1.1 -> 2.0: flashed and verified ("));
    EXPECT_NE(std::string::npos,
              first.out.find("\nflashed: 3, current: 0, refused: 0, failed: 0\n"));
    for (const auto &[crate, slot] : std::vector<std::pair<std::string, int>>{
             {"FL-A", 1}, {"FL-A", 2}, {"FL-A", 4}, {"FL-B", 3}})
        EXPECT_EQ(state_flash(classic, crate, slot), flash_of(crate, slot)) << crate << slot;
    discard_sim(&classic);

    const int erases = count_requests(server_, "avr_erase");
    EXPECT_EQ(3, erases);
    const ProcessResult again = qbxmod({"flash", "--yes", "--all", "--json", "fw.bin"});
    EXPECT_EQ(0, again.status);
    const nlohmann::json report = nlohmann::json::parse(again.out);
    for (const nlohmann::json &module : report["modules"]) EXPECT_EQ("current", module["action"]);
    EXPECT_EQ(erases, count_requests(server_, "avr_erase"));
    EXPECT_EQ(0, count_requests(server_, "avr_write") - 3 * 64);

    const ProcessResult reinstall = qbxmod({"flash", "-y", "--reinstall", "--all", "fw.bin"});
    EXPECT_EQ(0, reinstall.status);
    EXPECT_EQ(erases + 3, count_requests(server_, "avr_erase"));
}

TEST_F(QbxmodFlash, SerialFindsTheModuleWhereverItIs) {
    const auto untouched = flash_of("FL-A", 1);
    const ProcessResult result = qbxmod({"flash", "-y", "--serial", "B3", "--json", "fw.bin"});
    EXPECT_EQ(0, result.status) << result.err;
    const nlohmann::json modules = nlohmann::json::parse(result.out)["modules"];
    ASSERT_EQ(1u, modules.size());
    EXPECT_EQ("FL-B", modules[0]["crate"]);
    EXPECT_EQ("flashed", modules[0]["action"]);
    EXPECT_EQ(untouched, flash_of("FL-A", 1));

    const ProcessResult missing = qbxmod({"flash", "-y", "--serial", "ZZ", "fw.bin"});
    EXPECT_EQ(3, missing.status);
    EXPECT_EQ("qbxmod flash: no QBX71 module holds serial ZZ; nothing was written\n", missing.err);
}

// A write fault in one module: the others are flashed, the failed one is named at the end
// with its rescue image, and the history holds every update, restore included.
TEST_F(QbxmodFlash, FailingModuleIsReportedWithItsRescueImageAndRemembered) {
    stop_sim(&server_);
    ASSERT_TRUE(start_sim(&server_, lab_config(true)));
    const ProcessResult result = qbxmod({"flash", "--yes", "--all", "fw.bin"});
    EXPECT_EQ(1, result.status);
    const std::vector<std::string> images = rescue_images(rescue_folder(server_));
    ASSERT_EQ(1u, images.size());
    EXPECT_NE(std::string::npos,
              result.out.find("FL-B slot 3 QBX71 B3 1.1 -> 2.0: failed: Error 12: "));
    EXPECT_NE(std::string::npos,
              result.out.find("\nflashed: 2, current: 0, refused: 0, failed: 1\nFailed:\n"
                              "  FL-B slot 3: Error 12: "));
    EXPECT_NE(std::string::npos, result.out.find("    restore with: qbxmod restore --csn FL-B "
                                                 "--slot 3 " +
                                                 images[0] + "\n"));
    EXPECT_EQ("", result.err);  // nothing glued to anything

    stop_sim(&server_);
    ASSERT_TRUE(start_sim(&server_, lab_config(true)));
    const nlohmann::json report =
        nlohmann::json::parse(qbxmod({"flash", "--yes", "--all", "--json", "fw.bin"}).out);
    EXPECT_EQ("current", report["modules"][0]["action"]);
    EXPECT_EQ("failed", report["modules"][2]["action"]);
    const std::vector<std::string> now_waiting = rescue_images(rescue_folder(server_));
    ASSERT_EQ(2u, now_waiting.size());
    const std::string second = report["modules"][2]["rescue_image"];
    EXPECT_NE(images[0], second);
    EXPECT_TRUE(second == now_waiting[0] || second == now_waiting[1]);

    stop_sim(&server_);
    ASSERT_TRUE(start_sim(&server_, lab_config(false)));
    EXPECT_EQ(0, qbxmod({"restore", "--csn", "FL-B", "--slot", "3", images[0]}).status);
    const nlohmann::json history = nlohmann::json::parse(qbxmod({"history", "--json"}).out);
    ASSERT_EQ(5u, history.size());  // 2 verified and a failure, a failure, the restore
    EXPECT_EQ("qbxmod flash", history[0]["program"]);
    EXPECT_EQ("FL-A", history[0]["crate"]);
    EXPECT_EQ("fw.bin", history[0]["file"]);
    EXPECT_EQ("verified", history[0]["outcome"]);
    EXPECT_EQ("failed", history[2]["outcome"]);
    EXPECT_EQ("qbxmod restore", history[4]["program"]);
    EXPECT_EQ("verified", history[4]["outcome"]);
    const nlohmann::json only =
        nlohmann::json::parse(qbxmod({"history", "--json", "--csn", "FL-B", "--slot", "3"}).out);
    EXPECT_EQ(3u, only.size());
}

// --target names slots of several crates, and only those are written.
TEST_F(QbxmodFlash, TargetNamesSlotsOfSeveralCrates) {
    const auto untouched = flash_of("FL-A", 4);
    const ProcessResult result =
        qbxmod({"flash", "--yes", "--json", "--target", "FL-A:1", "--target", "FL-B:3", "fw.bin"});
    EXPECT_EQ(0, result.status) << result.err;
    const nlohmann::json modules = nlohmann::json::parse(result.out)["modules"];
    ASSERT_EQ(2u, modules.size());
    EXPECT_EQ("FL-A", modules[0]["crate"]);
    EXPECT_EQ(1, modules[0]["slot"]);
    EXPECT_EQ("FL-B", modules[1]["crate"]);
    EXPECT_EQ(3, modules[1]["slot"]);
    for (const nlohmann::json &module : modules) EXPECT_EQ("flashed", module["action"]);
    EXPECT_EQ(2, count_requests(server_, "avr_erase"));
    EXPECT_EQ(untouched, flash_of("FL-A", 4));
}

// With --json, standard output is one JSON document whatever ends the run before its
// modules: the error and the status (it used to be empty).
TEST_F(QbxmodFlash, JsonDocumentInEveryOutcome) {
    write_file(server_.dir + "/junk.bin", std::vector<unsigned char>(4096, 0x5A));
    const struct {
        std::vector<std::string> args;
        const char *endpoint;  // another crate server address, or null
        int status;
        std::string error;  // its beginning
    } cases[] = {
        // No crate server at that address.
        {{"--yes", "--all", "fw.bin"},
         "QBXD_ENDPOINT=127.0.0.1:1",
         1,
         "Cannot open connection with qbxd. Error "},
        {{"--yes", "--all", "--csn", "FL-C", "fw.bin"},
         nullptr,
         3,
         "the crate server lists no crate FL-C; nothing was written"},
        {{"--yes", "--target", "FL-A:1", "--target", "FL-C:1", "fw.bin"},
         nullptr,
         3,
         "the crate server lists no crate FL-C; nothing was written"},
        {{"--yes", "--serial", "ZZ", "fw.bin"},
         nullptr,
         3,
         "no QBX71 module holds serial ZZ; nothing was written"},
        // Standard input is no terminal: the question cannot be asked.
        {{"--all", "fw.bin"},
         nullptr,
         3,
         "standard input is no terminal and --yes was not given; nothing was flashed"},
        {{"--yes", "--all", "junk.bin"},
         nullptr,
         3,
         "junk.bin is firmware of no supported kind; nothing was written"},
        // A backup folder that cannot be made: nothing is written without it.
        {{"--yes", "--all", "--backup-dir", "junk.bin/backups", "fw.bin"},
         nullptr,
         3,
         "cannot make backup folder junk.bin/backups: Not a directory; nothing was written"},
        // A wrong command line is a document too, whatever word is wrong.
        {{"--dry", "--all", "fw.bin"}, nullptr, 2, "unknown option --dry"},
        {{"--jobs", "0", "--all", "fw.bin"}, nullptr, 2, "--jobs takes a number from 1 to 16"},
        {{"--yes", "--all", "fw.bin", "fw.bin"}, nullptr, 2, "two firmware files of kind QBX71"},
        {{"--yes", "--all", "--expect-sha256", "xyz", "fw.bin"}, nullptr, 2, "--expect-sha256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> argv = {QBXMOD_BIN, "flash", "--json"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> environment = client_environment(server_);
        if (c.endpoint != nullptr) environment.push_back(c.endpoint);
        const ProcessResult result = run_process(argv, {server_.dir, environment, {}});
        EXPECT_EQ(c.status, result.status);
        const nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << result.out;
        EXPECT_EQ(c.status, document["status"]);
        EXPECT_EQ(0u, document["error"].get<std::string>().find(c.error)) << document["error"];
        EXPECT_NE(std::string::npos, result.err.find(c.error));  // and said as before
    }
    EXPECT_EQ(0, count_requests(server_, "avr_erase"));
}

// A wrong command line with --json anywhere on it (also after the wrong word) is a document
// on standard output, for every subcommand that writes JSON.
TEST_F(QbxmodFlash, JsonCommandLineErrorsOfEverySubcommandAreDocuments) {
    const std::vector<std::vector<std::string>> cases = {
        {"flash", "--jobs", "0", "--all", "fw.bin", "--json"},
        {"flash", "-n", "--yes", "--all", "fw.bin", "--json"},
        {"rollback", "--jobs", "0", "--json", "RUN"},
        {"rollback", "--json"},
        {"list", "--json", "extra"},
        {"list", "-mj", "--csn"},
        {"info", "--json"},
        {"history", "-j", "--slot", "17"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ProcessResult result = qbxmod(args);
        EXPECT_EQ(2, result.status);
        const nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << result.out;
        EXPECT_EQ(2, document["status"]);
        EXPECT_FALSE(document["error"].get<std::string>().empty());
        EXPECT_NE(std::string::npos, result.err.find("Try 'qbxmod " + args[0] + " --help'"));
    }
    // Without --json the standard output stays empty.
    EXPECT_EQ("", qbxmod({"list", "extra"}).out);
    // A listing that fails says so with its status.
    const nlohmann::json missing =
        nlohmann::json::parse(qbxmod({"list", "--json", "--csn", "FL-C"}).out, nullptr, false);
    EXPECT_EQ(1, missing["status"]);
    EXPECT_EQ("the crate server lists no crate FL-C", missing["error"]);
}

// A crate that cannot be read is counted apart from failed modules (it used to add to them).
TEST_F(QbxmodFlash, FailedCratesAreCountedApartFromFailedModules) {
    SimServer crates;
    ASSERT_TRUE(start_sim(&crates, R"({"crates": [
      {"serial": "FL-A", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "A1"}},
        "2": {"kind": "QBX71", "image": {"serial": "A2"}, "faults": {"write": 12}}}},
      {"serial": "FL-X", "faults": {"open": 5}, "slots": {"1": {"kind": "QBX71"}}},
      {"serial": "FL-Y", "faults": {"module_list": 5}, "slots": {"1": {"kind": "QBX71"}}}]})"));
    write_file(crates.dir + "/fw.bin", read_file(server_.dir + "/fw.bin"));
    const ProcessResult text = qbxmod({"flash", "--yes", "--all", "fw.bin"}, &crates);
    EXPECT_EQ(1, text.status);
    EXPECT_NE(std::string::npos,
              text.out.find("\nflashed: 1, current: 0, refused: 0, failed: 1, crates failed: 2\n"))
        << text.out;
    const ProcessResult json = qbxmod({"flash", "--yes", "--all", "--json", "fw.bin"}, &crates);
    const nlohmann::json counts = nlohmann::json::parse(json.out)["counts"];
    EXPECT_EQ(1, counts["failed"]);
    EXPECT_EQ(2, counts["crates_failed"]);
    EXPECT_EQ(1, counts["current"]);
    discard_sim(&crates);
}

// --backup-dir: each module that will be written is saved whole, as it was, right before
// its erase, and the report names the file; a module already current is not saved.
TEST_F(QbxmodFlash, BackupDirKeepsEachWrittenModuleAsItWas) {
    ASSERT_EQ(0, qbxmod({"flash", "--yes", "--target", "FL-A:1", "fw.bin"}).status);
    const auto a4 = flash_of("FL-A", 4), b3 = flash_of("FL-B", 3);
    const ProcessResult result =
        qbxmod({"flash", "--yes", "--all", "--json", "--backup-dir", "backups", "fw.bin"});
    EXPECT_EQ(0, result.status) << result.err;
    const nlohmann::json modules = nlohmann::json::parse(result.out)["modules"];
    ASSERT_EQ(3u, modules.size());
    EXPECT_EQ("current", modules[0]["action"]);
    EXPECT_TRUE(modules[0]["backup"].is_null());
    const std::pair<const char *, std::vector<unsigned char>> saved[] = {{"FL-A_slot4_", a4},
                                                                         {"FL-B_slot3_", b3}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string path = modules[i + 1]["backup"];
        EXPECT_EQ(0u, path.find(std::string("backups/") + saved[i].first + "QBX71_")) << path;
        EXPECT_EQ(saved[i].second, read_file(server_.dir + "/" + path));
    }
    // The text report names it too.
    const ProcessResult text = qbxmod({"flash", "--yes", "--reinstall", "--target", "FL-B:3",
                                       "--backup-dir", "backups", "fw.bin"});
    EXPECT_EQ(0, text.status);
    EXPECT_NE(std::string::npos, text.out.find("flashed and verified ("));
    EXPECT_NE(std::string::npos, text.out.find("; backup backups/FL-B_slot3_QBX71_"));
}

// On a terminal: with the report sent to a file, the plan and the question reach the
// terminal (they used to go into the file); the status line stands from the first module
// on, on the terminal and never in the report, and not at all with --json.
TEST_F(QbxmodFlash, TerminalSeesThePlanTheQuestionAndTheStatusLine) {
    auto in_terminal = [&](const std::string &answer, const std::string &arguments) {
        const std::string command = std::string(QBXMOD_BIN) + " flash " + arguments;
        return run_process(
            {"bash", "-c", "echo " + answer + " | script -qec \"$0\" /dev/null", command},
            {server_.dir, client_environment(server_), {}});
    };
    const ProcessResult refused = in_terminal("n", "--all fw.bin >report.log");
    EXPECT_EQ(3, refused.status);
    EXPECT_NE(std::string::npos, refused.out.find("3 to flash, 0 current, 0 refused or failed"));
    EXPECT_NE(std::string::npos, refused.out.find("Flash 3 modules? [y/N] "));
    EXPECT_TRUE(read_file(server_.dir + "/report.log").empty());
    EXPECT_EQ(0, count_requests(server_, "avr_erase"));

    const ProcessResult flashed = in_terminal("y", "--all fw.bin >report.log");
    EXPECT_EQ(0, flashed.status) << flashed.out;
    EXPECT_NE(std::string::npos, flashed.out.find("\r\033[K0 of 3 modules, 0 % written, 1 crate"));
    const std::vector<unsigned char> bytes = read_file(server_.dir + "/report.log");
    const std::string report(bytes.begin(), bytes.end());
    EXPECT_NE(std::string::npos, report.find("\nflashed: 3, current: 0, refused: 0, failed: 0\n"));
    EXPECT_EQ(std::string::npos, report.find('\033'));
    EXPECT_EQ(std::string::npos, report.find("Flash 3 modules?"));

    const ProcessResult json = in_terminal("y", "--all --reinstall --json fw.bin >report.json");
    EXPECT_EQ(0, json.status) << json.out;
    EXPECT_EQ(std::string::npos, json.out.find(" modules, "));
    const std::vector<unsigned char> document = read_file(server_.dir + "/report.json");
    EXPECT_EQ(3, nlohmann::json::parse(document)["counts"]["flashed"]);
}

// A FIFO named history.jsonl used to hold qbxmodflash and qbxmod flash after the verify, with
// the module open and signals blocked; qbxmod history hung on it, and called a folder
// "(no update recorded)". Now the update goes on with one warning, and history
// says why it cannot read the file. qbxmod flash and restore then ended with status 0,
// though neither the history nor a rollback knows what they wrote: they fail, the modules
// written and verified all the same; qbxmodflash keeps its status.
TEST_F(QbxmodFlash, HistoryThatIsNoReadableFileHoldsNoUpdate) {
    const std::string folder = rescue_folder(server_);
    const std::string path = folder + "/history.jsonl";
    ASSERT_EQ(0, qbxmod({"backup", "--csn", "FL-A", "--slot", "1", "-o", "a1.bin"}).status);
    const struct {
        const char *what;
        std::function<void()> make;
        std::string reason;  // why qbxmod history cannot read it
    } cases[] = {
        {"a FIFO", [&] { mkfifo(path.c_str(), 0600); },
         "not a regular file; move it aside to begin a new one"},
        {"a folder", [&] { mkdir(path.c_str(), 0700); },
         "not a regular file; move it aside to begin a new one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(server_.dir + "/xdg-state");
        std::filesystem::create_directories(folder);
        chmod((server_.dir + "/xdg-state").c_str(), 0700);
        chmod(folder.c_str(), 0700);
        c.make();
        const ProcessResult flash = qbxmod({"flash", "--yes", "--all", "--reinstall", "fw.bin"});
        EXPECT_EQ(1, flash.status) << flash.out;
        const std::string closing =
            "flashed: 3, current: 0, refused: 0, failed: 0\n\n3 modules were written but their "
            "update history could not be: qbxmod rollback and qbxmod history do not know them; "
            "free room for " +
            path + " (or fix what the warning says).\n";
        EXPECT_EQ(flash.out.size() - closing.size(), flash.out.rfind(closing)) << flash.out;
        const std::string warning = "Warning: cannot append to the update history " + path + ": ";
        // qbxmod flash tells it with the module whose update met it, once per run, and not
        // glued to standard error.
        const size_t told = flash.out.find("; " + warning);
        ASSERT_NE(std::string::npos, told) << flash.out;
        EXPECT_EQ(std::string::npos, flash.out.find(warning, told + 3)) << flash.out;
        EXPECT_EQ(std::string::npos, flash.err.find(warning)) << flash.err;
        const ProcessResult classic = run_process({QBXMODFLASH_BIN, "--all", "fw.bin"},
                                                  {server_.dir, client_environment(server_), {}});
        EXPECT_EQ(0, classic.status);
        EXPECT_EQ(0u, classic.err.find(warning)) << classic.err;
        EXPECT_EQ(classic.err.size() - 1, classic.err.find('\n')) << classic.err;

        const ProcessResult restore = qbxmod({"restore", "--csn", "FL-A", "--slot", "1", "a1.bin"});
        EXPECT_EQ(1, restore.status);
        EXPECT_NE(std::string::npos, restore.out.find("restored from a1.bin and verified.\n"));
        EXPECT_EQ(0u, restore.err.find(warning)) << restore.err;
        EXPECT_NE(std::string::npos,
                  restore.err.find("\nError! The module was written but its update history could "
                                   "not be: qbxmod history does not know this restore; free room "
                                   "for " +
                                   path + " (or fix what the warning says).\n"))
            << restore.err;

        const ProcessResult history = qbxmod({"history"});
        EXPECT_EQ(1, history.status);
        EXPECT_EQ("", history.out);
        EXPECT_EQ("qbxmod history: cannot read " + path + ": " + c.reason + "\n", history.err);
    }

    // Without HOME and XDG_STATE_HOME no history can be named: it used to say "cannot read :
    // Success"; it says what is missing and what to set.
    const ProcessResult nameless =
        run_process({QBXMOD_BIN, "history"}, {"", {}, {"HOME", "XDG_STATE_HOME"}});
    EXPECT_EQ(1, nameless.status);
    EXPECT_EQ(
        "qbxmod history: no state folder to read the history from: neither XDG_STATE_HOME (an "
        "absolute path) nor HOME names one; set them as they were for the updates\n",
        nameless.err);
}

// Under a file-size limit (ulimit -f) the programs used to die of SIGXFSZ without a word, a
// temporary file left, and qbxmod flash --json with nothing on standard output; with only
// the history beyond the limit, after the verify. A write that meets the limit fails as a
// write: before the erase nothing is erased, after the verify the history's failure is a
// warning of the module, which stays flashed, and fails the run: neither the history nor a
// rollback knows it.
TEST_F(QbxmodFlash, FileSizeLimitIsAFailedWriteWithWords) {
    const std::vector<unsigned char> before = flash_of("FL-A", 1);
    const auto limited = [&](const char *blocks, std::vector<std::string> args) {
        std::vector<std::string> argv = {
            "bash", "-c", std::string("ulimit -f ") + blocks + " && exec \"$@\"", "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {server_.dir, client_environment(server_), {}});
    };
    const ProcessResult json =
        limited("64", {QBXMOD_BIN, "flash", "--yes", "--json", "--all", "fw.bin"});
    EXPECT_EQ(1, json.status) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    EXPECT_EQ(3, report["counts"]["failed"]);
    EXPECT_NE(std::string::npos, report["modules"][0]["error"].get<std::string>().find(
                                     "File too large (the file-size limit, ulimit -f: raise it)"))
        << report["modules"][0];
    EXPECT_EQ(before, flash_of("FL-A", 1));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{QBXMODFLASH_BIN, "--all", "fw.bin"},
          std::vector<std::string>{QBXMOD_BIN, "backup", "--all", "-o", "saved"}}) {
        SCOPED_TRACE(args[0]);
        const ProcessResult result = limited("64", args);
        EXPECT_NE(0, result.status);
        EXPECT_NE(128 + SIGXFSZ, result.status);
        EXPECT_NE(std::string::npos, result.err.find("ulimit -f")) << result.err;
    }
    EXPECT_EQ(before, flash_of("FL-A", 1));
    for (const std::string &folder : {rescue_folder(server_), server_.dir + "/saved"})
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(std::string::npos, entry.path().string().find(".tmp")) << entry.path();

    // Room for the images, none for a line more of the history. With --jobs each crate's
    // process tells its parent over the pipe.
    const std::string history = rescue_folder(server_) + "/history.jsonl";
    write_file(history, std::vector<unsigned char>(300 * 1024, '\n'));
    const std::vector<std::string> runs[] = {
        {"--json"}, {"--json", "--jobs", "2"}, {"--jobs", "2"}};
    for (const std::vector<std::string> &options : runs) {
        std::vector<std::string> args = {QBXMOD_BIN, "flash", "--yes", "--reinstall", "--all"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("fw.bin");
        SCOPED_TRACE(testing::PrintToString(options));
        const ProcessResult late = limited("256", args);
        EXPECT_EQ(1, late.status) << late.err;
        if (options[0] != "--json") {
            EXPECT_NE(std::string::npos,
                      late.out.find("flashed: 3, current: 0, refused: 0, failed: 0\n\n3 modules "
                                    "were written but their update history could not be: "))
                << late.out;
            continue;
        }
        const nlohmann::json flashed = nlohmann::json::parse(late.out, nullptr, false);
        ASSERT_TRUE(flashed.is_object()) << late.out;
        EXPECT_EQ(1, flashed["status"]);
        EXPECT_EQ(3, flashed["counts"]["flashed"]);
        EXPECT_EQ(3, flashed["counts"]["history_missing"]);
        for (const nlohmann::json &module : flashed["modules"]) {
            EXPECT_EQ("flashed", module["action"]) << module;
            EXPECT_EQ(true, module["history_missing"]) << module;
        }
        EXPECT_NE(std::string::npos,
                  flashed["modules"][0]["warnings"].dump().find(
                      "cannot append to the update history " + history + ": File too large"))
            << flashed["modules"][0];
    }
}

// 100,000 lines that are no entries used to print 100,000 warnings, and a line nested 32,000
// deep to run for minutes without a word: both are passed over, told in one line.
TEST_F(QbxmodFlash, HistoryOfJunkLinesIsToldInOneLine) {
    ASSERT_EQ(0, qbxmod({"flash", "--yes", "--all", "fw.bin"}).status);
    const std::string path = rescue_folder(server_) + "/history.jsonl";
    {
        std::ofstream history(path, std::ios::app);
        for (int line = 0; line < 100000; ++line) history << "junk " << line << "\n";
        history << std::string(32000, '[') << std::string(32000, ']') << "\n";
    }
    const ProcessResult history = qbxmod({"history", "--json"});
    EXPECT_EQ(0, history.status);
    EXPECT_EQ(3u, nlohmann::json::parse(history.out).size());
    EXPECT_EQ("qbxmod history: " + path +
                  ": 100001 lines are no history entries (the first is line 4); passed over\n",
              history.err);
}

}  // namespace

namespace {

// CRATES crates named PREFIX0... of SLOTS QBX71 modules each, written to with a delay of
// DELAY_MS per write, and a QBX71 3.0 firmware in the server's folder as fw.bin.
bool start_qbx71_lab(SimServer *server, const char *prefix, int crates, int slots, int delay_ms) {
    const std::string delay = "\"write_delay_ms\": " + std::to_string(delay_ms);
    if (!start_sim(server, uniform_crates_json(prefix, "QBX71", crates, slots, delay)))
        return false;
    ImageSpec firmware;
    firmware.kind = find_module_kind("QBX71");
    firmware.version = {3, 0};
    write_file(server->dir + "/fw.bin", build_firmware_image(firmware));
    return true;
}

// Eight crates of two slowed QBX71 modules each, and a QBX71 firmware in its folder.
bool start_parallel_lab(SimServer *server) { return start_qbx71_lab(server, "P-", 8, 2, 2); }

// qbxmod flash ARGS FIRMWARE, with --yes unless ARGS ask for the plan only.
ProcessResult flash_in(const SimServer &server, std::vector<std::string> args,
                       std::atomic<pid_t> *started = nullptr) {
    const bool plan_only = std::find(args.begin(), args.end(), "--dry-run") != args.end();
    if (!plan_only) args.insert(args.begin(), "--yes");
    args.insert(args.begin(), {QBXMOD_BIN, "flash"});
    args.push_back(server.dir + "/fw.bin");
    ProcessOptions options{"", client_environment(server), {}};
    options.started = started;
    return run_process(args, options);
}

// The report without what differs from run to run: each module's seconds and the run's id.
std::string without_seconds(std::string text) {
    if (text.compare(0, 4, "Run ") == 0) text.erase(0, text.find('\n') + 1);
    for (size_t at = text.find(" ("); at != std::string::npos; at = text.find(" (", at + 1)) {
        const size_t end = text.find(" s)", at);
        if (end != std::string::npos && end < text.find('\n', at)) text.erase(at, end + 3 - at);
    }
    return text;
}

// --jobs 8 leaves every module as --jobs 1 does, with the same output and report order.
TEST(QbxmodFlashJobs, ParallelCratesGiveTheSameModulesAndOutput) {
    SimServer one, eight;
    ASSERT_TRUE(start_parallel_lab(&one));
    ASSERT_TRUE(start_parallel_lab(&eight));
    const ProcessResult serial = flash_in(one, {"--all"});
    const ProcessResult parallel = flash_in(eight, {"--all", "--jobs", "8"});
    EXPECT_EQ(0, serial.status);
    EXPECT_EQ(0, parallel.status) << parallel.err;
    EXPECT_EQ(without_seconds(serial.out), without_seconds(parallel.out));
    EXPECT_EQ(std::string::npos, parallel.out.find('\r'));  // no status line into a pipe
    EXPECT_NE(std::string::npos, parallel.out.find("flashed: 16, current: 0"));
    for (int crate = 0; crate < 8; ++crate)
        for (int slot = 1; slot <= 2; ++slot)
            EXPECT_EQ(state_flash(one, "P-" + std::to_string(crate), slot),
                      state_flash(eight, "P-" + std::to_string(crate), slot));

    const nlohmann::json again =
        nlohmann::json::parse(flash_in(eight, {"--all", "-j8", "--json"}).out);
    ASSERT_EQ(16u, again["modules"].size());
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ("P-" + std::to_string(i / 2), again["modules"][i]["crate"]);
        EXPECT_EQ(static_cast<int>(i % 2 + 1), again["modules"][i]["slot"]);
        EXPECT_EQ("current", again["modules"][i]["action"]);
    }
    discard_sim(&one);
    discard_sim(&eight);
}

// A failing module in one crate: the other crates finish.
TEST_F(QbxmodFlash, FailingCrateStopsNoOtherInAParallelRun) {
    stop_sim(&server_);
    ASSERT_TRUE(start_sim(&server_, lab_config(true)));
    const ProcessResult result = qbxmod({"flash", "--yes", "--all", "--jobs", "2", "fw.bin"});
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos, result.out.find("FL-A slot 1 QBX71 A1 1.1 -> 2.0: flashed"));
    EXPECT_NE(std::string::npos, result.out.find("FL-A slot 4 QBX71 A4 1.1 -> 2.0: flashed"));
    EXPECT_NE(std::string::npos, result.out.find("flashed: 2, current: 0, refused: 0, failed: 1"));
}

TEST(QbxmodFlashJobs, StatusLineOnATerminalOnly) {
    SimServer server;
    ASSERT_TRUE(start_parallel_lab(&server));
    const std::string command =
        std::string(QBXMOD_BIN) + " flash --yes --all --jobs 4 " + server.dir + "/fw.bin";
    const ProcessResult terminal =
        run_process({"script", "-qec", command, "/dev/null"}, {"", client_environment(server), {}});
    EXPECT_EQ(0, terminal.status);
    EXPECT_NE(std::string::npos, terminal.out.find("\r\033[K"));
    EXPECT_NE(std::string::npos, terminal.out.find(" % written, "));
    EXPECT_NE(std::string::npos, terminal.out.find("16 of 16 modules, 100 % written"));
    discard_sim(&server);
}

// SIGINT to qbxmod alone during a parallel run: each module in hand finishes and verifies,
// no further module starts, the summary lists the rest, and the run ends by the signal.
TEST(QbxmodFlashJobs, InterruptFinishesTheModulesInHand) {
    SimServer server;
    ASSERT_TRUE(start_qbx71_lab(&server, "P-", 4, 3, 3));
    std::map<std::pair<int, int>, std::vector<unsigned char>> before;
    for (int crate = 0; crate < 4; ++crate)
        for (int slot = 1; slot <= 3; ++slot)
            before[{crate, slot}] = state_flash(server, "P-" + std::to_string(crate), slot);
    std::atomic<pid_t> pid{0};
    ProcessResult result{};
    std::thread run([&] { result = flash_in(server, {"--all", "--jobs", "2"}, &pid); });
    for (int wait = 0; wait < 5000 && count_requests(server, "avr_write") < 10; ++wait)
        usleep(1000);
    kill(pid, SIGINT);
    run.join();
    EXPECT_EQ(130, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.out.find("not started: the run was interrupted"));
    EXPECT_NE(std::string::npos, result.out.find(", not started: "));
    EXPECT_NE(std::string::npos, result.err.find("interrupted by signal"));
    int flashed = 0;
    for (int crate = 0; crate < 4; ++crate)
        for (int slot = 1; slot <= 3; ++slot) {
            const auto now = state_flash(server, "P-" + std::to_string(crate), slot);
            const std::string line = "P-" + std::to_string(crate) + " slot " +
                                     std::to_string(slot) + " QBX71 SN 1.2 -> 3.0: ";
            if (result.out.find(line + "flashed and verified") != std::string::npos) {
                ++flashed;
                EXPECT_NE(before[std::make_pair(crate, slot)], now);
            } else {
                EXPECT_NE(std::string::npos, result.out.find(line + "not started")) << line;
                EXPECT_EQ(before[std::make_pair(crate, slot)], now) << line;  // never half written
            }
        }
    EXPECT_GE(flashed, 2) << result.out;  // the two modules in hand
    EXPECT_LT(flashed, 12) << result.out;
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
    discard_sim(&server);
}

// One slow module: the status line moves while it is written (it used to stand still for
// the whole module), with --jobs 1 as with the crates' processes.
TEST(QbxmodFlashJobs, StatusLineMovesWithinOneSlowModule) {
    SimServer server;
    ASSERT_TRUE(start_qbx71_lab(&server, "S-", 1, 1, 50));
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const std::string command = std::string(QBXMOD_BIN) +
                                    " flash --yes --reinstall --all --jobs " + jobs + " " +
                                    server.dir + "/fw.bin";
        const ProcessResult terminal = run_process({"script", "-qec", command, "/dev/null"},
                                                   {"", client_environment(server), {}});
        EXPECT_EQ(0, terminal.status) << terminal.out;
        // Drawings of the line before the module ended, each with its share of the bytes.
        std::set<std::string> shares;
        const std::string before_end = "\r\033[K0 of 1 modules, ";
        for (size_t at = terminal.out.find(before_end); at != std::string::npos;
             at = terminal.out.find(before_end, at + 1)) {
            const size_t start = at + before_end.size();
            shares.insert(terminal.out.substr(start, terminal.out.find(' ', start) - start));
        }
        EXPECT_GE(shares.size(), 2u) << terminal.out;
        EXPECT_NE(std::string::npos, terminal.out.find("1 of 1 modules, 100 % written"));
    }
    discard_sim(&server);
}

// A signal during a slow module is answered while the module is still being written; the
// module is finished, no other starts, and the closing lines say how to go on and undo.
TEST(QbxmodFlashJobs, InterruptIsAnsweredBeforeTheModuleEnds) {
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        SimServer server;
        ASSERT_TRUE(start_qbx71_lab(&server, "S-", 1, 2, 50));
        const std::string said = server.dir + "/stderr.txt";
        std::atomic<pid_t> pid{0};
        ProcessResult result{};
        ProcessOptions options{server.dir, client_environment(server), {}};
        options.started = &pid;
        std::thread run([&] {
            result =
                run_process({"bash", "-c", "exec \"$0\" \"$@\" 2>stderr.txt", QBXMOD_BIN, "flash",
                             "--yes", "--all", "--jobs", jobs, "--backup-dir", "backups", "fw.bin"},
                            options);
        });
        // A module of 64 blocks is being written.
        for (int wait = 0; wait < 10000 && count_requests(server, "avr_write") < 2; ++wait)
            usleep(1000);
        kill(pid, SIGINT);
        std::string answer;
        for (int wait = 0; wait < 10000 && answer.find('\n') == std::string::npos; ++wait) {
            usleep(1000);
            const std::vector<unsigned char> bytes = read_file(said);
            answer.assign(bytes.begin(), bytes.end());
        }
        const int writes_when_answered = count_requests(server, "avr_write");
        run.join();
        EXPECT_EQ("stopping after S-0 slot 1 (being written)\n", answer);
        EXPECT_LT(writes_when_answered, 64);
        EXPECT_EQ(130, result.status);
        const std::string &out = result.out;
        EXPECT_NE(std::string::npos,
                  out.find("S-0 slot 1 QBX71 SN 1.2 -> 3.0: flashed and verified"));
        EXPECT_NE(std::string::npos, out.find("S-0 slot 2 QBX71 SN 1.2 -> 3.0: not started"));
        const std::string run_id = out.substr(4, out.find('\n') - 4);
        EXPECT_NE(std::string::npos, out.find("\nInterrupted. To go on, run the same qbxmod flash"))
            << out;
        EXPECT_NE(std::string::npos,
                  out.find("To undo what this run wrote: qbxmod rollback " + run_id + "\n"))
            << out;
        discard_sim(&server);
    }
}

// Every module's write fails: with --max-failures 1 no module starts after the first
// failed one (all 8 used to be erased and left half written); the rest are reported as
// not started, and with --jobs only the modules already in hand may fail beside it.
TEST(QbxmodFlashJobs, MaxFailuresStartsNoModuleAfterTheLimit) {
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        SimServer server;
        ASSERT_TRUE(start_sim(
            &server,
            uniform_crates_json("F-", "QBX71", 4, 2, R"("write": 12, "write_after_words": 1024)")));
        ImageSpec firmware;
        firmware.kind = find_module_kind("QBX71");
        firmware.version = {3, 0};
        write_file(server.dir + "/fw.bin", build_firmware_image(firmware));
        const ProcessResult result =
            flash_in(server, {"--all", "--max-failures", "1", "--jobs", jobs, "--json"});
        EXPECT_EQ(1, result.status) << result.err;
        const nlohmann::json report = nlohmann::json::parse(result.out);
        const int failed = report["counts"]["failed"];
        EXPECT_EQ(8, failed + report["counts"]["not_started"].get<int>());
        EXPECT_EQ(failed, count_requests(server, "avr_erase"));
        if (std::string(jobs) == "1") {
            EXPECT_EQ(1, failed);
        }
        EXPECT_LE(failed, 4);
        for (const nlohmann::json &module : report["modules"]) {
            if (module["action"] == "not_started") {
                EXPECT_EQ("1 module failed (--max-failures 1)", module["error"]);
            }
        }
        const ProcessResult text = flash_in(server, {"--all", "--max-failures", "1", "-j", jobs});
        EXPECT_EQ(1, text.status);
        EXPECT_NE(std::string::npos,
                  text.out.find(": not started: 1 module failed (--max-failures 1)\n"));
        discard_sim(&server);
    }
}

// Ctrl-Z used to be held until the whole run ended; it now stops the run after the module
// in hand, never inside one. A Ctrl-C between modules still ends with the summary.
TEST(QbxmodFlashJobs, StopAndInterruptTakeEffectBetweenModules) {
    SimServer server;
    ASSERT_TRUE(start_qbx71_lab(&server, "Z-", 2, 3, 2));
    std::atomic<pid_t> pid{0};
    ProcessResult result{};
    std::thread run([&] {
        const ProcessOptions options = job_control_options(server, &pid);
        result =
            run_process({QBXMOD_BIN, "flash", "--yes", "--all", server.dir + "/fw.bin"}, options);
    });
    for (int wait = 0; wait < 5000 && count_requests(server, "avr_write") < 5; ++wait) usleep(1000);
    kill(pid, SIGTSTP);
    const bool was_stopped = wait_until_stopped(pid, 10000);
    EXPECT_TRUE(was_stopped);
    const int erased = count_requests(server, "avr_erase");
    EXPECT_EQ(1, erased);                                         // the module in hand only
    EXPECT_EQ(64 * erased, count_requests(server, "avr_write"));  // and that one whole
    kill(pid, SIGINT);  // taken when the run goes on: between two modules
    kill(pid, SIGCONT);
    run.join();
    EXPECT_EQ(130, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.out.find("Z-0 slot 1 QBX71 SN 1.2 -> 3.0: flashed"));
    EXPECT_NE(std::string::npos, result.out.find("Z-0 slot 2 QBX71 SN 1.2 -> 3.0: not started: "
                                                 "the run was interrupted"));
    EXPECT_NE(std::string::npos, result.out.find("\nflashed: 1, current: 0, refused: 0, failed: "
                                                 "0, not started: 5\n"));
    EXPECT_EQ(1, count_requests(server, "avr_erase"));
    discard_sim(&server);
}

// A crate server that serves fewer connections than --jobs opens: the summary names the
// likely cause (the modules used to fail with "Connection lost" and nothing more).
// Under the open-files limit, crates failed "no process could be started for the crate"
// with no word of the limit; the limit is named, with what to do.
TEST(QbxmodFlashJobs, OpenFilesLimitIsNamed) {
    SimServer server;
    ASSERT_TRUE(start_parallel_lab(&server));
    // Descriptors the test's runner passes on are closed first: eight are then room for the
    // plan and a crate's process or two, wherever the test runs.
    const char *limited =
        "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && "
        "eval \"exec $fd>&-\"; done 2>/dev/null; ulimit -n 8 && exec \"$@\"";
    const ProcessResult result =
        run_process({"bash", "-c", limited, "sh", QBXMOD_BIN, "flash", "--yes", "--all", "--jobs",
                     "8", server.dir + "/fw.bin"},
                    {"", client_environment(server), {}});
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos,
              result.out.find("no process could be started for the crate: Too many open files "
                              "(the open-files limit, ulimit -n: raise it), or run with a lower "
                              "--jobs\n"))
        << result.out;
    discard_sim(&server);
}

// Crates that could not be opened used to go uncounted, so that the advice depended on
// whether the crates or their modules met the limit first. Which of them meet it depends on
// the moment each asks (the run's own connections close while the crates' processes open
// theirs); with two connections allowed some always fail, and the advice is given whichever.
TEST(QbxmodFlashJobs, ConnectionLimitIsNamedAsTheLikelyCause) {
    SimServer server;
    server.options = {"--max-connections", "2"};
    ASSERT_TRUE(start_parallel_lab(&server));
    const ProcessResult result = flash_in(server, {"--all", "--jobs", "8"});
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos,
              result.out.find(" could not be opened with --jobs 8: the crate server may limit its "
                              "connections; run again with a lower --jobs\n"))
        << result.out;
    discard_sim(&server);
}

}  // namespace

namespace {

// The crates' processes of a qbxmod flash --jobs run, once it has started one.
std::vector<pid_t> crate_processes(pid_t parent) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                       "/children");
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

// SIGKILL of the parent used to leave its crates' processes writing module after module for
// seconds, with no report. They now finish the modules in hand and start no other.
TEST(QbxmodFlashJobs, KilledParentLeavesNoModuleHalfWrittenAndStartsNoOther) {
    SimServer server;
    ASSERT_TRUE(start_parallel_lab(&server));
    const std::vector<unsigned char> before = state_flash(server, "P-0", 1);
    std::atomic<pid_t> pid{0};
    ProcessResult result{};
    std::thread run([&] { result = flash_in(server, {"--all", "--jobs", "4"}, &pid); });
    for (int wait = 0; wait < 10000 && count_requests(server, "avr_write") < 10; ++wait)
        usleep(1000);
    kill(pid, SIGKILL);
    const int erased_at_kill = count_requests(server, "avr_erase");
    run.join();  // the crates' processes hold its standard error: they have ended too
    EXPECT_EQ(128 + SIGKILL, result.status);
    const int erased = count_requests(server, "avr_erase");
    EXPECT_LE(erased, erased_at_kill + 4);  // at most the modules in hand when it came
    EXPECT_LT(erased, 16);
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
    // Every module is either written whole (current now) or untouched.
    const nlohmann::json plan =
        nlohmann::json::parse(flash_in(server, {"--all", "--dry-run", "--json"}).out);
    int current = 0;
    for (const nlohmann::json &module : plan["modules"]) {
        const std::string crate = module["crate"];
        const int slot = module["slot"];
        if (module["action"] == "current") {
            ++current;
            continue;
        }
        EXPECT_EQ("planned", module["action"]) << crate << slot;
        EXPECT_EQ(before, state_flash(server, crate, slot)) << crate << slot;
    }
    EXPECT_EQ(erased, current);
    discard_sim(&server);
}

// A crate's process killed in the middle of a module: the module used to be summed up as
// "nothing was erased" with no rescue image. It is reported with the image that waits, and
// the same command resumes it.
TEST(QbxmodFlashJobs, CrateProcessKilledMidModuleIsReportedWithItsRescueImage) {
    SimServer server;
    ASSERT_TRUE(start_qbx71_lab(&server, "K-", 1, 3, 3));
    std::atomic<pid_t> pid{0};
    ProcessResult result{};
    std::thread run([&] { result = flash_in(server, {"--all", "--jobs", "2", "--json"}, &pid); });
    // Slot 1's write is under way (a module takes 64 writes).
    for (int wait = 0; wait < 10000 && count_requests(server, "avr_write") < 10; ++wait)
        usleep(1000);
    std::vector<pid_t> children;
    for (int wait = 0; wait < 10000 && children.empty(); ++wait) {
        children = crate_processes(pid);
        if (children.empty()) usleep(1000);
    }
    if (!children.empty()) kill(children[0], SIGKILL);
    run.join();
    ASSERT_EQ(1u, children.size());
    EXPECT_EQ(1, result.status) << result.err;
    const std::vector<std::string> images = rescue_images(rescue_folder(server));
    ASSERT_EQ(1u, images.size());
    const nlohmann::json modules = nlohmann::json::parse(result.out)["modules"];
    ASSERT_EQ(3u, modules.size());
    EXPECT_EQ("failed", modules[0]["action"]);
    EXPECT_EQ(images[0], modules[0]["rescue_image"]);
    // The signal's name is the system's text.
    const std::string killed = " (the process was killed by signal 9 (";
    EXPECT_EQ(0u, modules[0]["error"].get<std::string>().find(
                      "interrupted: rescue image " + images[0] +
                      " waits; run the same command again: it resumes" + killed))
        << modules[0]["error"];
    EXPECT_EQ(nullptr, modules[1]["rescue_image"]);
    EXPECT_EQ(
        "its crate's process ended (killed by signal 9 (Killed)) before this module; "
        "nothing was erased (read back)",
        modules[1]["error"]);
    const nlohmann::json history = nlohmann::json::parse(
        run_process({QBXMOD_BIN, "history", "--json"}, {"", client_environment(server), {}}).out);
    ASSERT_EQ(1u, history.size());
    EXPECT_EQ("interrupted", history[0]["outcome"]);
    EXPECT_EQ(1, history[0]["slot"]);
    EXPECT_EQ(128 + SIGKILL, history[0]["code"]);

    const ProcessResult plan = flash_in(server, {"--all", "--dry-run"});
    EXPECT_NE(std::string::npos, plan.out.find("    resuming from its rescue image")) << plan.out;
    const ProcessResult again = flash_in(server, {"--all", "--jobs", "2"});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    EXPECT_NE(std::string::npos, again.out.find("flashed: 3, current: 0"));
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
    discard_sim(&server);
}

// A crate's process killed after its module verified and before its history line: the
// module used to be reported as "nothing was erased", absent from the history and so from the
// rollback. The parent reads it back, reports and records the truth.
TEST(QbxmodFlashJobs, CrateProcessKilledAfterTheVerifyIsReadBackRecordedAndRolledBack) {
    SimServer server;
    ASSERT_TRUE(start_qbx71_lab(&server, "V-", 2, 2, 0));
    const std::vector<unsigned char> before = state_flash(server, "V-0", 1);
    ProcessOptions killing{"", client_environment(server), {}};
    killing.environment.push_back("QBX_TEST_KILL_AFTER_VERIFY=1");
    const ProcessResult result =
        run_process({QBXMOD_BIN, "flash", "--yes", "--all", "--jobs", "2", "--json", "--backup-dir",
                     server.dir + "/backups", server.dir + "/fw.bin"},
                    killing);
    EXPECT_EQ(1, result.status) << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    ASSERT_EQ(4u, report["modules"].size());
    for (const nlohmann::json &module : report["modules"]) {
        const bool first = module["slot"] == 1;  // each crate's process died after it
        EXPECT_EQ(first ? "flashed" : "failed", module["action"]) << module;
        // As text: a module that ended otherwise has no warning to index, nor an error string.
        const std::string said = (first ? module["warnings"] : module["error"]).dump();
        EXPECT_NE(std::string::npos, said.find(first ? "written and verified, not recorded"
                                                     : "nothing was erased (read back)"))
            << said;
    }
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());

    const ProcessOptions plain{"", client_environment(server), {}};
    const std::string run = report["run"];
    const nlohmann::json lines = nlohmann::json::parse(
        run_process({QBXMOD_BIN, "history", "--json", "--run", run}, plain).out);
    ASSERT_EQ(2u, lines.size());
    for (const nlohmann::json &line : lines) {
        EXPECT_EQ("verified", line["outcome"]);
        EXPECT_EQ(1, line["slot"]);
        EXPECT_NE(nullptr, line["backup"]);
    }
    const ProcessResult back = run_process({QBXMOD_BIN, "rollback", "--yes", "--json", run}, plain);
    EXPECT_EQ(0, back.status) << back.out << back.err;
    EXPECT_EQ(2, nlohmann::json::parse(back.out)["counts"]["flashed"]) << back.out;
    EXPECT_EQ(before, state_flash(server, "V-0", 1));
    discard_sim(&server);
}

}  // namespace
