// A half-written module is known by what it holds, wherever it now sits: an update cut off
// and the module moved to another crate or swapped with another, the next update of any
// program ends as a clean update of the original module, or is refused with nothing erased.
// Never does a half-written state pass for a module's own data with status 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "rescue_line.h"
#include "sim_server.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The image members of a module of `kind` with data of its own in every region it has.
std::string own_data(const ModuleKind &kind, const std::string &serial) {
    return R"({"serial": ")" + serial + "\"" +
           (kind.keep_size ? R"(, "keep": "KEEP-)" + serial + "\"" : "") +
           (kind.save_size ? R"(, "preserved": "CAL-)" + serial + "\"" : "") + R"(, "seed": 3})";
}

// A module of `kind` in `slot` with the data of `serial` and `faults` (JSON members).
std::string slot_json(const ModuleKind &kind, int slot, const std::string &serial,
                      const std::string &faults = "") {
    return "\"" + std::to_string(slot) + R"(": {"kind": ")" + kind.name + R"(", "image": )" +
           own_data(kind, serial) + R"(, "faults": {)" + faults + "}}";
}

// Crate A with modules in slots 1 (SN-1) and 2 (SN-2), crate B with an empty slot 5.
std::string crates_json(const ModuleKind &kind, const std::string &faults_1 = "") {
    return R"({"crates": [{"serial": "A", "slots": {)" + slot_json(kind, 1, "SN-1", faults_1) +
           "," + slot_json(kind, 2, "SN-2") + R"(}}, {"serial": "B", "slots": {}}]})";
}

// The same modules after the one of slot 1 was moved to crate B, slot 5.
std::string moved_json(const ModuleKind &kind) {
    return R"({"crates": [{"serial": "A", "slots": {)" + slot_json(kind, 2, "SN-2") +
           R"(}}, {"serial": "B", "slots": {)" + slot_json(kind, 5, "SN-1") + "}}]}";
}

Bytes firmware(const ModuleKind &kind) {
    ImageSpec wanted;
    wanted.kind = &kind;
    wanted.version = {2, 0};
    wanted.serial = "SN71-TEMPLATE";
    wanted.keep = text_bytes("FILE-KEEP");
    wanted.pattern_seed = 7;
    return build_firmware_image(wanted);
}

ProcessResult run_in(const SimServer &server, std::vector<std::string> argv) {
    return run_process(argv, {"", client_environment(server), {}});
}

void move_state(const SimServer &server, const std::string &from, const std::string &to) {
    const std::string state = server.dir + "/state/";
    for (const char *suffix : {".flash.kind", ".flash"})
        std::filesystem::rename(state + from + suffix, state + to + suffix);
}

enum class Placement { same_slot, moved, swapped };
enum class Tool { classic, qbxmod, qbxmod_serial };

struct Where {
    std::string crate;
    int slot;
};

