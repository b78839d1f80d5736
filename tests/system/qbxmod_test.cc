// qbxmod against the simulated crate server: the listing with and without --modules, the
// inspection of files, backups, and restores with their refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "rescue_line.h"
#include "sim_server.h"

namespace {

// Every kind, an empty slot, an unidentified module, a foreign module ID, an invalid block,
// an erased QBX88 and a module whose open fails; a crate without modules.
const char LISTED_CRATES[] = R"({"crates": [
  {"serial": "QM-1", "slots": {
    "1": {"kind": "QBX61", "image": {"serial": "S61", "version": [1, 1]}},
    "2": {"kind": "QBX62", "image": {"serial": "S62"}},
    "3": {"kind": "QBX153", "image": {"serial": "S153"}},
    "4": {"kind": "QBX83", "image": {"serial": "S83"}},
    "5": {"kind": "QBX71", "image": {"serial": "S\u0007ring"}},
    "6": {"kind": "QBX72", "image": {"serial": "S72"}},
    "7": {"kind": "QBX73", "image": {"serial": "S73", "bad_crc": true}},
    "8": {"kind": "QBX88"},
    "10": "unidentified",
    "11": {"mid": "0x1234"},
    "12": {"kind": "QBX71", "image": {"serial": "S12"}, "faults": {"open": 12}}}},
  {"serial": "QM-2"}]})";

class Qbxmod : public testing::Test {
protected:
    // Each test either starts a simulator or sets server_.dir by hand; discard_sim runs after
    // every test in both cases.
    void TearDown() override { discard_sim(&server_); }

    // The binary goes in front of the arguments. The process runs in server_.dir with the
    // simulator's client environment, which is why the tests can pass bare file names such as
    // "fifo" or "short62.bin" and see them echoed back in the output.
    ProcessResult qbxmod(std::vector<std::string> args) {
        args.insert(args.begin(), QBXMOD_BIN);
        return run_process(args, {server_.dir, client_environment(server_), {}});
    }

    // Takes a snapshot of every file under the simulator's state folder as a map from path to
    // bytes. Comparing two snapshots with == proves that a command changed no module, because a
    // single differing byte or an added or missing file makes the maps unequal.
    std::map<std::string, std::vector<unsigned char>> state_files() {
        std::map<std::string, std::vector<unsigned char>> files;
        for (const std::string &path : files_in(server_.dir + "/state"))
            files[path] = read_file(path);
        return files;
    }

    SimServer server_;
};

// Listing without --modules reports each slot from its module ID alone. Slot 9 is absent from the
// config and so absent from the table, and QM-2 has no slots, so it gets one "(no module)" row.
TEST_F(Qbxmod, ListShowsTheSlotsAndTouchesNoModule) {
    ASSERT_TRUE(start_sim(&server_, LISTED_CRATES));
    const ProcessResult table = qbxmod({"list"});
    EXPECT_EQ(0, table.status);
    EXPECT_EQ("", table.err);
    EXPECT_EQ(
        "CRATE  SLOT  MODULE ID  KIND          NOTE\n"
        "QM-1   1     0x3d3d     QBX61\n"
        "QM-1   2     0x3e3e     QBX62\n"
        "QM-1   3     0x9999     QBX153\n"
        "QM-1   4     0x5353     QBX83\n"
        "QM-1   5     0x4747     QBX71\n"
        "QM-1   6     0x4848     QBX72\n"
        "QM-1   7     0x4949     QBX73\n"
        "QM-1   8     0x5858     QBX88\n"
        "QM-1   10    0xffff     unidentified\n"
        "QM-1   11    0x1234     unknown\n"
        "QM-1   12    0x4747     QBX71\n"
        "QM-2   -     (no module)\n",
        table.out);

    // --csn QM-1 keeps one crate with its 11 configured slots (1 to 8, 10, 11, 12). The JSON array
    // is therefore indexed by position, not by slot number: slots[8] is slot 10, slots[9] is slot
    // 11 with its foreign ID 0x1234, and slots[0] has no "module" member because nothing was read.
    const ProcessResult json = qbxmod({"list", "--json", "--csn", "QM-1"});
    EXPECT_EQ(0, json.status);
    const nlohmann::json document = nlohmann::json::parse(json.out);
    ASSERT_EQ(1u, document["crates"].size());
    const nlohmann::json &slots = document["crates"][0]["slots"];
    ASSERT_EQ(11u, slots.size());
    EXPECT_EQ(10, slots[8]["slot"]);
    EXPECT_EQ("unidentified", slots[8]["kind"]);
    EXPECT_EQ(0x1234, slots[9]["mid"]);
    EXPECT_FALSE(slots[0].contains("module"));
    // No avr_open request reaching the server is what shows that a plain listing touched no
    // module.
    EXPECT_EQ(0, count_requests(server_, "avr_open"));
}

