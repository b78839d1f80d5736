// qbxmod, the companion of qbxmodflash: look at crates, modules and firmware files, back
// a module's flash up and restore it. Each subcommand is a handler over the operations
// that qbxmodflash itself uses; this header is what they share.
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

// Each handler gets the subcommand's own argv (argv[0] is its name) and returns an exit
// status.
int list_command(int argc, char **argv);
int info_command(int argc, char **argv);
int backup_command(int argc, char **argv);
int restore_command(int argc, char **argv);
int flash_command(int argc, char **argv);
int history_command(int argc, char **argv);
int rollback_command(int argc, char **argv);
