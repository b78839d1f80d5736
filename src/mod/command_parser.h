// qbxmod's option parser: one table of every subcommand's options, read with getopt_long
// into a CommandOptions record. Only main.cc calls it; each handler gets what it filled.
#pragma once

#include "mod/command_options.h"

// Parses the options of `command` from its argv with getopt_long, allowing only the
// options whose codes stand in `allowed` (such as "csfvh"; the codes are the short letters,
// and 'a' --all, 'J' --json, 'j' --jobs, 'n' --dry-run, 'y' --yes, 'r' --reinstall,
// 'S' --serial, 'T' --target, 'M' --max-failures, 'B' --backup-dir, 'E' --expect-sha256,
// 'O' --allow-older, 'R' --run, 'H' --html without a value, 'P' --html FILE). An empty value is
// refused like a missing one, a long option only by its whole name, and a second --csn, --jobs,
// --json, --yes, --dry-run, --reinstall, --output, --max-failures, --backup-dir, --allow-older,
// --run or --html like a wrong one: a later word silently winning over an earlier one has chosen
// the wrong modules before. Returns 0 with *options filled and optind at the first operand, or
// with options->help set after printing `help`; or EXIT_USAGE after the message.
int parse_command_options(const char *command, const char *allowed, const char *help, int argc,
                          char **argv, CommandOptions *options);
