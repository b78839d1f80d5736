#include "mod/rollback_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char RUN[] = "20261213T010000Z-77";

nlohmann::ordered_json line(const char *crate, int slot, const char *serial, const char *outcome,
                            const char *time = "2026-12-13T01:00:05Z",
                            const char *backup_dir = "/b") {
    nlohmann::ordered_json entry = {
        {"time", time},           {"crate", crate},     {"slot", slot},
        {"kind", "QBX71"},        {"serial", serial},   {"version_before", "1.1"},
        {"version_after", "2.0"}, {"outcome", outcome}, {"run", RUN}};
    if (backup_dir[0] != '\0') entry["backup_dir"] = backup_dir;
    return entry;
}

BackupFile backup(const char *path, const char *crate, int slot, const char *serial,
                  const char *taken, const char *state = "whole") {
    BackupFile file;
    file.path = path;
    file.record.kind = "QBX71";
    file.record.crate = crate;
    file.record.slot = slot;
    file.record.serial = serial;
    file.record.taken = taken;
    file.record.state = state;
    return file;
}

TEST(RollbackSource, EachModuleFindsTheBackupTakenInTheRunBeforeItsLine) {
    const std::vector<BackupFile> backups = {
        backup("/b/older", "A", 1, "S1", "20261212T230000Z"),  // an earlier rollout's
        backup("/b/a1", "A", 1, "S1", "20261213T010003Z"),
        backup("/b/later", "A", 1, "S1", "20261213T010009Z"),  // after the line: not this run's
        backup("/b/a2", "A", 2, "OTHER", "20261213T010003Z"),  // another module's
        backup("/b/a3", "A", 3, "S3", "20261213T010004Z", "interrupted"),
        backup("/b/a4", "A", 4, "S4", "20261213T010004Z"),
    };
    const std::vector<nlohmann::ordered_json> entries = {
        line("A", 1, "S1", "verified"),
        line("A", 2, "S2", "verified"),
        line("A", 3, "S3", "verified"),
        line("A", 4, "S4", "failed"),
        line("A", 5, "S5", "interrupted"),
        line("A", 5, "S5", "verified", "2026-12-13T01:00:09Z"),  // the last line counts
        line("A", 6, "S6", "verified", "2026-12-13T01:00:05Z", ""),
    };
    const struct {
        int slot;
        const char *backup;
        const char *problem;  // a part of it; "" none
    } expected[] = {
        {1, "/b/a1", ""},
        {2, "", "no backup of it from the run in /b"},
        {3, "/b/a3", "had not finished"},
        {4, "/b/a4", "ended failed; put it back with: qbxmod restore --csn A --slot 4 /b/a4"},
        {5, "", "no backup"},  // its line is after /b/later, but later is S1's
        {6, "", "saved no backups"},
    };
    const std::vector<RolledModule> modules = rolled_modules(RUN, entries, backups);
    ASSERT_EQ(std::size(expected), modules.size());
    for (size_t i = 0; i < modules.size(); ++i) {
        SCOPED_TRACE(modules[i].slot);
        EXPECT_EQ(expected[i].slot, modules[i].slot);
        EXPECT_EQ(expected[i].backup, modules[i].backup);
        if (expected[i].problem[0] == '\0')
            EXPECT_EQ("", modules[i].problem);
        else
            EXPECT_NE(std::string::npos, modules[i].problem.find(expected[i].problem))
                << modules[i].problem;
    }
    EXPECT_EQ("2.0", modules[0].version_after);
}

}  // namespace
