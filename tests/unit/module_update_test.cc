#include "update/module_update.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "capture.h"
#include "fake_crate_libraries.h"
#include "firmware/info_block.h"
#include "fwimage/firmware_image.h"
#include "kind_geometry.h"
#include "result_codes.h"
#include "update/image_build.h"
#include "update/image_record.h"
#include "update/journal.h"
#include "update/module_steps.h"
#include "update/run_guard.h"

namespace {

const char *const CRATE = "CR-7";
constexpr int SLOT = 3;

// The module's current firmware: its own serial, keep region and preserved region.
ImageSpec module_spec(const char *kind, bool valid_crc = true) {
    ImageSpec image_spec;
    image_spec.kind = find_module_kind(kind);
    image_spec.version = {1, 0};
    image_spec.date = "2020-01-01";
    image_spec.serial = "SN-MOD";
    image_spec.keep = text_bytes("MOD-KEEP");
    image_spec.preserved = text_bytes("MOD-PRESERVED");
    image_spec.valid_crc = valid_crc;
    image_spec.pattern_seed = 9;
    return image_spec;
}

// The new firmware file's contents: serial and keep region of its own.
ImageSpec file_spec(const char *kind, uint32_t size = 0) {
    ImageSpec image_spec;
    image_spec.kind = find_module_kind(kind);
    image_spec.serial = "SN-FILE";
    image_spec.keep = text_bytes("FILE-KEEP");
    image_spec.preserved = text_bytes("FILE-PRESERVED");
    image_spec.size = size;
    return image_spec;
}

class ModuleUpdate : public testing::Test {
protected:
    void SetUp() override {
        fake = &system_;
        state_home_ = use_temp_state_home();
    }
    void TearDown() override {
        fake = nullptr;
        remove_state_home(state_home_);
    }

    void install_module(const ImageSpec &image_spec) {
        const std::vector<uint8_t> image = build_firmware_image(image_spec);
        std::vector<uint8_t> &flash = system_.module_flash(CRATE, SLOT);
        std::copy(image.begin(), image.end(), flash.begin());
    }

    std::vector<uint8_t> &flash() { return system_.module_flash(CRATE, SLOT); }

    Output update(const std::vector<uint8_t> &file_bytes, const char *kind, int verbose,
                  const char *crate = CRATE) {
        const Firmware firmware = firmware_of(file_bytes, *find_module_kind(kind));
        const Output output = capture_output([&] {
            rc_ = update_module({crate, SLOT, &firmware}, run_reporter(verbose != 0));
        });
        return output;
    }

    // The AVR library calls by short name: "Init Open Read Erase Write Read Close".
    std::string avr_ops() const {
        std::string ops;
        for (const std::string &call : system_.calls) {
            std::string name = call.substr(0, call.find('('));
            if (name.compare(0, 7, "QBXAVR_") != 0) continue;
            name = name.substr(7);
            if (name == "ReadProgrammMemory") name = "Read";
            if (name == "WriteProgrammMemoryCb") name = "Write";
            if (name == "ChipErase") name = "Erase";
            ops += (ops.empty() ? "" : " ") + name;
        }
        return ops;
    }