// With --modules, every identified module is opened and its info block read. Snapshots taken
// before and after, plus zero erase and write requests, show that the reading leaves the flash as
// it was.
TEST_F(Qbxmod, ListModulesReadsEachBlockAndChangesNothing) {
    ASSERT_TRUE(start_sim(&server_, LISTED_CRATES));
    const auto before = state_files();
    // A module that cannot be opened and waits for its update to finish: its error row
    // used to leave the mark out.
    std::filesystem::create_directories(rescue_folder(server_));
    // The rescue image is an empty file named after crate QM-1, slot 12 and a timestamp. Its
    // content does not matter here: its name alone must make the error row of slot 12 end with
    // "(rescue image waiting)".
    write_file(rescue_folder(server_) + "/QM-1_slot12_20261201T000000Z.bin", {});
    const ProcessResult table = qbxmod({"list", "--modules", "--csn", "QM-1"});
    // Exit status 1 comes from slot 12, whose configured open fault 12 makes it fail. The other
    // rows still print, so one broken module does not stop the listing.
    EXPECT_EQ(1, table.status);  // the module whose open fails
    const std::string lines[] = {
        "QM-1   1     0x3d3d     QBX61         S61        1.1      2026-12-11  valid",
        "QM-1   5     0x4747     QBX71         S\\x07ring  1.2      2026-12-11  valid",
        "QM-1   8     0x5858     QBX88                                         no QBX88 info block",
        "QM-1   12    0x4747     QBX71         error: cannot open the module. Error 12: Module "
        "device fault!  (rescue image waiting)",
    };
    // Each expected row is searched for with its trailing newline, so a row that matches only as a
    // prefix of a longer line fails.
    for (const std::string &line : lines)
        EXPECT_NE(std::string::npos, table.out.find(line + "\n")) << line;
    // Slot 7 is configured with bad_crc, so its row reports the invalid CRC. Only the text up to
    // "0x" is checked, which leaves the computed value free.
    EXPECT_NE(std::string::npos, table.out.find("  invalid CRC 0x"));

    // Without --csn both crates are listed. QM-1 still comes first, so the same positional indexes
    // apply: 6 is slot 7 (bad CRC), 7 is the erased QBX88, 8 is the unidentified slot 10 and 10 is
    // slot 12 with its open error.
    const ProcessResult json = qbxmod({"list", "--modules", "--json"});
    EXPECT_EQ(1, json.status);
    const nlohmann::json document = nlohmann::json::parse(json.out);
    const nlohmann::json &slots = document["crates"][0]["slots"];
    EXPECT_EQ("S61", slots[0]["module"]["serial"]);
    EXPECT_EQ("1.1", slots[0]["module"]["version"]);
    EXPECT_EQ("invalid_crc", slots[6]["module"]["block"]);
    EXPECT_EQ("no_info_block", slots[7]["module"]["block"]);
    EXPECT_FALSE(slots[8].contains("module"));  // unidentified: never opened
    EXPECT_EQ("cannot open the module. Error 12: Module device fault!", slots[10]["error"]);
    EXPECT_TRUE(document["failed"]);
    EXPECT_EQ(0, count_requests(server_, "avr_erase") + count_requests(server_, "avr_write"));
    EXPECT_EQ(before, state_files());
}

