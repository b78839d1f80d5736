#include "update/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class DurableFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qbx-durable-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        path_ = pattern;
        dir_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    }
    void TearDown() override {
        close(dir_);
        std::filesystem::remove_all(path_);
    }
    bool exists(const std::string &name) const {
        struct stat st;
        return lstat((path_ + "/" + name).c_str(), &st) == 0;
    }
    void touch(const std::string &name) const {
        close(open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT, 0600));
    }

    std::string path_;
    int dir_ = -1;
    const unsigned char data_[4] = {1, 2, 3, 4};
};

// A temporary name used to be ".NAME.PID.tmp": a leftover of a killed run whose PID came
// back blocked every later save, reported as "the final name exists".
TEST_F(DurableFile, LeftoverTemporaryOfThisProcessIdDoesNotBlockTheSave) {
    const std::string leftover = ".image.bin." + std::to_string(getpid()) + ".tmp";
    touch(leftover);
    EXPECT_EQ(0, write_file_durably(dir_, "image.bin", data_, 4, false));
    EXPECT_TRUE(exists("image.bin"));

    // The final name taken is the one case of EEXIST.
    errno = 0;
    EXPECT_EQ(-1, write_file_durably(dir_, "image.bin", data_, 4, false));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(0, write_file_durably(dir_, "image.bin", data_, 4, true));

    // Leftovers of this process and of ended ones go; those of running processes and
    // other files stay.
    const std::string running = ".other.bin." + std::to_string(getppid()) + ".abcdefgh.tmp";
    touch(running);
    touch(".kept.tmp");
    EXPECT_EQ(1, remove_stale_temporaries(dir_));
    EXPECT_FALSE(exists(leftover));
    EXPECT_TRUE(exists(running));
    EXPECT_TRUE(exists(".kept.tmp"));
    EXPECT_TRUE(exists("image.bin"));
}

TEST_F(DurableFile, TakenNamesDrawTheNextFreeOne) {
    char name[64] = "backup.bin";
    for (const char *expected : {"backup.bin", "backup-2.bin", "backup-3.bin"}) {
        snprintf(name, sizeof name, "backup.bin");
        EXPECT_EQ(0, write_new_file_durably(dir_, name, sizeof name, data_, 4));
        EXPECT_STREQ(expected, name);
    }
}

}  // namespace
