#include "mod/rollback_source.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

HistoryEntry line(const char *run, int slot, HistoryOutcome outcome, const char *backup,
                  const char *version_after = "2.0", const char *backup_dir = "/b") {
    HistoryEntry entry;
    entry.run = run;
    entry.crate = "A";
    entry.slot = slot;
    entry.kind = "QBX71";
    entry.serial = "S" + std::to_string(slot);
    entry.version_before = "1.1";
    entry.version_after = version_after;
    entry.outcome = outcome;
    entry.backup_dir = backup_dir;
    entry.backup = backup;
    entry.backup_sha256 = std::string("sha of ") + backup;
    return entry;
}

// The records beside the backups of the history below; a path not here has none.
bool record_of(const char *path, ImageRecord *record) {
    static const std::map<std::string, const char *> states = {
        {"/b/1", STATE_WHOLE}, {"/b/2", STATE_WHOLE},       {"/b/2-R2", STATE_INTERRUPTED},
        {"/b/3", STATE_WHOLE}, {"/b/4", STATE_INTERRUPTED}, {"/b/8", STATE_WHOLE},
    };
    const auto found = states.find(path);
    if (found == states.end()) return false;
    *record = ImageRecord{};
    record->state = found->second;
    return true;
}

const HistoryOutcome ok = HistoryOutcome::verified;
const HistoryOutcome failed = HistoryOutcome::failed;

// R1 a rollout, R2 the run that finished what R1 left failed, R3 a later rollout of slot 8.
const std::vector<HistoryEntry> HISTORY = {
    line("R0", 1, ok, "/b/0"),  // an earlier rollout of slot 1: not R1's backup
    line("R1", 1, ok, "/b/1"),
    line("R1", 2, failed, "/b/2"),
    line("R1", 3, failed, "/b/3"),
    line("R1", 4, ok, "/b/4"),
    line("R1", 5, ok, ""),  // a line of an earlier version: no backup named
    line("R1", 6, ok, "/b/6"),
    line("R1", 7, ok, "", "2.0", ""),
    line("R1", 8, ok, "/b/8"),
    line("R2", 2, ok, "/b/2-R2", "2.1"),
    line("R3", 8, ok, "/b/8-R3", "3.0"),
};

TEST(RollbackSource, EachModuleGetsTheBackupItsLinesName) {
    const struct {
        const char *run;
        int slot;
        const char *backup;
        const char *version;  // what the module must hold now
        const char *problem;  // a part of it; "" none
    } expected[] = {
        {"R1", 1, "/b/1", "2.0", ""},
        // Failed in R1, finished by R2: back to before R1, holding R2's now.
        {"R1", 2, "/b/2", "2.1", ""},
        {"R1", 3, "/b/3", "2.0", "no later update of it verified; run the rollout's command"},
        {"R1", 4, "/b/4", "2.0", "taken while an update of it had not finished"},
        {"R1", 5, "", "2.0", "names no backup of it"},
        {"R1", 6, "/b/6", "2.0", "missing or unreadable"},
        {"R1", 7, "", "2.0", "saved no backups"},
        // A later rollout: the module must still hold what R1 wrote, else it changed.
        {"R1", 8, "/b/8", "2.0", ""},
        // R2's backup holds R1's half-written module: R1's own backup is the state before.
        {"R2", 2, "/b/2", "2.1", ""},
    };
    std::map<std::string, std::vector<RolledModule>> runs;
    for (const char *run : {"R1", "R2"}) runs[run] = rolled_modules(run, HISTORY, record_of);
    ASSERT_EQ(8u, runs["R1"].size());
    ASSERT_EQ(1u, runs["R2"].size());
    for (const auto &c : expected) {
        SCOPED_TRACE(std::string(c.run) + " slot " + std::to_string(c.slot));
        const RolledModule *module = nullptr;
        for (const RolledModule &m : runs[c.run])
            if (m.slot == c.slot) module = &m;
        ASSERT_NE(nullptr, module);
        EXPECT_EQ(c.backup, module->backup);
        EXPECT_EQ(c.version, module->version_after);
        if (c.problem[0] == '\0')
            EXPECT_EQ("", module->problem);
        else
            EXPECT_NE(std::string::npos, module->problem.find(c.problem)) << module->problem;
    }
    EXPECT_EQ("R1", runs["R2"][0].backup_run);
    EXPECT_EQ("sha of /b/2", runs["R2"][0].backup_sha256);
}

TEST(RollbackSource, ABackupThatIsNotTheFileTheRunTookIsRefused) {
    const ModuleKind &kind = module_kinds[0];
    const ModuleKind &other_kind = module_kinds[1];
    RolledModule module;
    module.kind = kind.name;
    module.backup = "/b/1";
    module.backup_sha256 = std::string(64, 'a');
    module.backup_run = "R1";
    const auto file = [](const ModuleKind &of, size_t size, char digit) {
        Firmware firmware;
        firmware.kind = &of;
        firmware.bytes.assign(size, 0xFF);
        snprintf(firmware.sha256, sizeof firmware.sha256, "%s", std::string(64, digit).c_str());
        return firmware;
    };
    const size_t whole = 2u * kind.flash_words;
    const struct {
        Firmware backup;
        const char *refusal;  // a part of it; "" none
    } cases[] = {
        {file(kind, whole, 'a'), ""},
        {file(kind, 448, 'a'), "holds 448 bytes, not the whole flash"},
        {file(kind, whole, 'b'), "the backup /b/1 changed since run R1 took it"},
        {file(other_kind, whole, 'a'), "is no"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refusal);
        const std::string refusal = backup_refusal(module, c.backup);
        if (c.refusal[0] == '\0')
            EXPECT_EQ("", refusal);
        else
            EXPECT_NE(std::string::npos, refusal.find(c.refusal)) << refusal;
    }
}

}  // namespace
