#include "mod/command_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"

namespace {

// What one parse gave: its status, the record, and what it printed. The record points into
// the words, which it keeps where they are for as long as it lives.
struct Parse {
    int status;
    ParsedCommand parsed;
    Output output;
    std::unique_ptr<std::vector<std::string>> words;
};

Parse parse(const char *allowed, std::vector<std::string> words) {
    Parse result = {};
    result.words = std::make_unique<std::vector<std::string>>(std::move(words));
    std::vector<char *> argv;
    for (std::string &word : *result.words) argv.push_back(word.data());
    argv.push_back(nullptr);
    result.output = capture_output([&] {
        result.status = parse_command_options("flash", allowed, "the help\n",
                                              static_cast<int>(result.words->size()), argv.data(),
                                              &result.parsed);
    });
    return result;
}

const char FLASH[] = "vnyrJjSacshTMBEOP";
const char ROLLBACK[] = "vnyJjMBPh";
const char LIST[] = "cmJHh";

// The operands reach the handler in order, wherever they stood among the options, and
// nothing after "--" is an option.
TEST(CommandParser, OperandsAreTheWordsThatAreNoOptions) {
    const struct {
        const char *allowed;
        std::vector<std::string> words;
        std::vector<std::string> operands;
    } cases[] = {
        {FLASH, {"flash", "--all", "a.bin", "-v", "b.bin"}, {"a.bin", "b.bin"}},
        {FLASH, {"flash", "a.bin", "--csn", "C", "--slot=2", "b.bin", "-y"}, {"a.bin", "b.bin"}},
        {FLASH, {"flash", "-cC", "-s2"}, {}},
        {ROLLBACK, {"rollback", "--", "-x", "--json"}, {"-x", "--json"}},
        {ROLLBACK, {"rollback", "-v", "RUN", "--"}, {"RUN"}},
        {LIST, {"list", "-", "-m"}, {"-"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[1]);
        const Parse result = parse(c.allowed, c.words);
        ASSERT_EQ(0, result.status) << result.output.err;
        EXPECT_FALSE(result.parsed.help);
        EXPECT_EQ(c.operands, std::vector<std::string>(result.parsed.operands.begin(),
                                                       result.parsed.operands.end()));
        EXPECT_EQ("", result.output.out + result.output.err);
    }
    const Parse flags = parse(FLASH, {"flash", "a.bin", "-vn", "--csn=C", "--slot", "3"});
    EXPECT_EQ(1, flags.parsed.options.verbose);
    EXPECT_EQ(1, flags.parsed.options.dry_run);
    EXPECT_STREQ("C", flags.parsed.options.csn);
    EXPECT_EQ(3, flags.parsed.options.slot);
}

// -h prints the help and ends the parse, whatever follows; a wrong word before it is told,
// as a JSON document too where --json was asked for.
TEST(CommandParser, HelpAndWrongWordsEndTheParse) {
    const Parse help = parse(LIST, {"list", "-m", "-h", "--bogus"});
    EXPECT_EQ(0, help.status);
    EXPECT_TRUE(help.parsed.help);
    EXPECT_EQ("the help\n", help.output.out);
    EXPECT_EQ("", help.output.err);

    const Parse wrong = parse(LIST, {"list", "--bogus", "-h", "-j"});
    EXPECT_EQ(EXIT_USAGE, wrong.status);
    EXPECT_FALSE(wrong.parsed.help);
    EXPECT_EQ("qbxmod flash: unknown option --bogus\nTry 'qbxmod flash --help'.\n",
              wrong.output.err);
    EXPECT_EQ("{\n  \"error\": \"unknown option --bogus\",\n  \"status\": 2\n}\n",
              wrong.output.out);
}

// A parse that stopped inside a cluster of short letters leaves nothing for the next one,
// which reads its own words from the first.
TEST(CommandParser, EachParseStartsAfresh) {
    const Parse stopped = parse(FLASH, {"flash", "-vxn", "a.bin"});
    EXPECT_EQ(EXIT_USAGE, stopped.status);
    EXPECT_EQ(0u, stopped.output.err.find("qbxmod flash: unknown option -x\n"));
    const Parse next = parse(ROLLBACK, {"rollback", "-y", "RUN"});
    ASSERT_EQ(0, next.status) << next.output.err;
    EXPECT_EQ(1, next.parsed.options.yes);
    EXPECT_EQ(0, next.parsed.options.dry_run);
    ASSERT_EQ(1u, next.parsed.operands.size());
    EXPECT_STREQ("RUN", next.parsed.operands[0]);
}

}  // namespace