    FakeCrateSystem system_;
    std::string state_home_;
    int rc_ = 1;
};

std::string start_lines() {
    return "\nStart write firmware for module: crate = CR-7, slot = 3\n"
           "  Open module...        ok: crate = CR-7, slot = 3\n"
           "  Read module info...   ";
}

TEST_F(ModuleUpdate, VerboseSuccessNarratesEveryStep) {
    install_module(module_spec("QBX71"));
    const Output output = update(build_firmware_image(file_spec("QBX71")), "QBX71", 1);
    EXPECT_EQ(0, rc_);
    EXPECT_EQ(start_lines() +
                  "ok: serial = SN-MOD, ver = 1.0, date = 2020-01-01\n"
                  "  Chip erase...         ok.\n"
                  "  Write firmware...     " +
                  std::string(64, '.') +
                  "ok.\n"
                  "  Verify firmware...    ok.\n"
                  "  Close module...       ok.\n",
              output.out);
    EXPECT_EQ("", output.err);
    EXPECT_EQ((std::vector<std::string>{"QBXAVR_Init()", "QBXAVR_Open(0x7f000001,11111,CR-7,3)",
                                        "QBXAVR_ReadProgrammMemory(22@64)", "QBXAVR_ChipErase()",
                                        "QBXAVR_WriteProgrammMemoryCb(65536@0)",
                                        "QBXAVR_ReadProgrammMemory(65536@0)", "QBXAVR_Close()"}),
              system_.calls);
}

TEST_F(ModuleUpdate, QuietSuccessPrintsOnlyTheDots) {
    install_module(module_spec("QBX71"));
    const Output output = update(build_firmware_image(file_spec("QBX71", 4096)), "QBX71", 0);
    EXPECT_EQ(0, rc_);
    EXPECT_EQ("..", output.out);
    EXPECT_EQ("", output.err);
}

// One failed write through each reporter: narration only while narrating, the library's
// error left out only when silent, and a collecting reporter keeps every warning and error
// (the rescue image's line too) in its text and prints neither they nor dots.
TEST_F(ModuleUpdate, EveryReporterModeSaysWhatItShould) {
    struct Case {
        const char *what;
        Narration mode;
        bool collect;
        bool narrated;
        bool library_error;  // "Error 42: module fault!" said
    } cases[] = {
        {"narrating", Narration::narrating, false, true, true},
        {"quiet", Narration::quiet, false, false, true},
        {"silent", Narration::silent, false, false, false},
        {"collecting, narrating", Narration::narrating, true, true, true},
        {"collecting, quiet", Narration::quiet, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        system_ = FakeCrateSystem{};
        system_.failures = {{"QBXAVR_WriteProgrammMemoryCb", 0, 42}};
        remove_state_home(state_home_);
        state_home_ = use_temp_state_home();
        install_module(module_spec("QBX71"));
        const std::vector<uint8_t> file_bytes = build_firmware_image(file_spec("QBX71"));
        const Firmware firmware = firmware_of(file_bytes, *find_module_kind("QBX71"));
        std::string collected;
        Reporter reporter = c.collect ? module_reporter(false, &collected) : Reporter{};
        reporter.mode = c.mode;
        const Output output = capture_output([&] {
            rc_ = update_module({CRATE, SLOT, &firmware}, reporter);
        });
        EXPECT_EQ(42, rc_);
        const std::string said = (c.library_error ? "Error 42: module fault!\n" : "") +
                                 expected_rescue_line(rescue_dir(state_home_), "CR-7", SLOT);
        EXPECT_EQ(c.collect ? "" : said, output.err);
        EXPECT_EQ(c.collect ? said : "", collected);
        EXPECT_EQ(c.narrated, output.out.find("  Write firmware...     ") != std::string::npos);
        // The write failed before its first block: no dot in any mode.
        if (!c.narrated) {
            EXPECT_EQ("", output.out);
        }
    }
}

// The write sequence as restore and the rollback call it, from an open module: with the
// caller's own failure it writes, saves and records nothing and only closes the module,
// and the caller's failure stays the result even when the close fails too.
TEST_F(ModuleUpdate, WriteSequenceAfterACallersFailureOnlyCloses) {
    struct Case {
        const char *what;
        int before;  // the caller's result so far
        std::vector<FakeCrateSystem::Failure> failures;
        int rc;
        const char *ops;  // after the open
        bool written;
    } cases[] = {
        {"no failure before", 0, {}, 0, "Erase Write Read Close", true},
        {"a refusal before", ERR_RESCUE, {}, ERR_RESCUE, "Close", false},
        {"a refusal, then a failed close",
         ERR_RESCUE,
         {{"QBXAVR_Close", 0, 9}},
         ERR_RESCUE,
         "Close",
         false},
    };
    const ModuleKind &kind = *find_module_kind("QBX71");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        system_ = FakeCrateSystem{};
        system_.failures = c.failures;
        install_module(module_spec("QBX71"));
        const std::vector<uint8_t> before = flash();
        const Bytes image = build_firmware_image(file_spec("QBX71"));
        Bytes written = image;
        const Reporter reporter = run_reporter(false);
        AvrHandle handle;
        ModuleJournal journal;
        ASSERT_EQ(0, open_module(&handle, "", CRATE, SLOT, reporter));
        ASSERT_EQ(0, open_journal(CRATE, SLOT, ListedCrates{}, &journal, reporter));
        system_.calls.clear();
        ModuleWrite write;
        write.handle = &handle;
        write.journal = &journal;
        write.kind = &kind;
        write.image = &written;
        write.serial_from = SERIAL_FROM_FILE;
        WriteResult result;
        // The image is released before the module is closed, whatever happened.
        bool held_at_close = true;
        system_.at_close = [&] { held_at_close = written.capacity() != 0; };
        capture_output([&] { rc_ = write_module_image(write, c.before, reporter, &result); });
        system_.at_close = nullptr;
        EXPECT_EQ(c.rc, rc_);
        EXPECT_FALSE(held_at_close);
        EXPECT_EQ(c.ops, avr_ops());
        EXPECT_EQ(c.written, result.erased);
        EXPECT_EQ(c.written, result.history_written);  // a refusal has no line to write
        EXPECT_EQ(c.written, std::equal(image.begin(), image.end(), flash().begin()));
        if (!c.written) {
            EXPECT_EQ(before, flash());
        }
        // A verified write leaves no image waiting, a refused one saved none.
        EXPECT_TRUE(rescue_images(rescue_dir(state_home_)).empty());
        EXPECT_STREQ("", result.rescue_image);
    }
}

// Reads of the info block cover odd sizes with one word more; the preserved region is
// read from its own word address; the whole flash is written. Word counts and word addresses
// from the documented geometry.
TEST_F(ModuleUpdate, ReadAndWriteGeometryOfEveryKind) {
    for (const KindGeometry &g : documented_kinds) {
        SCOPED_TRACE(g.name);
        system_ = FakeCrateSystem{};
        install_module(module_spec(g.name));
        update(build_firmware_image(file_spec(g.name)), g.name, 0);
        EXPECT_EQ(0, rc_);
        auto words_at = [](uint32_t bytes, uint32_t address) {
            return std::to_string((bytes + 1) / 2) + "@" + std::to_string(address / 2);
        };
        std::vector<std::string> expected = {"QBXAVR_ReadProgrammMemory(" +
                                             words_at(g.info_size, g.info_addr) + ")"};
        if (g.save_size != 0)
            expected.push_back("QBXAVR_ReadProgrammMemory(" + words_at(g.save_size, g.save_addr) +
                               ")");
        expected.push_back("QBXAVR_WriteProgrammMemoryCb(" + words_at(2 * g.flash_words, 0) + ")");
        std::vector<std::string> got;
        for (const std::string &call : calls_starting_with("QBXAVR_"))
            if (call.find("Read") != std::string::npos || call.find("Write") != std::string::npos)
                got.push_back(call);
        got.pop_back();  // the read-back
        EXPECT_EQ(expected, got);
    }
}

// What lands in flash: the file with the module's serial and keep region when the
// module's block is valid, the file's own when it is not; the block sealed either way;
// the preserved region always the module's.
TEST_F(ModuleUpdate, ModuleDataCarriedIntoTheImage) {
    for (const char *kind_name : {"QBX62", "QBX88", "QBX61"}) {
        for (bool module_valid : {true, false}) {
            SCOPED_TRACE(std::string(kind_name) + (module_valid ? " valid" : " invalid"));
            system_ = FakeCrateSystem{};
            const ModuleKind &kind = *find_module_kind(kind_name);
            install_module(module_spec(kind_name, module_valid));
            const std::vector<uint8_t> module_before = flash();
            update(build_firmware_image(file_spec(kind_name)), kind_name, 0);
            ASSERT_EQ(0, rc_);

            const ImageSpec carried = module_valid ? module_spec(kind_name) : file_spec(kind_name);
            ImageSpec merged = file_spec(kind_name);
            merged.serial = carried.serial;
            merged.keep = carried.keep;
            std::vector<uint8_t> expected = build_firmware_image(merged);
            std::copy_n(module_before.begin() + kind.save_addr, kind.save_size,
                        expected.begin() + kind.save_addr);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash().begin()));
            uint16_t stored = 0, calculated = 0;
            EXPECT_TRUE(info_crc_valid(&flash()[kind.info_addr], kind, &stored, &calculated));
        }
    }
}