// Slot 3 is given write fault 12 so that the flash run below fails partway and leaves a rescue
// image. QM-2 is given open fault 5 so that the listing also has a crate-level error to report.
TEST_F(Qbxmod, ListMarksAWaitingRescueImageAndReportsACrateThatFails) {
    ASSERT_TRUE(start_sim(&server_, R"({"crates": [
        {"serial": "QM-1", "slots": {"3": {"kind": "QBX71", "faults": {"write": 12}}}},
        {"serial": "QM-2", "faults": {"open": 5}}]})"));
    write_file(server_.dir + "/fw.bin", build_firmware_image(image_of_kind("QBX71")));
    // The status of this flash run is not checked. Only its side effect, exactly one rescue image
    // in the rescue folder, is asserted below.
    run_process({QBXMODFLASH_BIN, "--csn", "QM-1", server_.dir + "/fw.bin"},
                {"", client_environment(server_), {}});
    const ProcessResult table = qbxmod({"list"});
    // Status 1 is caused by QM-2 failing to open. The waiting rescue image by itself is shown as a
    // note, not as an error.
    EXPECT_EQ(1, table.status);
    const std::vector<std::string> images = rescue_images(rescue_folder(server_));
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ(
        "CRATE  SLOT  MODULE ID  KIND   NOTE\n"
        "QM-1   3     0x4747     QBX71  rescue image waiting\n"
        "QM-2   -     error: cannot open the crate. Error 5: No such crate!\n"
        "\n"
        "Rescue images waiting (the next update of the module resumes from them; 'qbxmod "
        "restore --csn CRATE --slot N IMAGE' writes one now):\n"
        "  QM-1 slot 3: " +
            images[0] + "\n",
        table.out);
    // In JSON the waiting image is attached to its slot under rescue_images, with the same path as
    // the one listed in the table's footer.
    const nlohmann::json json = nlohmann::json::parse(qbxmod({"list", "--json"}).out);
    EXPECT_EQ(images[0], json["crates"][0]["slots"][0]["rescue_images"][0]);
}

// Odd files are refused at once (a FIFO used to hang the open, a directory gave a size of
// 9223372036854775807 bytes); a QBX62 file tells its preserved region.
TEST_F(Qbxmod, InfoAndRestoreOfOddFiles) {
    // No simulator is started: info reads only local files, and the restore below is refused
    // before any crate is reached.
    server_.dir = make_temp_dir();
    ASSERT_EQ(0, mkfifo((server_.dir + "/fifo").c_str(), 0600));
    mkdir((server_.dir + "/folder").c_str(), 0700);
    ImageSpec qbx62;
    qbx62.kind = find_module_kind("QBX62");
    // Cutting the QBX62 image to 4096 bytes (0x1000) makes it stop exactly where the preserved
    // region begins. The region, 0x1000 to 0x1800, is 0x800 = 2048 bytes, and it lies wholly
    // beyond the file's end.
    qbx62.size = 4096;
    write_file(server_.dir + "/short62.bin", build_firmware_image(qbx62));
    const ProcessResult info = qbxmod({"info", "fifo", "folder", "short62.bin"});
    // The overall status is 1 because the FIFO and the directory fail, even though short62.bin is
    // readable.
    EXPECT_EQ(1, info.status);
    EXPECT_NE(std::string::npos, info.out.find("fifo: cannot be read: not a regular file\n"));
    EXPECT_NE(std::string::npos, info.out.find("folder: cannot be read: not a regular file\n"));
    EXPECT_NE(std::string::npos,
              info.out.find("  preserved:  0x1000 to 0x1800 (2048 bytes), beyond the file's end"));
    const nlohmann::json json =
        nlohmann::json::parse(qbxmod({"info", "--json", "short62.bin"}).out);
    EXPECT_EQ(false, json["files"][0]["preserved"]["in_file"]);
    // Restore checks the image file before it uses the crate named "X", so the refusal here has
    // nothing to do with the crate. Status 3 is the refusal status, while 2 is reserved for
    // command-line mistakes.
    const ProcessResult restore = qbxmod({"restore", "--csn", "X", "--slot", "1", "fifo"});
    EXPECT_EQ(3, restore.status);
    EXPECT_EQ("Error! Cannot open image file fifo: not a regular file.\n", restore.err);
}

// Without a crate server, list --json used to print nothing on standard output.
TEST_F(Qbxmod, ListJsonWithoutAServerAndVersions) {
    server_.dir = make_temp_dir();
    // The environment holds only an endpoint where no server is expected, so the connection must
    // fail. The test checks that stdout still carries a JSON document marked failed.
    const ProcessResult result =
        run_process({QBXMOD_BIN, "list", "--json"}, {"", {"QBXD_ENDPOINT=127.0.0.1:1"}, {}});
    EXPECT_EQ(1, result.status);
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_TRUE(document["failed"]);
    // find returning 0 means the error text begins with this message. Whatever follows it is left
    // unchecked.
    EXPECT_EQ(0u, document["error"].get<std::string>().find("Cannot open connection with qbxd."));
    // Each of the three programs must print a version line ending in " 0.1.0".
    for (const char *program : {QBXMOD_BIN, QBXD_SIM_BIN, QBXFWGEN_BIN}) {
        const ProcessResult version = run_process({program, "--version"});
        EXPECT_EQ(0, version.status);
        EXPECT_NE(std::string::npos, version.out.find(" 0.1.0\n")) << program;
    }
}

