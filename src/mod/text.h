// The texts that qbxmod's subcommands share: how a wrong command line and an error outcome
// are told (on standard error, and as a JSON document with --json), aligned columns, and the
// words for a crate, a slot or an AVR call that failed.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "firmware/module_kinds.h"
#include "mod/command_options.h"
#include "update/crate_walk.h"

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
