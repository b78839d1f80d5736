// qbxmod, the companion of qbxmodflash: look at crates, modules and firmware files, back
// a module's flash up and restore it. Each subcommand is a handler over the operations
// that qbxmodflash itself uses; this header is what they share.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "firmware/block_text.h"
#include "firmware/module_kinds.h"
#include "mod/command_options.h"
#include "update/crate_walk.h"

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

// Prints "qbxmod SUBCOMMAND: MESSAGEDETAIL\n" and the hint to see its help on standard error,
// and with --json the document {"error": MESSAGEDETAIL, "status": 2} on standard output;
// returns EXIT_USAGE.
int usage_error(const CommandOptions &options, const char *subcommand, const char *message,
                const char *detail = "");

// Prints the JSON document of an outcome that is an error, {"error": ..., "status": ...}, on
// standard output.
void print_json_error(const std::string &error, int status);

// Prints lines of cells as aligned columns (two blanks apart, no trailing blanks); the first
// line's cell count is the table's, and shorter lines set no width. To `to`.
void print_columns(const std::vector<std::vector<std::string>> &lines, FILE *to = stdout);

// Why a listed crate could not be read: "cannot open the crate. Error %d: %s!" or "cannot
// get the module list. Error %d: %s!" with the crate library's text.
std::string crate_failure_text(const CrateVisit &crate);

// Why a slot holding module ID `mid` cannot take firmware of `kind` (null: of any supported
// kind): "the slot is empty", "the module is not identified", "the slot holds a QBX62, not
// a QBX71" or "module ID 0x1234 is of no supported kind"; "" when it can.
std::string slot_refusal_text(uint16_t mid, const ModuleKind *kind);

// "Error %d: %s!" with the AVR library's text for the code.
std::string avr_error_text(int code);
