// Fuzzes qbxmod's command line: the input, split at zero bytes, is a subcommand's argument
// vector (its name first), parsed with every option allowed, as each subcommand parses its
// own with some of them.
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_arguments.h"
#include "mod/command_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args = fuzz_words("flash", data, size);
    std::vector<char *> argv = fuzz_argv(args);
    CommandOptions options;
    const int rc = parse_command_options("flash", "csafvmjJonyrShTMBEOR", "help\n",
                                         static_cast<int>(args.size()), argv.data(), &options);
    if (rc != 0 && rc != EXIT_USAGE) __builtin_trap();
    if (rc == 0 && (options.slot < 0 || options.slot > 16)) __builtin_trap();
    return 0;
}
