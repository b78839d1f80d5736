// Words of a printed command: a shell reads each back as the same bytes, and the command
// stays one line without raw control bytes.
#include "update/shell_words.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "firmware/safe_text.h"

// What bash makes of `quoted` as one word: its bytes, as printf %s prints them.
static std::string read_back(const std::string &quoted) {
    setenv("QBX_TEST_SCRIPT", ("printf %s " + quoted).c_str(), 1);
    FILE *shell = popen("bash -c \"$QBX_TEST_SCRIPT\"", "r");
    std::string bytes;
    for (int c = fgetc(shell); c != EOF; c = fgetc(shell)) bytes += static_cast<char>(c);
    pclose(shell);
    unsetenv("QBX_TEST_SCRIPT");
    return bytes;
}

TEST(ShellWords, EveryWordReadsBackAsItWas) {
    const std::string words[] = {
        "QC-1",         "with blank",      "it's",          "back\\slash",
        "\x1b]0;t\x07", "a\x1b[2J\nb'c\\", "tab\there\x7f", "caf\xc3\xa9 $HOME `x`",
    };
    for (const std::string &word : words) {
        const std::string quoted = shell_word(word);
        SCOPED_TRACE(quoted);
        EXPECT_EQ(safe_text(quoted), quoted) << "no raw control byte, one line";
        EXPECT_EQ(word, read_back(quoted));
    }
    EXPECT_EQ("QC-1", shell_word("QC-1"));
}
