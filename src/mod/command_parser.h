// qbxmod's option parser: one table of every subcommand's options, read with getopt_long
// into a CommandOptions record. Of the program, only main.cc calls it; each handler gets
// what it filled.
#pragma once

#include <vector>

#include "mod/command_options.h"

// A subcommand's command line as parsed: what its handler gets.
struct ParsedCommand {
    CommandOptions options;
    std::vector<const char *> operands;  // the words after the options, in order
    bool help = false;                   // -h: the help text was printed; nothing more to do
};

// Parses the options of `command` from its argv with getopt_long, allowing only the
// options whose codes stand in `allowed` (such as "csfvh"; the codes are the short letters,
// and 'a' --all, 'J' --json, 'j' --jobs, 'n' --dry-run, 'y' --yes, 'r' --reinstall,
// 'S' --serial, 'T' --target, 'M' --max-failures, 'B' --backup-dir, 'E' --expect-sha256,
// 'O' --allow-older, 'R' --run, 'H' --html without a value, 'P' --html FILE). An empty value is
// refused like a missing one, a long option only by its whole name, and a second --csn, --jobs,
// --json, --yes, --dry-run, --reinstall, --output, --max-failures, --backup-dir, --allow-older,
// --run or --html like a wrong one: a later word silently winning over an earlier one has chosen
// the wrong modules before. The words that are no option follow them in *parsed (getopt_long
// moves them behind the options in argv; "--" ends the options). Returns 0 with *parsed
// filled, or with parsed->help set after printing `help`; or EXIT_USAGE after the message
// (told as a JSON document too when the command line asks for --json).
int parse_command_options(const char *command, const char *allowed, const char *help, int argc,
                          char **argv, ParsedCommand *parsed);
