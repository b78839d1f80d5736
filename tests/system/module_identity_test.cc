// A half-written module is known by what it holds, wherever it now sits: an update cut off
// and the module moved to another crate or swapped with another, the next update of any
// program ends as a clean update of the original module, or is refused with nothing erased.
// Never does a half-written state pass for a module's own data with status 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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
    ImageSpec spec;
    spec.kind = &kind;
    spec.version = {2, 0};
    spec.serial = "SN71-TEMPLATE";
    spec.keep = text_bytes("FILE-KEEP");
    spec.pattern_seed = 7;
    return build_firmware_image(spec);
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
    std::filesystem::copy(stopped.dir, copy.dir, std::filesystem::copy_options::recursive |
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
    EXPECT_TRUE(state_flash(server, sn1.crate, sn1.slot) == expected[0]) << result.out
                                                                           << result.err;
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
        ASSERT_EQ(0, run_in(reference, {QBXMODFLASH_BIN, "--all", reference.dir + "/fw.bin"})
                         .status);
        const Bytes expected[2] = {state_flash(reference, "A", 1), state_flash(reference, "A", 2)};
        discard_sim(&reference);

        for (int blocks : {1, 2, 3}) {
            SCOPED_TRACE("cut after " + std::to_string(blocks) + " blocks");
            SimServer cut;
            ASSERT_TRUE(start_sim(&cut, crates_json(kind, R"("write": 12, "write_after_words": )" +
                                                               std::to_string(1024 * blocks))));
            write_file(cut.dir + "/fw.bin", file);
            ASSERT_NE(0, run_in(cut, {QBXMODFLASH_BIN, "--csn", "A", "--slot", "1",
                                      cut.dir + "/fw.bin"})
                             .status);
            ASSERT_EQ(1u, rescue_images(rescue_folder(cut)).size());
            stop_sim(&cut);
            for (Placement placement : {Placement::same_slot, Placement::moved,
                                        Placement::swapped}) {
                std::vector<std::thread> runs;
                for (Tool tool : {Tool::classic, Tool::qbxmod, Tool::qbxmod_serial})
                    runs.emplace_back(check_case, std::cref(kind), std::cref(cut), placement,
                                      tool, expected);
                for (std::thread &run : runs) run.join();
            }
            discard_sim(&cut);
        }
    }
}

}  // namespace