// A copy of a stopped server's directory (configuration, module state, rescue folder), for
// another run from the same state.
SimServer copy_of(const SimServer &stopped) {
    SimServer copy;
    copy.dir = make_temp_dir();
    std::filesystem::copy(stopped.dir, copy.dir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    chmod(rescue_folder(copy).c_str(), 0700);
    return copy;
}

// Runs `tool` on a copy of the stopped server `cut` (whose module SN-1 in crate A, slot 1 was
// cut off) after placing the modules, and checks that both end as a clean update would have
// left them (SN-2 untouched by --serial SN-1). A module left where it was, or moved, is named
// by its slot; swapped modules are updated with --all.
void check_case(const ModuleKind &kind, const SimServer &cut, Placement placement, Tool tool,
                const Bytes expected[2]) {
    SCOPED_TRACE(std::string(kind.name) + ", placement " +
                 std::to_string(static_cast<int>(placement)) + ", tool " +
                 std::to_string(static_cast<int>(tool)));
    SimServer server = copy_of(cut);
    const std::string path = server.dir + "/fw.bin";
    Where sn1 = {"A", 1}, sn2 = {"A", 2};
    std::string config = crates_json(kind);
    if (placement == Placement::moved) {
        move_state(server, "A-1", "B-5");
        sn1 = {"B", 5};
        config = moved_json(kind);
    } else if (placement == Placement::swapped) {
        move_state(server, "A-1", "swap");
        move_state(server, "A-2", "A-1");
        move_state(server, "swap", "A-2");
        sn1 = {"A", 2};
        sn2 = {"A", 1};
    }
    ASSERT_TRUE(start_sim(&server, config));
    const Bytes second_before = state_flash(server, sn2.crate, sn2.slot);
    const bool all = placement == Placement::swapped;
    const std::vector<std::string> target =
        all ? std::vector<std::string>{"--all"}
            : std::vector<std::string>{"--csn", sn1.crate, "--slot", std::to_string(sn1.slot)};
    std::vector<std::string> argv;
    if (tool == Tool::classic)
        argv = {QBXMODFLASH_BIN};
    else
        argv = {QBXMOD_BIN, "flash", "--yes"};
    if (tool == Tool::qbxmod_serial)
        argv.insert(argv.end(), {"--serial", "SN-1"});
    else
        argv.insert(argv.end(), target.begin(), target.end());
    argv.push_back(path);
    const ProcessResult result = run_in(server, argv);
    EXPECT_EQ(0, result.status) << result.out << result.err;
    EXPECT_TRUE(state_flash(server, sn1.crate, sn1.slot) == expected[0])
        << result.out << result.err;
    const bool second_written = all && tool != Tool::qbxmod_serial;
    EXPECT_TRUE(state_flash(server, sn2.crate, sn2.slot) ==
                (second_written ? expected[1] : second_before));
    // Only the image of SN-1 waited, and it is done with.
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
    discard_sim(&server);
}

// Every kind, its write cut off after 1, 2 and 3 blocks; the module then left in its slot,
// moved to another crate, or swapped with a module of its kind; then qbxmodflash, qbxmod
// flash --yes, or qbxmod flash --yes --serial of the cut module. The three programs run at
// once, each against a server of its own, to keep the matrix short.
TEST(ModuleIdentity, InterruptedModuleEndsCleanWhereverItSits) {
    for (const ModuleKind &kind : module_kinds) {
        const Bytes file = firmware(kind);
        // What a clean update leaves in each module.
        SimServer reference;
        ASSERT_TRUE(start_sim(&reference, crates_json(kind)));
        write_file(reference.dir + "/fw.bin", file);
        ASSERT_EQ(0,
                  run_in(reference, {QBXMODFLASH_BIN, "--all", reference.dir + "/fw.bin"}).status);
        const Bytes expected[2] = {state_flash(reference, "A", 1), state_flash(reference, "A", 2)};
        discard_sim(&reference);

        for (int blocks : {1, 2, 3}) {
            SCOPED_TRACE("cut after " + std::to_string(blocks) + " blocks");
            SimServer cut;
            ASSERT_TRUE(start_sim(&cut, crates_json(kind, R"("write": 12, "write_after_words": )" +
                                                              std::to_string(1024 * blocks))));
            write_file(cut.dir + "/fw.bin", file);
            ASSERT_NE(
                0, run_in(cut, {QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", cut.dir + "/fw.bin"})
                       .status);
            ASSERT_EQ(1u, rescue_images(rescue_folder(cut)).size());
            stop_sim(&cut);
            for (Placement placement :
                 {Placement::same_slot, Placement::moved, Placement::swapped}) {
                std::vector<std::thread> runs;
                for (Tool tool : {Tool::classic, Tool::qbxmod, Tool::qbxmod_serial})
                    runs.emplace_back(check_case, std::cref(kind), std::cref(cut), placement, tool,
                                      expected);
                for (std::thread &run : runs) run.join();
            }
            discard_sim(&cut);
        }
    }
}

// A lab for one case: crate A with modules SN-1 and SN-2 of a kind (crate B empty), the new
// firmware at `path`, and the flash a clean update gives SN-1.
struct Lab {
    const ModuleKind &kind;
    SimServer server;
    std::string path;
    Bytes expected;

    explicit Lab(const char *kind_name) : kind(*find_module_kind(kind_name)) {
        EXPECT_TRUE(start_sim(&server, crates_json(kind)));
        path = server.dir + "/fw.bin";
        write_file(path, firmware(kind));
        EXPECT_EQ(0, run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", path}).status);
        expected = state_flash(server, "A", 1);
        restart(crates_json(kind), true);
    }
    ~Lab() { discard_sim(&server); }

    ProcessResult run(const std::vector<std::string> &argv) const { return run_in(server, argv); }

    // Starts the server anew with `config`; `fresh`: the modules as configured, the rescue
    // folder emptied.
    void restart(const std::string &config, bool fresh = false) {
        stop_sim(&server);
        if (fresh) {
            std::filesystem::remove_all(server.dir + "/state");
            std::filesystem::remove_all(rescue_folder(server));
        }
        EXPECT_TRUE(start_sim(&server, config));
    }

    // An update of SN-1 (in A, slot 1) cut off after `blocks` blocks of its write (0: the
    // erase only), with firmware `file`; the fault is gone afterwards.
    void cut(int blocks, const std::string &file = "") {
        restart(crates_json(
            kind, R"("write": 12, "write_after_words": )" + std::to_string(1024 * blocks)));
        EXPECT_NE(
            0,
            run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", file.empty() ? path : file}).status);
        restart(crates_json(kind));
    }

    std::vector<std::string> images() const { return rescue_images(rescue_folder(server)); }
};

// The ways a half-written module escaped the journal or passed for the module's own data,
// and the refusals that had no way out, each as a lab would try it.
TEST(ModuleIdentity, HalfWrittenStatesNeverPassForTheModulesOwnData) {
    struct Case {
        const char *what;
        const char *kind;
        void (*check)(Lab &lab);
    };
    const Case cases[] = {
        // A cut module moved to another crate: listed with its image, then resumed there.
        {"moved", "QBX62",
         [](Lab &lab) {
             lab.cut(2);
             lab.restart(crates_json(lab.kind));
             move_state(lab.server, "A-1", "B-5");
             lab.restart(moved_json(lab.kind));
             const ProcessResult list = lab.run({QBXMOD_BIN, "list", "--json"});
             EXPECT_EQ(lab.images(), nlohmann::json::parse(list.out)["rescue_images_elsewhere"]
                                         .get<std::vector<std::string>>());
             const ProcessResult result = lab.run(
                 {QBXMOD_BIN, "flash", "--yes", "--json", "--csn", "B", "--slot", "5", lab.path});
             EXPECT_EQ(0, result.status) << result.err;
             const nlohmann::json module = nlohmann::json::parse(result.out)["modules"][0];
             EXPECT_EQ("rescue image", module["carried"]["preserved_region"]);
             EXPECT_EQ("SN-1", module["serial"]);
             EXPECT_TRUE(state_flash(lab.server, "B", 5) == lab.expected);
         }},
        // A rescue image cut short is not resumed from: nothing is erased, the image named.
        {"short rescue image", "QBX62",
         [](Lab &lab) {
             lab.cut(2);
             const std::string image = lab.images().at(0);
             Bytes bytes = read_file(image);
             bytes.resize(4096);
             write_file(image, bytes);
             const Bytes before = state_flash(lab.server, "A", 1);
             const ProcessResult result =
                 lab.run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", lab.path});
             EXPECT_NE(0, result.status);
             const std::string name = image.substr(image.rfind('/') + 1);
             EXPECT_NE(std::string::npos, result.err.find(name + " is not a whole image"))
                 << result.err;
             EXPECT_NE(std::string::npos,
                       result.err.find("'qbxmod restore --csn A --slot 1 BACKUP'"));
             EXPECT_TRUE(state_flash(lab.server, "A", 1) == before);
             EXPECT_EQ(1u, lab.images().size());
         }},
        // A backup of a half-written module says so, and restore refuses it.
        {"backup of a cut module", "QBX71",
         [](Lab &lab) {
             lab.cut(2);
             const std::string folder = lab.server.dir + "/backups";
             std::filesystem::create_directory(folder);
             const ProcessResult backup =
                 lab.run({QBXMOD_BIN, "backup", "--csn", "A", "--slot", "1", "-o", folder});
             EXPECT_EQ(0, backup.status);
             EXPECT_NE(std::string::npos, backup.err.find("last update did not finish"));
             const std::string file = rescue_images(folder).at(0);
             const nlohmann::json record = nlohmann::json::parse(read_file(file + ".json"));
             EXPECT_EQ("interrupted", record["state"]);
             EXPECT_EQ("SN-1", record["serial"]);
             const Bytes before = state_flash(lab.server, "A", 1);
             const ProcessResult restore =
                 lab.run({QBXMOD_BIN, "restore", "--csn", "A", "--slot", "1", file});
             EXPECT_EQ(3, restore.status);
             EXPECT_NE(std::string::npos, restore.err.find("taken from an interrupted module"));
             EXPECT_TRUE(state_flash(lab.server, "A", 1) == before);
         }},
        // No valid block: the warning stays in the report, and the file's serial is not
        // shown as the module's.
        {"warning kept", "QBX71",
         [](Lab &lab) {
             lab.restart(R"({"crates": [{"serial": "A", "slots": {"1": {"kind": "QBX71",
                 "image": {"serial": "SN-BAD", "bad_crc": true}}}}]})",
                         true);
             const ProcessResult plan =
                 lab.run({QBXMOD_BIN, "flash", "--dry-run", "--csn", "A", "--slot", "1", lab.path});
             EXPECT_EQ(std::string::npos, plan.out.find("SN71-TEMPLATE")) << plan.out;
             EXPECT_NE(std::string::npos, plan.out.find("(SN-BAD)")) << plan.out;
             EXPECT_NE(std::string::npos,
                       plan.out.find(" flash\n    Warning: crate A, slot 1: no valid"))
                 << plan.out;
             const ProcessResult result = lab.run(
                 {QBXMOD_BIN, "flash", "--yes", "--json", "--csn", "A", "--slot", "1", lab.path});
             EXPECT_EQ(0, result.status) << result.err;
             const nlohmann::json module = nlohmann::json::parse(result.out)["modules"][0];
             EXPECT_EQ("", module["serial"]);
             EXPECT_EQ("SN-BAD", module["serial_untrusted"]);
             EXPECT_EQ("none", module["carried"]["serial"]);
             ASSERT_EQ(1u, module["warnings"].size());
             EXPECT_NE(std::string::npos,
                       module["warnings"][0].get<std::string>().find("no valid info block"));
         }},
        // A rescue folder that cannot be used (others may write to it: its images are not
        // read either): the advice keeps the waiting images with it.
        {"advice", "QBX62",
         [](Lab &lab) {
             lab.cut(2);
             chmod(rescue_folder(lab.server).c_str(), 0777);
             const int erases = count_requests(lab.server, "avr_erase");
             const ProcessResult result =
                 lab.run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", lab.path});
             EXPECT_NE(0, result.status);
             EXPECT_NE(std::string::npos,
                       result.err.find("Error! Cannot read the rescue folder " +
                                       rescue_folder(lab.server) + ": the folder is not private"))
                 << result.err;
             EXPECT_NE(std::string::npos, result.err.find("first move every rescue image"));
             EXPECT_EQ(erases, count_requests(lab.server, "avr_erase"));
             chmod(rescue_folder(lab.server).c_str(), 0700);
             EXPECT_EQ(0, lab.run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", lab.path}).status);
             EXPECT_TRUE(state_flash(lab.server, "A", 1) == lab.expected);
         }},
        // A crate serial that begins with '.' gives images names that are not hidden.
        {"hidden names", "QBX62",
         [](Lab &lab) {
             std::string config = crates_json(lab.kind);
             config.replace(config.find(R"("serial": "A")"), 13, R"("serial": ".A")");
             std::string faulty =
                 crates_json(lab.kind, R"("write": 12, "write_after_words": 2048)");
             faulty.replace(faulty.find(R"("serial": "A")"), 13, R"("serial": ".A")");
             lab.restart(faulty, true);
             EXPECT_NE(0,
                       lab.run({QBXMODFLASH_BIN, "--csn", ".A", "--slot", "1", lab.path}).status);
             ASSERT_EQ(1u, lab.images().size());
             EXPECT_NE(std::string::npos, lab.images()[0].find("/%2EA_slot1_"));
             lab.restart(config);
             const ProcessResult result =
                 lab.run({QBXMODFLASH_BIN, "--csn", ".A", "--slot", "1", lab.path});
             EXPECT_EQ(0, result.status) << result.err;
             // The server's own name for the crate's state file: the one of slot 1.
             Bytes got;
             for (const std::string &file : files_in(lab.server.dir + "/state"))
                 if (file.size() > 8 && file.compare(file.size() - 8, 8, "-1.flash") == 0)
                     got = read_file(file);
             EXPECT_TRUE(got == lab.expected) << result.err;
             EXPECT_TRUE(lab.images().empty());
         }},
        // A file of an odd size short of the preserved region's end is not restored.
        {"odd size", "QBX62",
         [](Lab &lab) {
             Bytes odd = lab.expected;
             odd.resize(0x17FF);
             write_file(lab.server.dir + "/odd.bin", odd);
             const ProcessResult result = lab.run(
                 {QBXMOD_BIN, "restore", "--csn", "A", "--slot", "1", lab.server.dir + "/odd.bin"});
             EXPECT_EQ(3, result.status);
             EXPECT_NE(std::string::npos, result.err.find("stops at 6143 bytes"));
         }},
        // A backup is never taken for a waiting image, nor written into the rescue folder.
        {"backup in the rescue folder", "QBX71",
         [](Lab &lab) {
             const std::string folder = rescue_folder(lab.server);
             std::filesystem::create_directories(folder);
             chmod(folder.c_str(), 0700);
             const ProcessResult refused =
                 lab.run({QBXMOD_BIN, "backup", "--csn", "A", "--slot", "1", "-o", folder});
             EXPECT_EQ(2, refused.status);
             EXPECT_TRUE(files_in(folder).empty());
             const std::string backup = folder + "/A_slot1_QBX71_20261201T000000Z.bin";
             write_file(backup, state_flash(lab.server, "A", 2));
             EXPECT_EQ(0, lab.run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", lab.path}).status);
             EXPECT_TRUE(std::filesystem::exists(backup));
         }},
        // v2 cut, then v3's erase failed after its image was saved: the module fits the
        // older image, and the third run finishes it.
        {"any image fits", "QBX62",
         [](Lab &lab) {
             ImageSpec v2;
             v2.kind = &lab.kind;
             v2.version = {1, 9};
             v2.serial = "SN71-TEMPLATE";
             v2.pattern_seed = 5;
             write_file(lab.server.dir + "/v2.bin", build_firmware_image(v2));
             lab.cut(2, lab.server.dir + "/v2.bin");
             lab.restart(crates_json(lab.kind, R"("erase": 12)"));
             const ProcessResult failed =
                 lab.run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", lab.path});
             EXPECT_EQ(0u, failed.err.find("Resuming from rescue image ")) << failed.err;
             EXPECT_EQ(2u, lab.images().size());
             lab.restart(crates_json(lab.kind));
             const ProcessResult result =
                 lab.run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", lab.path});
             EXPECT_EQ(0, result.status) << result.err;
             EXPECT_TRUE(state_flash(lab.server, "A", 1) == lab.expected);
             EXPECT_TRUE(lab.images().empty());
         }},
        // Nine cut attempts leave nine images: the next run still finishes the module.
        {"nine images", "QBX62",
         [](Lab &lab) {
             for (int attempt = 0; attempt < 9; ++attempt) lab.cut(attempt % 3);
             EXPECT_EQ(9u, lab.images().size());
             const ProcessResult result =
                 lab.run({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", lab.path});
             EXPECT_EQ(0, result.status) << result.err;
             EXPECT_TRUE(state_flash(lab.server, "A", 1) == lab.expected);
             EXPECT_TRUE(lab.images().empty());
         }},
        // The summary says to run the same command again; with --serial that works too,
        // though the cut module's block is gone.
        {"--serial again", "QBX71",
         [](Lab &lab) {
             lab.restart(crates_json(lab.kind, R"("write": 12)"));
             const ProcessResult failed =
                 lab.run({QBXMOD_BIN, "flash", "--yes", "--serial", "SN-1", lab.path});
             EXPECT_EQ(1, failed.status);
             EXPECT_NE(std::string::npos, failed.out.find("run the same qbxmod flash again"));
             lab.restart(crates_json(lab.kind));
             const ProcessResult again =
                 lab.run({QBXMOD_BIN, "flash", "--yes", "--serial", "SN-1", lab.path});
             EXPECT_EQ(0, again.status) << again.err;
             EXPECT_TRUE(state_flash(lab.server, "A", 1) == lab.expected);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Lab lab(c.kind);
        c.check(lab);
    }
}

// A module of `kind` in `slot`: `serial`, a keep region and (unless `calibration` is empty) a
// preserved region of its own, and `faults` (JSON members). An empty serial is a new module's.
std::string module_json(const ModuleKind &kind, int slot, const std::string &serial,
                        const std::string &keep, const std::string &calibration,
                        const std::string &faults = "") {
    std::string image = R"({"serial": ")" + serial + R"(", "keep": ")" + keep + "\"";
    if (!calibration.empty()) image += R"(, "preserved": ")" + calibration + "\"";
    return "\"" + std::to_string(slot) + R"(": {"kind": ")" + kind.name + R"(", "image": )" +
           image + R"(, "seed": 3}, "faults": {)" + faults + "}}";
}

// A crate of `serial` holding `slots` (module_json members).
std::string crate_json(const std::string &serial, const std::vector<std::string> &slots) {
    std::string json = R"({"serial": ")" + serial + R"(", "slots": {)";
    for (size_t i = 0; i < slots.size(); ++i) json += (i > 0 ? "," : "") + slots[i];
    return json + "}}";
}

std::string crates_of(const std::vector<std::string> &crates) {
    std::string json = R"({"crates": [)";
    for (size_t i = 0; i < crates.size(); ++i) json += (i > 0 ? "," : "") + crates[i];
    return json + "]}";
}

const char CUT[] = R"("write": 12, "write_after_words": 2048)";

// The flashes of `slots` of crate QC after a clean qbxmodflash --all over `config`.
std::vector<Bytes> clean_flashes(const std::string &config, const Bytes &file,
                                 const std::vector<int> &slots, const std::string &crate = "QC") {
    SimServer reference;
    EXPECT_TRUE(start_sim(&reference, config));
    write_file(reference.dir + "/fw.bin", file);
    EXPECT_EQ(0, run_in(reference, {QBXMODFLASH_BIN, "--all", reference.dir + "/fw.bin"}).status);
    std::vector<Bytes> flashes;
    for (int slot : slots) flashes.push_back(state_flash(reference, crate, slot));
    discard_sim(&reference);
    return flashes;
}

// Twins: two modules of one serial (copied, or none at all), each with its own keep region,
// the second calibrated or not yet. The first one's update is cut off; the second is updated
// by either program, or rolled back from an earlier rollout, then the first is run again:
// each ends with its own data.
TEST(ModuleIdentity, TwinsNeverTradeTheirData) {
    const ModuleKind &kind = *find_module_kind("QBX62");
    const Bytes file = firmware(kind);
    enum class Second { qbxmod_flash, qbxmodflash, rollback };
    struct Case {
        const char *serial;
        const char *calibration;  // of the second twin; empty: none yet
        Second second;
    };
    const Case cases[] = {
        {"SN-T", "CAL-B", Second::qbxmod_flash}, {"SN-T", "", Second::qbxmodflash},
        {"SN-T", "CAL-B", Second::rollback},     {"", "CAL-B", Second::qbxmodflash},
        {"", "", Second::qbxmod_flash},          {"", "", Second::rollback}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("serial '") + c.serial + "', calibration '" + c.calibration +
                     "', second by " + std::to_string(static_cast<int>(c.second)));
        auto config = [&](const std::string &faults) {
            return crates_of(
                {crate_json("QC", {module_json(kind, 1, c.serial, "KEEP-A", "CAL-A", faults),
                                   module_json(kind, 2, c.serial, "KEEP-B", c.calibration)})});
        };
        std::vector<Bytes> expected = clean_flashes(config(""), file, {1, 2});
        SimServer server;
        ASSERT_TRUE(start_sim(&server, config("")));
        const std::string path = server.dir + "/fw.bin";
        write_file(path, file);
        std::string rollout;
        if (c.second == Second::rollback) {
            // The second twin as it was is what its rollback brings back.
            expected[1] = state_flash(server, "QC", 2);
            const ProcessResult result =
                run_in(server, {QBXMOD_BIN, "flash", "--yes", "--json", "--backup-dir",
                                server.dir + "/backups", "--csn", "QC", "--slot", "2", path});
            ASSERT_EQ(0, result.status) << result.err;
            rollout = nlohmann::json::parse(result.out)["run"];
        }
        stop_sim(&server);
        ASSERT_TRUE(start_sim(&server, config(CUT)));
        EXPECT_NE(0, run_in(server, {QBXMODFLASH_BIN, "--csn", "QC", "--slot", "1", path}).status);
        stop_sim(&server);
        ASSERT_TRUE(start_sim(&server, config("")));
        const std::vector<std::string> cut = rescue_images(rescue_folder(server));
        ASSERT_EQ(1u, cut.size());
        const std::vector<std::string> second =
            c.second == Second::qbxmodflash
                ? std::vector<std::string>{QBXMODFLASH_BIN, "--csn", "QC", "--slot", "2", path}
            : c.second == Second::rollback
                ? std::vector<std::string>{QBXMOD_BIN, "rollback", "--yes", rollout}
                : std::vector<std::string>{QBXMOD_BIN, "flash",  "--yes", "--csn",
                                           "QC",       "--slot", "2",     path};
        const ProcessResult other = run_in(server, second);
        EXPECT_EQ(0, other.status) << other.out << other.err;
        EXPECT_EQ(std::string::npos, other.err.find("Resuming")) << other.err;
        EXPECT_TRUE(state_flash(server, "QC", 2) == expected[1]);
        EXPECT_EQ(cut, rescue_images(rescue_folder(server)));
        const ProcessResult again =
            run_in(server, {QBXMODFLASH_BIN, "--csn", "QC", "--slot", "1", path});
        EXPECT_EQ(0, again.status) << again.err;
        EXPECT_TRUE(state_flash(server, "QC", 1) == expected[0]);
        EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
        discard_sim(&server);
    }
}

// A lab of new serial-less modules, one cut off in an --all run; the same command again
// finishes it and leaves every other module with its own data.
TEST(ModuleIdentity, SerialLessLabRunAgainKeepsEveryModulesData) {
    const ModuleKind &kind = *find_module_kind("QBX62");
    const Bytes file = firmware(kind);
    auto config = [&](const std::string &faults) {
        return crates_of({crate_json("QC", {module_json(kind, 1, "", "MAP-1", "CAL-1"),
                                            module_json(kind, 2, "", "MAP-2", "CAL-2", faults),
                                            module_json(kind, 3, "", "MAP-3", "CAL-3")})});
    };
    const std::vector<Bytes> expected = clean_flashes(config(""), file, {1, 2, 3});
    SimServer server;
    ASSERT_TRUE(start_sim(&server, config(CUT)));
    const std::string path = server.dir + "/fw.bin";
    write_file(path, file);
    EXPECT_NE(0, run_in(server, {QBXMODFLASH_BIN, "--all", path}).status);
    stop_sim(&server);
    ASSERT_TRUE(start_sim(&server, config("")));
    const ProcessResult again = run_in(server, {QBXMODFLASH_BIN, "--all", path});
    EXPECT_EQ(0, again.status) << again.err;
    for (int slot : {1, 2, 3})
        EXPECT_TRUE(state_flash(server, "QC", slot) == expected[static_cast<size_t>(slot - 1)])
            << "slot " << slot << "\n"
            << again.err;
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
    discard_sim(&server);
}

// Blank modules, the first one's write failing: the others are written in the same run, by
// either program, and by parallel crates; the failing one's image waits for it alone.
TEST(ModuleIdentity, BlankModulesBesideAFailedOneAreWritten) {
    const ModuleKind &kind = *find_module_kind("QBX71");
    const Bytes file = firmware(kind);
    auto blank = [&](int slot, const std::string &faults = "") {
        return "\"" + std::to_string(slot) + R"(": {"kind": "QBX71", "faults": {)" + faults + "}}";
    };
    auto config = [&](const std::string &faults) {
        return crates_of({crate_json("QC", {blank(1, faults), blank(2), blank(3)}),
                          crate_json("QD", {blank(1), blank(2), blank(3)})});
    };
    const std::vector<Bytes> expected = clean_flashes(config(""), file, {2});
    struct Case {
        const char *what;
        std::vector<std::string> argv;  // the firmware file's path follows
        std::vector<std::pair<std::string, int>> written;
    };
    const Case cases[] = {
        {"qbxmodflash", {QBXMODFLASH_BIN, "--csn", "QC", "--all"}, {{"QC", 2}, {"QC", 3}}},
        {"qbxmod flash",
         {QBXMOD_BIN, "flash", "--yes", "--csn", "QC", "--all"},
         {{"QC", 2}, {"QC", 3}}},
        {"qbxmod flash --jobs 2",
         {QBXMOD_BIN, "flash", "--yes", "--jobs", "2", "--all"},
         {{"QC", 2}, {"QC", 3}, {"QD", 1}, {"QD", 2}, {"QD", 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimServer server;
        ASSERT_TRUE(start_sim(&server, config(CUT)));
        const std::string path = server.dir + "/fw.bin";
        write_file(path, file);
        std::vector<std::string> argv = c.argv;
        argv.push_back(path);
        const ProcessResult result = run_in(server, argv);
        EXPECT_NE(0, result.status);
        EXPECT_EQ(std::string::npos, result.err.find("not certain")) << result.err;
        for (const auto &module : c.written)
            EXPECT_TRUE(state_flash(server, module.first, module.second) == expected[0])
                << module.first << " slot " << module.second << "\n"
                << result.out << result.err;
        const std::vector<std::string> images = rescue_images(rescue_folder(server));
        ASSERT_EQ(1u, images.size());
        EXPECT_NE(std::string::npos, images[0].find("/QC_slot1_"));
        discard_sim(&server);
    }
}

// Operator 1's run still writes crate A, slot 1 (slowly, and it will fail) while operator 2
// updates crate B, slot 1, a module that holds the very image operator 1 saved: operator 2
// neither resumes from that image nor removes it; list shows whose it is; operator 1's run
// names it truthfully when it fails.
TEST(ModuleIdentity, ImageOfARunStillWritingIsThatRunsAlone) {
    const ModuleKind &kind = *find_module_kind("QBX62");
    const Bytes file = firmware(kind);
    auto config = [&](const std::string &faults) {
        return crates_of(
            {crate_json("A", {module_json(kind, 1, "SN-1", "KEEP-1", "CAL-1", faults)}),
             crate_json("B", {module_json(kind, 1, "SN-1", "KEEP-1", "CAL-1")})});
    };
    const Bytes updated = clean_flashes(config(""), file, {1}, "A")[0];
    SimServer server;
    ASSERT_TRUE(start_sim(&server, config(R"("write": 12, "write_after_words": 3072,
                                             "write_delay_ms": 400)")));
    stop_sim(&server);
    // The second module already holds the image the first run is about to write.
    write_file(server.dir + "/state/B-1.flash", updated);
    ASSERT_TRUE(start_sim(&server, config(R"("write": 12, "write_after_words": 3072,
                                             "write_delay_ms": 400)")));
    const std::string path = server.dir + "/fw.bin";
    write_file(path, file);
    std::atomic<pid_t> first_pid{0};
    ProcessResult first;
    std::thread first_run([&] {
        ProcessOptions options{"", client_environment(server), {}};
        options.started = &first_pid;
        first = run_process({QBXMODFLASH_BIN, "--csn", "A", "--slot", "1", path}, options);
    });
    for (int wait = 0; wait < 10000 && count_requests(server, "avr_write") < 1; ++wait)
        usleep(1000);
    const std::vector<std::string> images = rescue_images(rescue_folder(server));
    ASSERT_EQ(1u, images.size());
    const ProcessResult list = run_in(server, {QBXMOD_BIN, "list"});
    EXPECT_NE(std::string::npos, list.out.find(images[0] + " (being written by process " +
                                               std::to_string(first_pid.load()) + ")"))
        << list.out;
    const ProcessResult second =
        run_in(server, {QBXMODFLASH_BIN, "--csn", "B", "--slot", "1", path});
    EXPECT_EQ(0, second.status) << second.err;
    EXPECT_EQ(std::string::npos, second.err.find("Resuming")) << second.err;
    EXPECT_EQ(images, rescue_images(rescue_folder(server)));
    first_run.join();
    EXPECT_NE(0, first.status);
    EXPECT_NE(std::string::npos, first.err.find("Rescue image: " + images[0])) << first.err;
    EXPECT_EQ(images, rescue_images(rescue_folder(server)));
    discard_sim(&server);
}

// An earlier version's image name that crates "QC 1" and "QC_1" share: each crate's module
// that the bytes do not settle is refused with the image named, list names it, and the
// module it was cut from resumes from it.
TEST(ModuleIdentity, ImageOfAnAmbiguousOldNameIsNamedNeverSkipped) {
    const ModuleKind &kind = *find_module_kind("QBX62");
    const Bytes file = firmware(kind);
    auto config = [&](const std::string &faults) {
        return crates_of(
            {crate_json("QC 1", {module_json(kind, 1, "SN-1", "KEEP-1", "CAL-1", faults)}),
             crate_json("QC_1", {module_json(kind, 1, "SN-2", "KEEP-2", "CAL-2")})});
    };
    const Bytes expected = clean_flashes(config(""), file, {1}, "QC 1")[0];
    SimServer server;
    ASSERT_TRUE(start_sim(&server, config(CUT)));
    const std::string path = server.dir + "/fw.bin";
    write_file(path, file);
    EXPECT_NE(0, run_in(server, {QBXMODFLASH_BIN, "--csn", "QC 1", "--slot", "1", path}).status);
    stop_sim(&server);
    ASSERT_TRUE(start_sim(&server, config("")));
    // As an earlier version named it, without a record.
    const std::string image = rescue_images(rescue_folder(server)).at(0);
    const std::string old_name = rescue_folder(server) + "/QC_1_slot1_20250101T000000Z.bin";
    std::filesystem::rename(image, old_name);
    std::filesystem::remove(image + ".json");
    const Bytes other = state_flash(server, "QC_1", 1);
    const ProcessResult refused =
        run_in(server, {QBXMODFLASH_BIN, "--csn", "QC_1", "--slot", "1", path});
    EXPECT_NE(0, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find(old_name + " has a name that an earlier"))
        << refused.err;
    EXPECT_TRUE(state_flash(server, "QC_1", 1) == other);
    const ProcessResult list = run_in(server, {QBXMOD_BIN, "list"});
    EXPECT_NE(std::string::npos, list.out.find("QC 1 slot 1: " + old_name)) << list.out;
    const ProcessResult again =
        run_in(server, {QBXMODFLASH_BIN, "--csn", "QC 1", "--slot", "1", path});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_TRUE(state_flash(server, "QC 1", 1) == expected);
    EXPECT_TRUE(rescue_images(rescue_folder(server)).empty());
    discard_sim(&server);
}

}  // namespace