TEST_F(ModuleUpdate, InvalidModuleBlockIsReportedAndUpdated) {
    install_module(module_spec("QBX71", false));
    uint16_t stored = 0, expected = 0;
    info_crc_valid(&flash()[0x80], *find_module_kind("QBX71"), &stored, &expected);
    const Output output = update(build_firmware_image(file_spec("QBX71", 172)), "QBX71", 1);
    EXPECT_EQ(0, rc_);
    char line[96];
    snprintf(line, sizeof line, "err: invalid flash info crc (0x%x), calculated crc = 0x%x\n\n",
             stored, expected);
    EXPECT_EQ(start_lines() + line +
                  "  Chip erase...         ok.\n"
                  "  Write firmware...     .ok.\n"
                  "  Verify firmware...    ok.\n"
                  "  Close module...       ok.\n",
              output.out);
}

// Each failure: its result, its message, and the calls made; a module that was opened is
// closed exactly once, whatever failed.
TEST_F(ModuleUpdate, Failures) {
    struct Case {
        const char *what;
        const char *kind;
        std::vector<FakeCrateSystem::Failure> failures;
        uint32_t file_size;  // 0: the whole image
        int rc;
        const char *err;
        const char *ops;
        bool rescued;  // the erase began and the write did not verify: the image is kept
    } cases[] = {
        // clang-format off
        {"open fails", "QBX71", {{"QBXAVR_Open", 0, 42}}, 0, 42,
         "Error 42: module fault!\n", "Init Open", false},
        {"info read fails", "QBX71", {{"QBXAVR_ReadProgrammMemory", 1, 7}}, 0, 7,
         "Error 7: avr error!\n", "Init Open Read Close", false},
        {"preserved region read fails", "QBX62", {{"QBXAVR_ReadProgrammMemory", 2, 7}}, 0, 7,
         "Error 7: avr error!\n", "Init Open Read Read Close", false},
        {"erase fails", "QBX71", {{"QBXAVR_ChipErase", 0, 7}}, 0, 7,
         "Error 7: avr error!\n", "Init Open Read Erase Close", true},
        {"write fails", "QBX71", {{"QBXAVR_WriteProgrammMemoryCb", 0, 42}}, 0, 42,
         "Error 42: module fault!\n", "Init Open Read Erase Write Close", true},
        {"read-back fails", "QBX71", {{"QBXAVR_ReadProgrammMemory", 2, 7}}, 0, 7,
         "Error 7: avr error!\n", "Init Open Read Erase Write Read Close", true},
        {"close fails after success", "QBX71", {{"QBXAVR_Close", 0, 9}}, 0, 9,
         "Error 9: avr error!\n", "Init Open Read Erase Write Read Close", false},
        {"close fails after a failure", "QBX71", {{"QBXAVR_ChipErase", 0, 42}, {"QBXAVR_Close", 0, 9}}, 0, 42,
         "Error 42: module fault!\nError 9: avr error!\n", "Init Open Read Erase Close", true},
        {"file one byte short", "QBX71", {}, 171, ERR_FILE_SIZE,
         "Invalid firmware flash filesize: 171\n", "Init Open Read Close", false},
        {"file one byte over the flash", "QBX71", {}, 131073, ERR_FILE_SIZE,
         "Invalid firmware flash filesize: 131073\n", "Init Open Read Close", false},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        system_ = FakeCrateSystem{};
        system_.failures = c.failures;
        remove_state_home(state_home_);
        state_home_ = use_temp_state_home();
        install_module(module_spec(c.kind));
        std::vector<uint8_t> file = build_firmware_image(file_spec(c.kind));
        if (c.file_size) file.resize(c.file_size, 0xEE);
        const Output output = update(file, c.kind, 1);
        EXPECT_EQ(c.rc, rc_);
        EXPECT_EQ(
            c.err + (c.rescued ? expected_rescue_line(rescue_dir(state_home_), "CR-7", SLOT) : ""),
            output.err);
        EXPECT_EQ(c.rescued ? 1u : 0u, rescue_images(rescue_dir(state_home_)).size());
        EXPECT_EQ(c.ops, avr_ops());
    }
}

