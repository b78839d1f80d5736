// The unit tests' main: every test starts from the state a process of the program starts
// with, whatever ran before it in this process, so that they pass in any order and repeated
// (--gtest_shuffle, --gtest_repeat).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fake_crate_libraries.h"
#include "update/history.h"
#include "update/module_file_names.h"
#include "update/run_guard.h"

namespace {

class FreshProcessState : public testing::EmptyTestEventListener {
public:
    FreshProcessState() {
        const char *state_home = getenv("XDG_STATE_HOME");
        state_home_set_ = state_home != nullptr;
        if (state_home_set_) state_home_ = state_home;
    }

private:
    void OnTestStart(const testing::TestInfo &) override {
        reset_run_guard();
        reset_history();
        forget_listed_crates();
        fake = nullptr;
        if (state_home_set_)
            setenv("XDG_STATE_HOME", state_home_.c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");
    }

    bool state_home_set_ = false;
    std::string state_home_;
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return RUN_ALL_TESTS();
}
