// Fuzzes the command line: the input, split at zero bytes, is the argument vector after
// the program name. The parser's process-wide state is reset before each run.
#include <getopt.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_arguments.h"
#include "result_codes.h"
#include "run/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args = fuzz_words("qbxmodflash", data, size);
    std::vector<char *> argv = fuzz_argv(args);

    optind = 0;  // glibc: a full re-initialisation of the parser
    Options options{};
    int help_shown = 0;
    const int rc = parse_options(&options, static_cast<int>(args.size()), argv.data(), &help_shown);
    if (rc != 0 && rc != ERR_OPTIONS) __builtin_trap();
    if (rc == 0 && !help_shown && options.firmware_file == nullptr) __builtin_trap();
    if (options.csn == nullptr) __builtin_trap();
    if (options.slot < 0 || options.slot > 16) __builtin_trap();
    return 0;
}