// The rescue image holds exactly the bytes that were to be written: the new firmware with
// the module's serial, keep region and preserved region, sealed. A later update keeps it.
TEST_F(ModuleUpdate, RescueImageHoldsTheImageAboutToBeWritten) {
    install_module(module_spec("QBX62"));
    system_.failures = {{"QBXAVR_WriteProgrammMemoryCb", 0, 42}};
    const std::vector<uint8_t> file = build_firmware_image(file_spec("QBX62"));
    update(file, "QBX62", 0);
    ASSERT_EQ(42, rc_);
    const std::vector<std::string> files = rescue_images(rescue_dir(state_home_));
    ASSERT_EQ(1u, files.size());
    const std::string path = files[0];
    EXPECT_EQ(0u, path.find(rescue_dir(state_home_) + "/CR-7_slot3_"));
    struct stat st = {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((state_home_ + "/qbxmodflash").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    ImageSpec merged = file_spec("QBX62");
    merged.serial = "SN-MOD";
    merged.keep = text_bytes("MOD-KEEP");
    merged.preserved = text_bytes("MOD-PRESERVED");
    std::vector<uint8_t> expected = build_firmware_image(merged);
    FILE *rescue = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, rescue);
    std::vector<uint8_t> saved(expected.size() + 1);
    saved.resize(fread(saved.data(), 1, saved.size(), rescue));
    fclose(rescue);
    EXPECT_EQ(expected, saved);

    // A second failed update of the same module in the same second adds an image of its own.
    update(file, "QBX62", 0);
    EXPECT_EQ(2u, rescue_images(rescue_dir(state_home_)).size());
}

// A rescue folder that cannot be written stops the update before the erase: the module's
// flash is as it was, and the result is ERR_RESCUE.
TEST_F(ModuleUpdate, UnwritableRescueFolderStopsBeforeTheErase) {
    install_module(module_spec("QBX71"));
    const std::vector<uint8_t> before = flash();
    const std::string blocker = state_home_ + "/qbxmodflash";
    FILE *plain_file = fopen(blocker.c_str(), "w");  // a file where the folder should be
    ASSERT_NE(nullptr, plain_file);
    fclose(plain_file);
    const Output output = update(build_firmware_image(file_spec("QBX71")), "QBX71", 1);
    EXPECT_EQ(ERR_RESCUE, rc_);
    EXPECT_EQ(0u, output.err.find("Error! Cannot save a rescue image for crate CR-7, slot 3 in " +
                                  blocker + ": "));
    EXPECT_EQ("Init Open Read Close", avr_ops());
    EXPECT_EQ(before, flash());
    EXPECT_NE(std::string::npos, output.out.find("\n  Close module...       ok.\n"));

    // A symbolic link planted in the folder's place is not followed.
    remove(blocker.c_str());
    const std::string elsewhere = state_home_ + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), blocker.c_str()));
    system_.failures = {{"QBXAVR_WriteProgrammMemoryCb", 0, 42}};
    update(build_firmware_image(file_spec("QBX71")), "QBX71", 0);
    EXPECT_EQ(ERR_RESCUE, rc_);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// The caller's step before the erase (a backup of the module): it runs with the module open
