#include "update/module_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "result_codes.h"

namespace {

// A second run on a module is refused before anything is erased, naming the process that
// holds it; other modules and other crate servers are free, and a released lock is free again.
TEST(ModuleLock, SecondRunOnAModuleIsRefusedNamingTheFirst) {
    const std::string home = use_temp_state_home();
    unsetenv("QBXD_ENDPOINT");
    int first = -1;
    ASSERT_EQ(0, lock_module("QC/1", 3, &first, run_reporter(false)));
    struct stat st;
    ASSERT_EQ(0, stat((home + "/locks").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);

    int second = -1;
    int rc = 0;
    const Output refused =
        capture_output([&] { rc = lock_module("QC/1", 3, &second, run_reporter(false)); });
    EXPECT_EQ(ERR_RESCUE, rc);
    EXPECT_EQ(-1, second);
    EXPECT_NE(std::string::npos,
              refused.err.find("Error! Crate QC/1, slot 3 is being updated by another run "
                               "(process " +
                               std::to_string(getpid()) + "). Nothing was erased"))
        << refused.err;

    int other = -1;
    EXPECT_EQ(0, lock_module("QC/1", 4, &other, run_reporter(false)));
    unlock_module(other);
    setenv("QBXD_ENDPOINT", "127.0.0.1:40999", 1);
    EXPECT_EQ(0, lock_module("QC/1", 3, &other, run_reporter(false)));
    unlock_module(other);
    unsetenv("QBXD_ENDPOINT");

    unlock_module(first);
    EXPECT_EQ(0, lock_module("QC/1", 3, &second, run_reporter(false)));
    unlock_module(second);
    remove_state_home(home);
}

// A lock folder that cannot be used refuses the write, saying what to do.
TEST(ModuleLock, UnusableFolderRefuses) {
    const std::string home = use_temp_state_home();
    setenv("QBXMODFLASH_LOCK_DIR", (home + "/missing/locks").c_str(), 1);
    int lock = -1;
    int rc = 0;
    const Output output =
        capture_output([&] { rc = lock_module("QC", 1, &lock, run_reporter(false)); });
    EXPECT_EQ(ERR_RESCUE, rc);
    EXPECT_NE(std::string::npos, output.err.find("Error! Cannot take the lock of crate QC, slot 1"))
        << output.err;
    remove_state_home(home);
}

}  // namespace
