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
#include "update/crate_walk.h"

// Exit statuses of qbxmod.
constexpr int EXIT_DONE = 0;     // everything asked for was done (and verified)
constexpr int EXIT_FAILED = 1;   // something failed; the messages say what
constexpr int EXIT_USAGE = 2;    // the command line is wrong
constexpr int EXIT_REFUSED = 3;  // restore refused before touching the module

constexpr int MAX_JOBS = 16;  // crates updated at once by qbxmod flash --jobs

// A slot of a crate named with --target CRATE:N.
struct SlotTarget {
    std::string crate;
    int slot;
};

// The options of every subcommand in one record; each subcommand allows its own.
struct CommandOptions {
    const char *csn = "";               // -c: a crate serial ("" = none)
    int slot = 0;                       // -s: 1 to 16, 0 = none (the last one given)
    uint32_t slot_mask = 0;             // bit N for every --slot N given
    int all = 0;                        // --all
    int force = 0;                      // -f
    int verbose = 0;                    // -v
    int modules = 0;                    // -m
    int json = 0;                       // --json (-j where --jobs is not allowed)
    const char *output = nullptr;       // -o
    int dry_run = 0;                    // -n
    int yes = 0;                        // -y
    int reinstall = 0;                  // --reinstall
    int jobs = 1;                       // -j: crates at once
    std::vector<const char *> serials;  // --serial, each
    std::vector<SlotTarget> targets;    // --target CRATE:N, each
    int max_failures = 0;  // --max-failures: failed modules that end a run (0 = no limit)
    const char *backup_dir = nullptr;  // --backup-dir: each module saved here before its erase
    std::vector<const char *> expect_sha256;  // --expect-sha256, each: one per file, in order
    int allow_older = 0;                      // --allow-older: a downgrade may be written
    const char *run = nullptr;                // --run: one rollout's id
    int html = 0;                             // --html (list): the map as a page
    const char *html_file = nullptr;          // --html FILE (flash, rollback): the run's page
    bool help = false;                        // -h: the help text was printed; nothing more to do
};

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