// and nothing saved or erased yet; when it fails, the module is closed untouched and its
// result returned.
TEST_F(ModuleUpdate, FailedStepBeforeTheEraseLeavesTheModuleUntouched) {
    install_module(module_spec("QBX71"));
    const std::vector<uint8_t> before = flash();
    struct Seen {
        std::string module;
        int result;
    };
    for (int result : {ERR_RESCUE, 0}) {
        SCOPED_TRACE(result);
        system_.calls.clear();
        Seen seen = {"", result};
        const BeforeErase step = {
            [](const ModuleWrite &write, const Reporter &, void *context, SavedCopy *) {
                Seen *into = static_cast<Seen *>(context);
                into->module =
                    std::string(write.journal->crate) + "/" + std::to_string(write.journal->slot);
                return into->result;
            },
            &seen};
        const std::vector<uint8_t> file_bytes = build_firmware_image(file_spec("QBX71"));
        const Firmware firmware = firmware_of(file_bytes, *find_module_kind("QBX71"));
        UpdateOutcome outcome;
        UpdateTarget target = {CRATE, SLOT, &firmware};
        target.before_erase = &step;
        capture_output([&] { rc_ = update_module(target, run_reporter(false), &outcome); });
        EXPECT_EQ(result, rc_);
        EXPECT_EQ(std::string(CRATE) + "/" + std::to_string(SLOT), seen.module);
        EXPECT_TRUE(outcome.opened);
        EXPECT_EQ(result == 0, outcome.erased);
        if (result != 0) {
            EXPECT_EQ("Init Open Read Close", avr_ops());
            EXPECT_EQ(before, flash());
            EXPECT_TRUE(rescue_images(rescue_dir(state_home_)).empty());
        } else {
            EXPECT_NE(before, flash());
        }
    }
}

// QBX88 has no CRC: erased flash passes its 0xFF 0xFF field. A block without the kind's
// name used to be taken as valid, carrying 0xFF bytes over as the module's serial.
TEST_F(ModuleUpdate, ErasedBlockOfAKindWithoutCrcIsNotCarriedOver) {
    const std::vector<uint8_t> file = build_firmware_image(file_spec("QBX88"));
    const Output output = update(file, "QBX88", 1);  // the module's flash is all 0xFF
    EXPECT_EQ(0, rc_);
    EXPECT_EQ(start_lines() + "err: no QBX88 info block in the module\n\n" +
                  "  Chip erase...         ok.\n",
              output.out.substr(0, start_lines().size() + 68));
    EXPECT_TRUE(std::equal(file.begin(), file.end(), flash().begin()));
}

