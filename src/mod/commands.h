// qbxmod, the companion of qbxmodflash: look at crates, modules and firmware files, back
// a module's flash up and restore it. Each subcommand is a handler over the operations
// that qbxmodflash itself uses; this header is what they share.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "firmware/module_kinds.h"

// Exit statuses of qbxmod.
constexpr int EXIT_DONE = 0;     // everything asked for was done (and verified)
constexpr int EXIT_FAILED = 1;   // something failed; the messages say what
constexpr int EXIT_USAGE = 2;    // the command line is wrong
constexpr int EXIT_REFUSED = 3;  // restore refused before touching the module

// The options of every subcommand in one record; each subcommand allows its own.
struct CommandOptions {
    const char *csn;     // -c: a crate serial ("" = none)
    int slot;            // -s: 1 to 16, 0 = none
    int all;             // --all
    int force;           // -f
    int verbose;         // -v
    int modules;         // -m
    int json;            // -j
    const char *output;  // -o, or null
    bool help;           // -h: the help text was printed; nothing more to do
};

// Parses the options of `command` from its argv with getopt_long, allowing only the
// option letters in `allowed` (such as "csfvh"). Returns 0 with *options filled and optind
// at the first operand, or with options->help set after printing `help`; or EXIT_USAGE
// after the message.
int parse_command_options(const char *command, const char *allowed, const char *help, int argc,
                          char **argv, CommandOptions *options);

// Each handler gets the subcommand's own argv (argv[0] is its name) and returns an exit
// status.
int list_command(int argc, char **argv);
int info_command(int argc, char **argv);
int backup_command(int argc, char **argv);
int restore_command(int argc, char **argv);

// Prints "qbxmod SUBCOMMAND: MESSAGE\n" and the hint to see its help on standard error;
// returns EXIT_USAGE.
int usage_error(const char *subcommand, const char *message, const char *detail = "");

// A text from a module or a file, safe to print: at most `length` bytes, stopping at the
// first zero; backslash and every byte outside printable ASCII written as \xHH.
std::string printable_text(const unsigned char *text, uint32_t length);

// The version of a block as a text ("1.2"; empty for a kind without one).
std::string version_text(const unsigned char *block, const ModuleKind &kind);

// The text field of `size` bytes at `offset` of a block (its serial, its date), printable
// and bounded by the field; empty for a field the kind does not have (size 0).
std::string field_text(const unsigned char *block, uint32_t offset, uint32_t size);

// "Error %d: %s!" with the AVR library's text for the code.
std::string avr_error_text(int code);
