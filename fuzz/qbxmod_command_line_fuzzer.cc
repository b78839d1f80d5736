// Fuzzes qbxmod's command line: the input, split at zero bytes, is a subcommand's argument
// vector (its name first), parsed with every option allowed, as main.cc parses each
// subcommand's with some of them.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_arguments.h"
#include "mod/command_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args = fuzz_words("flash", data, size);
    std::vector<char *> argv = fuzz_argv(args);
    ParsedCommand parsed;
    const int rc = parse_command_options("flash", "csafvmjJonyrShTMBEOR", "help\n",
                                         static_cast<int>(args.size()), argv.data(), &parsed);
    if (rc != 0 && rc != EXIT_USAGE) __builtin_trap();
    if (rc == 0 && (parsed.options.slot < 0 || parsed.options.slot > 16)) __builtin_trap();
    // The operands are words of the command line after its name, never more than there are.
    if (parsed.operands.size() >= args.size()) __builtin_trap();
    for (const char *operand : parsed.operands)
        if (std::find(argv.begin() + 1, argv.end() - 1, operand) == argv.end() - 1)
            __builtin_trap();
    return 0;
}