TEST_F(ModuleUpdate, FailureNarration) {
    system_.failures = {{"QBXAVR_Open", 0, 42}};
    EXPECT_EQ(
        "\nStart write firmware for module: crate = CR-7, slot = 3\n"
        "  Open module...        err\n",
        update(build_firmware_image(file_spec("QBX71")), "QBX71", 1).out);

    // After a refused file size the close line follows the read line directly.
    system_ = FakeCrateSystem{};
    install_module(module_spec("QBX71"));
    EXPECT_EQ(start_lines() + "ok: serial = SN-MOD, ver = 1.0, date = 2020-01-01\n" +
                  "  Close module...       ok.\n",
              update(std::vector<uint8_t>(171, 0), "QBX71", 1).out);

    // A failed close after a good write ends the narration with "err".
    system_ = FakeCrateSystem{};
    system_.failures = {{"QBXAVR_Close", 0, 9}};
    install_module(module_spec("QBX71"));
    const std::string out = update(build_firmware_image(file_spec("QBX71", 2048)), "QBX71", 1).out;
    EXPECT_EQ("  Close module...       err\n", out.substr(out.size() - 28));
}

TEST_F(ModuleUpdate, FileSizeBounds) {
    struct Case {
        const char *kind;
        uint32_t size;
        int rc;
    } cases[] = {
        {"QBX71", 171, ERR_FILE_SIZE},
        {"QBX71", 172, 0},
        {"QBX71", 131072, 0},
        {"QBX71", 131073, ERR_FILE_SIZE},
        {"QBX83", 8191, ERR_FILE_SIZE},
        {"QBX83", 8192, 0},
        {"QBX61", 8192, 0},
        {"QBX61", 8193, ERR_FILE_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
        system_ = FakeCrateSystem{};
        install_module(module_spec(c.kind));
        std::vector<uint8_t> file = build_firmware_image(file_spec(c.kind));
        file.resize(c.size, 0x11);
        update(file, c.kind, 0);
        EXPECT_EQ(c.rc, rc_);
    }
}

TEST_F(ModuleUpdate, VerifyReportsOnlyTheFirstDifference) {
    install_module(module_spec("QBX71"));
    const std::vector<uint8_t> file = build_firmware_image(file_spec("QBX71"));
    system_.stuck = {{5000, static_cast<uint8_t>(~file[5000])},
                     {300, static_cast<uint8_t>(~file[300])}};
    const Output output = update(file, "QBX71", 0);
    EXPECT_EQ(ERR_VERIFY, rc_);
    char expected[80];
    snprintf(expected, sizeof expected, "Error! Invalid byte 300: write 0x%x, read 0x%x\n",
             file[300], static_cast<uint8_t>(~file[300]));
    EXPECT_EQ(expected + expected_rescue_line(rescue_dir(state_home_), "CR-7", SLOT), output.err);
    EXPECT_EQ("Init Open Read Erase Write Read Close", avr_ops());
}

// An odd file length used to leave the image's last byte unwritten and compared against
// a byte the read-back never filled; the image now ends with a 0xFF pad byte.
TEST_F(ModuleUpdate, OddFileLengthIsWrittenAndComparedInWholeWords) {
    install_module(module_spec("QBX71"));
    const std::vector<uint8_t> file = build_firmware_image(file_spec("QBX71", 173));
    update(file, "QBX71", 0);
    EXPECT_EQ(0, rc_);
    EXPECT_EQ(1, std::count(system_.calls.begin(), system_.calls.end(),
                            "QBXAVR_WriteProgrammMemoryCb(87@0)"));
    EXPECT_EQ(1, std::count(system_.calls.begin(), system_.calls.end(),
                            "QBXAVR_ReadProgrammMemory(87@0)"));
    EXPECT_EQ(file[172], flash()[172]);

    // The pad byte is erased flash, and it is read back and compared like any other.
    system_ = FakeCrateSystem{};
    install_module(module_spec("QBX71"));
    system_.stuck = {{173, 0x00}};
    EXPECT_EQ("Error! Invalid byte 173: write 0xff, read 0x0\n" +
                  expected_rescue_line(rescue_dir(state_home_), "CR-7", SLOT),
              update(file, "QBX71", 0).err);
    EXPECT_EQ(ERR_VERIFY, rc_);
}

// A file shorter than the preserved region's start used to leave the gap between them
// uninitialised in the image; it is now written as erased flash.
TEST_F(ModuleUpdate, GapBeforePreservedRegionIsWrittenAsErasedFlash) {
    install_module(module_spec("QBX62"));
    const std::vector<uint8_t> module_before = flash();
    const std::vector<uint8_t> file = build_firmware_image(file_spec("QBX62", 448));
    update(file, "QBX62", 0);
    EXPECT_EQ(0, rc_);
    EXPECT_EQ(1, std::count(system_.calls.begin(), system_.calls.end(),
                            "QBXAVR_WriteProgrammMemoryCb(3072@0)"));
    EXPECT_TRUE(std::all_of(flash().begin() + 448, flash().begin() + 0x1000,
                            [](uint8_t byte) { return byte == 0xFF; }));
    EXPECT_TRUE(std::equal(module_before.begin() + 0x1000, module_before.begin() + 0x1800,
                           flash().begin() + 0x1000));
}

TEST_F(ModuleUpdate, EmptyCrateSerialIsPassedOnUnchanged) {
    system_.opened_serial = "CR-7";
    install_module(module_spec("QBX71"));
    const Output output = update(build_firmware_image(file_spec("QBX71", 172)), "QBX71", 1, "");
    EXPECT_EQ(0, rc_);
    EXPECT_EQ("QBXAVR_Open(0x7f000001,11111,,3)", system_.calls[1]);
    EXPECT_EQ(0u, output.out.find("\nStart write firmware for module: crate = , slot = 3\n"
                                  "  Open module...        ok: crate = CR-7, slot = 3\n"));
}

}  // namespace