TEST_F(Qbxmod, ListOfAnUnlistedCrateFails) {
    ASSERT_TRUE(start_sim(&server_, LISTED_CRATES));
    // A --csn naming a crate that the server does not list is an error with status 1, not an empty
    // listing.
    const ProcessResult result = qbxmod({"list", "--csn", "NOPE"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("qbxmod list: the crate server lists no crate NOPE\n", result.err);
}

TEST_F(Qbxmod, InfoTellsWhatEachFileHolds) {
    server_.dir = make_temp_dir();
    std::vector<std::string> args = {"info", "--json"};
    // One generated image per entry in module_kinds, passed in that same order. This lets files[i]
    // be matched to module_kinds[i] below, and the 8u assertion pins how many kinds there are.
    for (const ModuleKind &kind : module_kinds) {
        const std::string path = server_.dir + "/" + kind.name + ".bin";
        ASSERT_EQ(0,
                  run_process({QBXFWGEN_BIN, "--kind", kind.name, "--serial", "SN-F", "-o", path})
                      .status);
        args.push_back(path);
    }
    ProcessResult result = qbxmod(args);
    EXPECT_EQ(0, result.status);
    const nlohmann::json files = nlohmann::json::parse(result.out)["files"];
    ASSERT_EQ(8u, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(module_kinds[i].name);
        EXPECT_EQ(module_kinds[i].name, files[i]["kind"]);
        // The image size in bytes is twice the kind's flash size in words. For QBX71 the output
        // below shows 131072 bytes, so that kind has 65536 words.
        EXPECT_EQ(2 * module_kinds[i].flash_words, files[i]["size"]);
        EXPECT_TRUE(files[i]["size_ok"]);
        EXPECT_TRUE(files[i]["crc_valid"]);
        EXPECT_EQ("SN-F", files[i]["serial"]);
    }

    // A junk file and a file larger than the kind's flash.
    write_file(server_.dir + "/junk.bin", std::vector<unsigned char>(9000, 0x5A));
    // The QBX61 image is padded with 0xFF to 8193 bytes, one byte past the 8192 that info gives as
    // the top of the accepted range. The file is still recognised, but its size is flagged as
    // outside.
    std::vector<unsigned char> large = read_file(server_.dir + "/QBX61.bin");
    large.resize(8193, 0xFF);
    write_file(server_.dir + "/large.bin", large);
    result = qbxmod({"info", server_.dir + "/QBX71.bin", server_.dir + "/junk.bin",
                     server_.dir + "/large.bin"});
    // Status 1 comes from the junk file and the oversized file. The valid QBX71 file is still
    // reported in full.
    EXPECT_EQ(1, result.status);
    // files[4] is QBX71 in module_kinds order, so its date and SHA-256 come from the JSON run. The
    // comparison stops just after the first "0x", the start of the CRC value, so the value itself
    // is left unchecked.
    EXPECT_EQ(server_.dir + "/QBX71.bin: QBX71 firmware, ver = 1.2, date = " +
                  files[4]["date"].get<std::string>() + "\n  file:       raw image, SHA-256 " +
                  files[4]["file_sha256"].get<std::string>() + "\n  image:      SHA-256 " +
                  files[4]["file_sha256"].get<std::string>() +
                  "\n"
                  "  size:       131072 bytes, within 172 to 131072\n"
                  "  info block: CRC valid (0x",
              result.out.substr(0, result.out.find("0x") + 2));
    EXPECT_NE(std::string::npos,
              result.out.find(server_.dir +
                              "/junk.bin: not firmware of any supported kind (9000 bytes)\n"));
    EXPECT_NE(std::string::npos,
              result.out.find("  size:       8193 bytes, OUTSIDE the accepted 203 to 8192\n"));
}

// A backup of every module, a failed update of every module, and each backup restored:
// every module is back byte for byte.
TEST_F(Qbxmod, BackupThenRestoreAfterAFailedUpdate) {
    // Slot i+1 holds kinds[i]. Each slot gets its own seed, so the four flashes differ and a
    // backup restored into the wrong slot would show up.
    const std::string kinds[] = {"QBX62", "QBX71", "QBX83", "QBX88"};
    // The lambda builds the crate config with the same fault text on every slot. The fault text is
    // an empty string for a server without faults.
    auto config = [&](const std::string &faults) {
        std::string slots;
        for (int i = 0; i < 4; ++i)
            slots += std::string(i ? "," : "") + "\"" + std::to_string(i + 1) + R"(": {"kind": ")" +
                     kinds[i] + R"(", "image": {"serial": "OWN", "seed": )" + std::to_string(i) +
                     R"(}, "faults": {)" + faults + "}}";
        return R"({"crates": [{"serial": "QB", "slots": {)" + slots + "}}]}";
    };
    // The write fault after 1024 words lets each update below erase and write part of the flash
    // before failing. That is what makes the later restore necessary.
    ASSERT_TRUE(start_sim(&server_, config(R"("write": 12, "write_after_words": 1024)")));
    const auto original = state_files();
    ProcessResult result = qbxmod({"backup", "--all", "-o", "saved"});
    EXPECT_EQ(0, result.status) << result.err;
    // The backup of a slot: the one image whose name starts with its crate, slot and kind
    // (its record, NAME.json, stands beside it).
    auto backup_of = [&](int slot) {
        const std::string prefix =
            server_.dir + "/saved/QB_slot" + std::to_string(slot) + "_" + kinds[slot - 1] + "_";
        std::vector<std::string> found;
        for (const std::string &path : rescue_images(server_.dir + "/saved"))
            if (path.rfind(prefix, 0) == 0) found.push_back(path);
        return found;
    };
    std::map<int, std::string> backups;
    for (int slot = 1; slot <= 4; ++slot) {
        ASSERT_EQ(1u, backup_of(slot).size());
        // The chained assignment both records the backup path for the restore step and keeps a
        // local copy of it for the checks in this loop.
        const std::string file = backups[slot] = backup_of(slot)[0];
        EXPECT_EQ(state_flash(server_, "QB", slot), read_file(file)) << file;
        ImageSpec image_spec;
        image_spec.kind = find_module_kind(kinds[slot - 1]);
        image_spec.version = {9, 9};
        write_file(server_.dir + "/fw.bin", build_firmware_image(image_spec));
        // Each update uses --all with an image of this slot's kind and is expected to end with
        // status 249 because of the configured write fault.
        EXPECT_EQ(249, run_process({QBXMODFLASH_BIN, "--all", server_.dir + "/fw.bin"},
                                   {"", client_environment(server_), {}})
                           .status);
    }
    // The snapshots differ, which proves the failed updates really changed the flash. Without this
    // check the final equality would prove nothing.
    EXPECT_NE(original, state_files());

    // --all says which slots it passes by, in their place among the saved ones (a crate's
    // lines wait for one sync of the folder).
    stop_sim(&server_);
    std::string passing = config("");
    // rfind finds the closing "}}]}" of the slots object. The config ends with `{}}}}]}`, so the
    // two extra slots are inserted right after the last slot's `{}}`, which keeps the JSON valid.
    passing.insert(passing.rfind("}}]}"), R"(, "9": "unidentified", "10": {"mid": "0x1234"})");
    ASSERT_TRUE(start_sim(&server_, passing));
    result = qbxmod({"backup", "--all", "-o", "passing"});
    // Comparing positions checks the order of the lines. If the slot 9 line were missing, find
    // would return npos and EXPECT_LT would still pass, so the next assertion checks that the line
    // exists.
    EXPECT_LT(result.out.find("Crate QB, slot 4, QBX88: 131072 bytes saved to "),
              result.out.find("Crate QB, slot 9: passed by: the module is not identified\n"));
    EXPECT_NE(std::string::npos,
              result.out.find("Crate QB, slot 9: passed by: the module is not identified\n"));
    EXPECT_NE(std::string::npos,
              result.out.find("Crate QB, slot 10: passed by: module ID 0x1234 is of no "
                              "supported kind\n"));
    stop_sim(&server_);
    // The faulty config is restored so that slot 2's flash can be compared against the original
    // snapshot after backups that only read.
    ASSERT_TRUE(start_sim(&server_, config(R"("write": 12, "write_after_words": 1024)")));

    // A named slot without a module of a supported kind is an error.
    result = qbxmod({"backup", "--csn", "QB", "--slot", "9"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Crate QB, slot 9: the slot is empty\n", result.err);

    // A second backup into the same folder adds a file, within the same second too.
    result = qbxmod({"backup", "--csn", "QB", "--slot", "2", "-o", "saved"});
    EXPECT_EQ(0, result.status) << result.err;
    // Two backups of slot 2, possibly made within the same second, must end up as two distinct
    // files.
    EXPECT_EQ(2u, backup_of(2).size());
    // The first backup still holds the original flash of slot 2. Later backups into the same
    // folder did not overwrite it.
    EXPECT_EQ(original.at(server_.dir + "/state/QB-2.flash"), read_file(backups[2]));
    result = qbxmod({"backup", "--csn", "QB", "--slot", "2", "-o", "saved/named.bin"});
    EXPECT_EQ(0, result.status) << result.err;
    // A second backup to the same explicit file name is refused with status 1 because the file
    // already exists and --force was not given.
    result = qbxmod({"backup", "--csn", "QB", "--slot", "2", "-o", "saved/named.bin"});
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos, result.err.find("exists and is kept (--force replaces it)"));

    stop_sim(&server_);
    // A server without faults lets each restore write in full. After the four restores, the state
    // must match the original snapshot byte for byte.
    ASSERT_TRUE(start_sim(&server_, config("")));
    for (int slot = 1; slot <= 4; ++slot) {
        result = qbxmod({"restore", "--csn", "QB", "--slot", std::to_string(slot), backups[slot]});
        EXPECT_EQ(0, result.status) << result.err;
    }
    EXPECT_EQ(original, state_files());
}

// Restore refuses, with the module untouched, whatever is not this module's image.
// A backup whose folder cannot be synced is not saved: a new file goes again (with --force
// too, which used to keep the files of --all as if it had replaced earlier ones), and an
// earlier file that -o FILE --force replaced stays. Nothing is told saved.
TEST_F(Qbxmod, BackupIntoAFolderThatCannotBeSyncedTellsNothingSaved) {
#ifdef __SANITIZE_ADDRESS__
    // LD_PRELOAD must load before the sanitizer's runtime, so this test cannot run under
    // AddressSanitizer.
    GTEST_SKIP() << "a preloaded library comes before the sanitizer's runtime";
#endif
    ASSERT_TRUE(start_sim(&server_, R"({"crates": [{"serial": "QS", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "A"}},
        "2": {"kind": "QBX62", "image": {"serial": "B"}}}}]})"));
    mkdir((server_.dir + "/kept").c_str(), 0700);
    write_file(server_.dir + "/kept/earlier.bin", {1, 2, 3});
    // files_after lists the names expected in the case's folder afterwards, in the order files_in
    // returns them.
    struct Case {
        std::string folder;
        std::vector<std::string> args;
        std::vector<std::string> files_after;  // in the folder, by name
    };
    const Case cases[] = {
        {"all", {"--all", "-o", "all"}, {}},
        {"forced", {"--all", "--force", "-o", "forced"}, {}},
        {"one", {"--csn", "QS", "--slot", "1", "-o", "one/new.bin"}, {}},
        {"kept",
         {"--csn", "QS", "--slot", "1", "--force", "-o", "kept/earlier.bin"},
         {"earlier.bin", "earlier.bin.json"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {QBXMOD_BIN, "backup"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The folder of each case is created before the run so that -o can name it. For "kept" the
        // folder already exists and this mkdir fails harmlessly.
        mkdir((server_.dir + "/" + c.folder).c_str(), 0700);
        std::vector<std::string> environment = client_environment(server_);
        // The preloaded library makes the folder sync fail. The checks below expect an
        // Input/output error, an empty stdout and a status of 1 in every case.
        environment.push_back(std::string("LD_PRELOAD=") + FAILING_FOLDER_SYNC_LIB);
        const ProcessResult result = run_process(argv, {server_.dir, environment, {}});
        EXPECT_EQ(1, result.status) << c.folder << result.out << result.err;
        EXPECT_EQ("", result.out) << c.folder;
        EXPECT_NE(std::string::npos, result.err.find("slot 1: cannot save "))
            << c.folder << result.err;
        EXPECT_NE(std::string::npos, result.err.find(": Input/output error\n")) << result.err;
        std::vector<std::string> names;
        for (const std::string &path : files_in(server_.dir + "/" + c.folder))
            names.push_back(path.substr(path.rfind('/') + 1));
        // Only the "kept" case leaves files behind: the earlier.bin that --force was replacing,
        // and its .json record.
        EXPECT_EQ(c.files_after, names) << c.folder;
    }
}

TEST_F(Qbxmod, RestoreRefusesAnotherModulesImage) {
    ASSERT_TRUE(start_sim(&server_, R"({"crates": [{"serial": "QR", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "MINE"}}, "2": {"kind": "QBX62"}}}]})"));
    ImageSpec theirs;
    theirs.kind = find_module_kind("QBX71");
    theirs.serial = "THEIRS";
    write_file(server_.dir + "/theirs.bin", build_firmware_image(theirs));
    std::vector<unsigned char> small = build_firmware_image(theirs);
    // 171 bytes is one byte short of the 172-byte minimum that info gives for a QBX71 image, so
    // the file is refused as unsupported.
    small.resize(171);
    write_file(server_.dir + "/small.bin", small);
    write_file(server_.dir + "/junk.bin", std::vector<unsigned char>(9000, 0x5A));
    // A QBX62 backup cut to 4096 bytes used to "verify" with the preserved region erased.
    ImageSpec cut = theirs;
    cut.kind = find_module_kind("QBX62");
    cut.size = 4096;
    // 4096 bytes ends exactly at the start of the QBX62's preserved region at 0x1000. Writing it
    // would leave the region erased.
    write_file(server_.dir + "/short.bin", build_firmware_image(cut));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // its start
    } cases[] = {
        {{"--csn", "QR", "--slot", "1", "theirs.bin"},
         3,
         "Error! The module's serial is MINE, the image's THEIRS: the image holds another module's "
         "data."},
        {{"--csn", "QR", "--slot", "2", "theirs.bin"},
         3,
         "Error! Invalid module in slot. Module mid=0x3e3e"},
        {{"--csn", "QR", "--slot", "3", "theirs.bin"}, 3, "Error! Specified slot is empty!\n"},
        {{"--csn", "QX", "--slot", "1", "theirs.bin"},
         3,
         "Error! The crate server lists no crate QX.\n"},
        {{"--csn", "QR", "--slot", "1", "small.bin"}, 3, "Error! Unsupported firmware file...\n"},
        {{"--csn", "QR", "--slot", "1", "junk.bin"}, 3, "Error! Unsupported firmware file...\n"},
        {{"--csn", "QR", "--slot", "1", "none.bin"}, 3, "Error! Cannot open image file none.bin"},
        {{"--csn", "QR", "--slot", "2", "short.bin"},
         3,
         "Error! short.bin stops at 4096 bytes, short of the QBX62's preserved region (0x1000 to "
         "0x1800): writing it would erase the region."},
        {{"--csn", "QR", "theirs.bin"},
         2,
         "qbxmod restore: name the module with --csn and --slot\n"},
        {{"--csn", "QR", "--slot", "17", "theirs.bin"},
         2,
         "qbxmod restore: invalid slot number 17\n"},
    };
    const auto before = state_files();
    for (const Case &c : cases) {
        // The trace shows the image name and the --csn value. Several cases share "theirs.bin", so
        // the crate value tells them apart.
        SCOPED_TRACE(c.args.back() + " " + c.args[1]);
        std::vector<std::string> args = {"restore"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = qbxmod(args);
        EXPECT_EQ(c.status, result.status);
        // find returning 0 requires err to begin with the expected text. The rest of the message
        // is left free.
        EXPECT_EQ(0u, result.err.find(c.err)) << result.err;
    }
    // Across all the refusals, no state file changed and no erase request reached the server.
    EXPECT_EQ(before, state_files());
    EXPECT_EQ(0, count_requests(server_, "avr_erase"));

    // A rescue image waits for slot 1 with newer data: restoring an older image would drop it.
    ImageSpec mine = theirs;
    // mine carries slot 1's own serial, so the serial check passes and the only remaining reason
    // to refuse is the waiting rescue image.
    mine.serial = "MINE";
    ImageSpec newer = mine;
    // The rescue image carries different kept data and serial MINE2. Restoring mine.bin would
    // overwrite the flash that this waiting image still has to bring back.
    newer.keep = text_bytes("NEWER");
    newer.serial = "MINE2";
    std::filesystem::create_directories(rescue_folder(server_));
    const std::string waiting = rescue_folder(server_) + "/QR_slot1_20261201T000000Z.bin";
    write_file(waiting, build_firmware_image(newer));
    write_file(server_.dir + "/mine.bin", build_firmware_image(mine));
    ProcessResult refused = qbxmod({"restore", "--csn", "QR", "--slot", "1", "mine.bin"});
    EXPECT_EQ(3, refused.status);
    EXPECT_EQ(0u, refused.err.find("Error! Crate QR, slot 1: the rescue image " + waiting +
                                   " waiting for it holds other module data"))
        << refused.err;
    EXPECT_EQ(before, state_files());
    // The waiting image is removed so that the forced restore below faces only the serial
    // mismatch, the one the first case refused with status 3.
    std::filesystem::remove(waiting);

    // --force writes it all the same.
    const ProcessResult forced =
        qbxmod({"restore", "--force", "--csn", "QR", "--slot", "1", "theirs.bin"});
    EXPECT_EQ(0, forced.status);
    // With --force, the image of another module's serial is written anyway, and slot 1's flash
    // must equal it byte for byte.
    EXPECT_TRUE(build_firmware_image(theirs) == state_flash(server_, "QR", 1));
}

TEST_F(Qbxmod, CommandLine) {
    // No simulator is needed: every case is answered from the arguments alone, apart from the
    // --force case, where /dev/null is refused before any crate is reached.
    server_.dir = make_temp_dir();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start, err_start;
    } cases[] = {
        {{"--help"}, 0, "Usage: qbxmod COMMAND", ""},
        {{}, 2, "Usage: qbxmod COMMAND", ""},
        {{"list", "-h"}, 0, "Usage: qbxmod list", ""},
        {{"info", "--help"}, 0, "Usage: qbxmod info", ""},
        {{"backup", "-h"}, 0, "Usage: qbxmod backup", ""},
        {{"restore", "--help"}, 0, "Usage: qbxmod restore", ""},
        {{"frobnicate"}, 2, "", "qbxmod: unknown command 'frobnicate'"},
        {{"list", "--slot", "3"},
         2,
         "",
         "qbxmod list: unknown option --slot\nTry 'qbxmod list --help'.\n"},
        {{"info"}, 2, "", "qbxmod info: name at least one firmware file\n"},
        {{"backup", "--slot", "3"},
         2,
         "",
         "qbxmod backup: choose --csn CRATE --slot N, or --all\n"},
        {{"backup", "--csn"}, 2, "", "qbxmod backup: missing value of --csn\n"},
        // --force replaces a file, never a device (as root, /dev/null itself).
        {{"backup", "--csn", "QM-1", "--slot", "2", "-o", "/dev/null", "--force"},
         1,
         "",
         "qbxmod backup: /dev/null exists and is not a regular file; name a new file\n"},
        // A slot is digits only: "2O" used to back up (or restore) slot 2.
        {{"backup", "--csn", "QM-1", "--slot", "2O"},
         2,
         "",
         "qbxmod backup: invalid slot number 2O\n"},
        {{"restore", "--csn", "QM-1", "--slot", " 2", "f.bin"},
         2,
         "",
         "qbxmod restore: invalid slot number  2\n"},
        {{"list", "--modules=1"}, 2, "", "qbxmod list: option takes no value: --modules=1\n"},
        {{"list", "--mod=1"}, 2, "", "qbxmod list: option takes no value: --mod=1\n"},
    };
    // An empty out_start or err_start always matches at position 0, so such a field places no
    // demand on that stream.
    for (const Case &c : cases) {
        // The trace is the first one or two arguments, or "(none)" for the empty command line.
        SCOPED_TRACE(c.args.empty() ? "(none)"
                                    : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ProcessResult result = qbxmod(c.args);
        EXPECT_EQ(c.status, result.status);
        // Usage text goes to stdout even when the status is 2, as the empty command line shows.
        EXPECT_EQ(0u, result.out.find(c.out_start));
        EXPECT_EQ(0u, result.err.find(c.err_start)) << result.err;
    }
}

}  // namespace
