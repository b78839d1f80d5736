/*
 * Tests the update history kept as history.jsonl in a qbxmodflash folder under a temporary state
 * home made for each test. It checks that appended entries read back with their fields, that
 * unreadable lines are skipped with a warning naming the file and line, that every failed append
 * reports failure, and that the file is rotated at HISTORY_SIZE_LIMIT. read_all gathers every
 * entry through read_history and returns its warnings as captured stderr.
 */
#include "update/history.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture.h"

namespace {

// This filter keeps every entry and ignores its context, for which read_all passes null.
bool every_entry(const HistoryEntry &, const void *) { return true; }

class History : public testing::Test {
protected:
    void SetUp() override {
        state_home_ = use_temp_state_home();
        folder_ = state_home_ + "/qbxmodflash";
        // mkdir must succeed, so each test starts with an empty folder.
        ASSERT_EQ(0, mkdir(folder_.c_str(), 0700));
    }
    void TearDown() override { remove_state_home(state_home_); }

    HistoryEntry entry(int slot) {
        HistoryEntry line;
        line.program = "qbxmod flash";
        line.crate = "CR";
        line.slot = slot;
        line.outcome = HistoryOutcome::verified;
        line.run = "R";
        line.backup = "/b/CR_slot1_QBX71_R.bin";
        // The three digest fields get different fill letters, so a swap between them would show.
        line.backup_sha256 = std::string(64, 'a');
        line.sha256 = std::string(64, 'b');
        line.file_sha256 = std::string(64, 'c');
        return line;
    }

    std::vector<HistoryEntry> read_all(std::string *err) {
        std::vector<HistoryEntry> entries;
        *err = capture_output([&] {
                   // "who" is the prefix of each warning, as the expected texts show.
                   EXPECT_EQ(
                       0, read_history("who", every_entry, nullptr, &entries, run_reporter(false)));
               }).err;
        return entries;
    }

    std::string state_home_, folder_;
};

TEST_F(History, EntriesReadBackAsWrittenAndOlderLinesStillRead) {
    std::ofstream(folder_ + "/history.jsonl")
        << R"({"time": "2025-01-01T00:00:00Z", "crate": "OLD", "slot": 2, "outcome": "failed"})"
        << "\n"
        << R"({"crate": "X", "outcome": "exploded"})"
        << "\n";
    append_history(entry(1), run_reporter(false));
    std::string err;
    const std::vector<HistoryEntry> entries = read_all(&err);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("OLD", entries[0].crate);
    EXPECT_EQ(HistoryOutcome::failed, entries[0].outcome);
    EXPECT_EQ("", entries[0].backup);
    EXPECT_EQ(1, entries[1].slot);
    EXPECT_EQ("/b/CR_slot1_QBX71_R.bin", entries[1].backup);
    EXPECT_EQ(std::string(64, 'a'), entries[1].backup_sha256);
    EXPECT_EQ(std::string(64, 'b'), entries[1].sha256);
    EXPECT_EQ(std::string(64, 'c'), entries[1].file_sha256);
    // entry() sets no time, so append_history must fill it.
    EXPECT_FALSE(entries[1].time.empty());
    EXPECT_EQ("who: " + folder_ + "/history.jsonl line 2 is no history entry; passed over\n", err);
}

// A line cut by a failed append (a full disk) used to swallow the next line appended.
TEST_F(History, ACutLineCostsOnlyItself) {
    std::ofstream(folder_ + "/history.jsonl") << R"({"time": "2026-12-13T01:00:00Z", "cra)";
    append_history(entry(1), run_reporter(false));
    append_history(entry(2), run_reporter(false));
    std::string err;
    const std::vector<HistoryEntry> entries = read_all(&err);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(1, entries[0].slot);
    EXPECT_EQ(2, entries[1].slot);
    EXPECT_EQ("who: " + folder_ + "/history.jsonl line 1 is no history entry; passed over\n", err);
}

// A failed append was only a warning, said once per process: the second module's lost line
// looked written. Each append tells its own outcome, whether or not it is said again.
TEST_F(History, EveryAppendTellsWhetherItsLineWasWritten) {
    const std::string path = folder_ + "/history.jsonl";
    // A folder at the file's path makes every append fail with EISDIR.
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    bool first = true, second = true;
    const std::string err = capture_output([&] {
                                first = append_history(entry(1), run_reporter(false));
                                second = append_history(entry(2), run_reporter(false));
                            }).err;
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    // Both appends fail but the warning appears once.
    EXPECT_EQ(
        "Warning: cannot append to the update history " + path + ": " + strerror(EISDIR) + "\n",
        err);
    ASSERT_EQ(0, rmdir(path.c_str()));
    EXPECT_TRUE(append_history(entry(3), run_reporter(false)));
}

// At its cap the file used to refuse every append and every read; it is moved aside instead,
// and read with the rest.
TEST_F(History, AtItsCapTheFileIsRotatedAndStillRead) {
    const std::string path = folder_ + "/history.jsonl";
    append_history(entry(1), run_reporter(false));
    std::ofstream(folder_ + "/history.jsonl.1") << "{}\n";          // an older rotation
    // Truncating extends the file with zero bytes to 10 below the cap, so the next append goes
    // over it.
    ASSERT_EQ(0, truncate(path.c_str(), HISTORY_SIZE_LIMIT - 10));  // line 1, then zeros
    append_history(entry(2), run_reporter(false));
    struct stat st;
    // The older rotation moved to .2, and the full file moved to .1 unchanged, as its size shows.
    ASSERT_EQ(0, stat((folder_ + "/history.jsonl.2").c_str(), &st));
    ASSERT_EQ(0, stat((folder_ + "/history.jsonl.1").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(HISTORY_SIZE_LIMIT - 10), st.st_size);
    std::string err;
    const std::vector<HistoryEntry> entries = read_all(&err);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(1, entries[0].slot);
    EXPECT_EQ(2, entries[1].slot);
    // The "{}" in .2 and the zero run after .1's first line are passed over, and the entries come
    // back oldest first.
    EXPECT_NE(std::string::npos, err.find("history.jsonl.2 line 1 is no history entry")) << err;
    EXPECT_NE(std::string::npos, err.find("history.jsonl.1 line 2 is no history entry")) << err;
}

}  // namespace