namespace {

// What a SIGINT let through would do here: count, instead of ending the test process.
volatile sig_atomic_t interrupts_handled = 0;

// A Ctrl-C during a write used to reach the library as EINTR in its waits (only a flag was
// set); the module window now blocks it (it waits in the pending set through the write, and
// a wait inside the write runs to its end), and it is acted on after the close.
TEST_F(ModuleUpdate, SignalDuringTheWriteReachesNoLibraryWait) {
    ASSERT_EQ(0, guard_process());
    struct sigaction counting = {};
    counting.sa_handler = [](int) { interrupts_handled = interrupts_handled + 1; };
    sigemptyset(&counting.sa_mask);  // no SA_RESTART: a delivered signal cuts the wait short
    struct sigaction guarded = {};
    ASSERT_EQ(0, sigaction(SIGINT, &counting, &guarded));
    interrupts_handled = 0;
    install_module(module_spec("QBX71"));
    bool pending_in_write = false;
    bool wait_interrupted = false;
    system_.during_write = [&] {
        raise(SIGINT);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        pending_in_write = sigismember(&pending, SIGINT) == 1;
        const struct timespec pause = {0, 20 * 1000 * 1000};
        wait_interrupted = nanosleep(&pause, nullptr) != 0 && errno == EINTR;
    };
    update(build_firmware_image(file_spec("QBX71", 2048)), "QBX71", 0);
    sigaction(SIGINT, &guarded, nullptr);
    EXPECT_EQ(0, rc_);
    EXPECT_TRUE(pending_in_write);
    EXPECT_FALSE(wait_interrupted);
    EXPECT_EQ(0, interrupts_handled);
    EXPECT_EQ(SIGINT, pending_signal());  // taken from the pending set when the window closed
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGINT));
    EXPECT_EQ("Init Open Read Erase Write Read Close", avr_ops());
}

// A rescue path too long for the system used to be found so only after the image was
// written: the message said nothing was saved, and the file was there.
TEST_F(ModuleUpdate, TooLongRescuePathLeavesNothingBehind) {
    // The folder fits a path, the folder with an image's name does not.
    std::string deep = state_home_;
    while (deep.size() + 201 < 4058) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(4058 - deep.size() - 1, 'e');
    setenv("XDG_STATE_HOME", deep.c_str(), 1);
    install_module(module_spec("QBX71"));
    const Output output = update(build_firmware_image(file_spec("QBX71")), "QBX71", 0);
    EXPECT_EQ(ERR_RESCUE, rc_);
    EXPECT_NE(std::string::npos, output.err.find(": path too long. Nothing was erased"));
    EXPECT_EQ("Init Open Read Close", avr_ops());
    std::error_code ignored;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(state_home_, ignored))
        EXPECT_FALSE(entry.is_regular_file() &&
                     entry.path().parent_path() != state_home_ + "/locks")
            << entry.path();
}

}  // namespace

