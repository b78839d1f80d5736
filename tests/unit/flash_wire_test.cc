#include "mod/flash_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A crate of two targets, slots 3 and 5, both planned.
FlashCrate two_targets() {
    FlashCrate crate;
    crate.crate = "CR-1";
    for (const int slot : {3, 5}) {
        FlashTarget target;
        target.slot = slot;
        target.action = ModuleAction::planned;
        crate.targets.push_back(target);
    }
    return crate;
}

// Whatever a crate's process ends a module with reaches its parent as it was: a word the
// parent does not read back would turn a written module into a missing result.
TEST(FlashWire, EveryOutcomeReachesTheParent) {
    for (const ModuleAction action : all_actions) {
        SCOPED_TRACE(action_text(action));
        FlashTarget sent;
        sent.slot = 5;
        sent.action = action;
        sent.error = "a reason\nover two lines, with \"quotes\"";
        sent.rescue_image = "/state/CR-1_slot5.bin";
        sent.backup = "/backups/CR-1_slot5_QBX71.bin";
        sent.open_failed = true;
        sent.history_missing = true;  // the run fails for it, though the module is written
        sent.warnings = {"Warning: one", "Warning: two"};
        sent.seconds = 1.25;
        const std::string line = target_result_line(sent);
        EXPECT_EQ(line.size() - 1, line.find('\n')) << "one line per module";

        FlashCrate crate = two_targets();
        ASSERT_EQ(1, read_target_result(line.substr(0, line.size() - 1), &crate));
        const FlashTarget &got = crate.targets[1];
        EXPECT_EQ(action, got.action);
        EXPECT_EQ(sent.error, got.error);
        EXPECT_EQ(sent.rescue_image, got.rescue_image);
        EXPECT_EQ(sent.backup, got.backup);
        EXPECT_TRUE(got.open_failed);
        EXPECT_TRUE(got.history_missing);
        EXPECT_EQ(sent.warnings, got.warnings);
        EXPECT_DOUBLE_EQ(sent.seconds, got.seconds);
        EXPECT_EQ(ModuleAction::planned, crate.targets[0].action) << "another slot's target";
    }
}

// A line that is no result changes no target: the parent then reports the module from the
// journal when the process ends, never from half a line.
TEST(FlashWire, LineOfNoResultChangesNothing) {
    const struct {
        const char *what;
        std::string line;
    } cases[] = {
        {"not JSON", "slot 5 flashed"},
        {"cut off", R"({"slot":5,"action":"flashed","err)"},
        {"no slot", R"({"action":"flashed","error":"","rescue_image":""})"},
        {"a slot of no target", R"({"slot":4,"action":"flashed","error":"","rescue_image":""})"},
        // The report's wording is not the wire's spelling.
        {"action as the report words it",
         R"({"slot":5,"action":"not started","error":"","rescue_image":""})"},
        {"no action", R"({"slot":5,"error":"","rescue_image":""})"},
        {"action not a word", R"({"slot":5,"action":1,"error":"","rescue_image":""})"},
        {"no error", R"({"slot":5,"action":"flashed","rescue_image":""})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlashCrate crate = two_targets();
        EXPECT_EQ(-1, read_target_result(c.line, &crate));
        for (const FlashTarget &target : crate.targets) {
            EXPECT_EQ(ModuleAction::planned, target.action);
            EXPECT_EQ("", target.error);
        }
    }
}

}  // namespace
