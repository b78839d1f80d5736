// Control bytes of outside text escaped for a terminal, everything else kept.
#include "firmware/safe_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(SafeText, EscapesControlBytesOnly) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"QC-1", "QC-1"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"line\nbreak\r", "line\\x0abreak\\x0d"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        // A backslash, a blank and bytes from 0x80 up are printed as they are.
        {"a\\x1b \xc3\xa9\x9b", "a\\x1b \xc3\xa9\x9b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.shown, safe_text(c.text));
        EXPECT_EQ(safe_text(c.text), safe_text(c.shown)) << "escaping twice changes nothing";
    }
    // A bounded text stops at its bound or its zero.
    EXPECT_EQ("ab\\x1b", safe_text("ab\x1b"
                                   "cd",
                                   3));
    EXPECT_EQ("ab", safe_text("ab\0\x1b", 4));
}