namespace {

// The flash that a clean update of the module of install_module(module_spec(kind)) with
// `file` leaves.
std::vector<uint8_t> cleanly_updated(const char *kind, const std::vector<uint8_t> &file) {
    FakeCrateSystem clean;
    FakeCrateSystem *const saved = fake;
    fake = &clean;
    const std::vector<uint8_t> image = build_firmware_image(module_spec(kind));
    std::copy(image.begin(), image.end(), clean.module_flash(CRATE, SLOT).begin());
    const Firmware firmware = firmware_of(file, *find_module_kind(kind));
    capture_output([&] { update_module({CRATE, SLOT, &firmware}, run_reporter(false)); });
    fake = saved;
    return clean.module_flash(CRATE, SLOT);
}

// A re-run after a failure past the erase used to build its image from the erased module,
// losing serial, keep region and preserved region while reporting success; it now resumes
// from the rescue image, and a verified module leaves no image waiting. Every kind, and a
// second failure before the re-run.
TEST_F(ModuleUpdate, ReRunAfterAnInterruptedWriteResumesFromTheRescueImage) {
    for (const ModuleKind &kind : module_kinds) {
        for (int failures : {1, 2}) {
            SCOPED_TRACE(std::string(kind.name) + ", failures: " + std::to_string(failures));
            system_ = FakeCrateSystem{};
            install_module(module_spec(kind.name));
            const std::vector<uint8_t> file = build_firmware_image(file_spec(kind.name));
            system_.failures = {{"QBXAVR_WriteProgrammMemoryCb", 0, 42}};
            for (int i = 0; i < failures; ++i) update(file, kind.name, 0);
            ASSERT_EQ(42, rc_);
            ASSERT_EQ(static_cast<size_t>(failures), rescue_images(rescue_dir(state_home_)).size());
            std::string newest;  // the image saved last
            for (const std::string &path : rescue_images(rescue_dir(state_home_)))
                if (newest.empty() || std::filesystem::last_write_time(path) >
                                          std::filesystem::last_write_time(newest))
                    newest = path;

            system_.failures.clear();
            const Output output = update(file, kind.name, 1);
            EXPECT_EQ(0, rc_) << output.err;
            EXPECT_TRUE(cleanly_updated(kind.name, file) == flash());
            EXPECT_EQ(0u, output.err.find("Resuming from rescue image "));
            EXPECT_NE(std::string::npos, output.err.find(newest.substr(newest.rfind('/'))));
            EXPECT_NE(std::string::npos, output.out.find("ok: serial = SN-MOD, "));
            EXPECT_TRUE(rescue_images(rescue_dir(state_home_)).empty());
        }
    }
}

// A waiting image that does not fit the module: nothing is erased, the way out is named.
TEST_F(ModuleUpdate, WaitingImageOfOtherDataStopsBeforeTheErase) {
    install_module(module_spec("QBX62"));
    ImageSpec other = module_spec("QBX62");
    other.serial = "SN-OTHER";
    const std::string image = rescue_dir(state_home_) + "/CR-7_slot3_20261201T000000Z.bin";
    mkdir(rescue_dir(state_home_).c_str(), 0700);
    write_bytes(image, build_firmware_image(other));
    const std::vector<uint8_t> before = flash();
    const Output output = update(build_firmware_image(file_spec("QBX62")), "QBX62", 0);
    EXPECT_EQ(ERR_RESCUE, rc_);
    EXPECT_EQ("Init Open Read Read Read Close", avr_ops());
    EXPECT_TRUE(before == flash());
    EXPECT_EQ(0u, output.err.find("Error! Crate CR-7, slot 3: 1 rescue image waits for the "
                                  "module in " +
                                  rescue_dir(state_home_) +
                                  " (CR-7_slot3_20261201T000000Z.bin), but the module holds "
                                  "other data"));
    EXPECT_NE(std::string::npos,
              output.err.find("Nothing was erased. If the image holds this module's data, "
                              "write it with 'qbxmod restore --csn CR-7 --slot 3 " +
                              image + "'"))
        << output.err;
    // Moving images away would part a module from its data: never a way on.
    EXPECT_EQ(std::string::npos, output.err.find("move"));
    EXPECT_EQ(1u, rescue_images(rescue_dir(state_home_)).size());
}

}  // namespace
