// Start-up: the command line as an Options record, the help text, and the opening and
// identification of the firmware file. Nothing here talks to the crate server.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "firmware/firmware.h"
#include "firmware/module_kinds.h"

struct Options {
    int32_t verbose;            // -v: narrate each step on standard output
    int32_t all;                // --all: every module of the kind in every crate
    int32_t slot;               // -s: 1 to 16; 0 = no slot named
    const char *csn;            // -c: crate serial filter, never null; "" = any crate
    const char *firmware_file;  // first non-option argument
};

// Fills the caller's zeroed *options from argv with getopt_long (which may reorder argv).
// Returns 0, or ERR_OPTIONS after printing why (invalid slot, no firmware file).
// *help_shown is 1 when -h printed the help text; parsing stopped there and the result is 0.
int parse_options(Options *options, int argc, char **argv, int *help_shown);

// Writes the help text, listing every module kind, to standard output; does not flush.
void print_usage();

// The first stage of every run: locale, command line, help, the firmware file read once as a
// raw image, identification ("Firmware for module ..." with -v; "Error! Cannot open firmware
// file PATH." or "Error! Unsupported firmware file..." on standard error). Returns the exit
// status when the run ends here (*proceed = 0), or 0 with *proceed = 1 and *firmware of a
// kind.
int start_run(int argc, char **argv, Options *options, Firmware *firmware, int *proceed);
