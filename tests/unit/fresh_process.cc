// The unit tests' main: every test starts from the state a process of the program starts
// with, whatever ran before it in this process, so that they pass in any order and repeated
// (--gtest_shuffle, --gtest_repeat).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fake_crate_libraries.h"
#include "update/history.h"
#include "update/run_guard.h"

namespace {

class FreshProcessState : public testing::EmptyTestEventListener {
public:
    FreshProcessState() {
        for (Variable &variable : variables_) {
            const char *value = getenv(variable.name);
            variable.set = value != nullptr;
            if (variable.set) variable.value = value;
        }
    }

private:
    void OnTestStart(const testing::TestInfo &) override {
        reset_run_guard();
        reset_history();
        fake = nullptr;
        for (const Variable &variable : variables_)
            if (variable.set)
                setenv(variable.name, variable.value.c_str(), 1);
            else
                unsetenv(variable.name);
    }

    // The folders that tests point elsewhere, as the process found them.
    struct Variable {
        const char *name;
        bool set;
        std::string value;
    };
    Variable variables_[2] = {{"XDG_STATE_HOME", false, ""}, {"QBXMODFLASH_LOCK_DIR", false, ""}};
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return RUN_ALL_TESTS();
}
