// qbxmod, the companion of qbxmodflash: look at crates, modules and firmware files, back
// a module's flash up and restore it. Each subcommand is a handler over the operations
// that qbxmodflash itself uses, with its help text; main.cc's table lists them.
#pragma once

#include <vector>

#include "mod/command_options.h"

// Each handler gets its subcommand's options, as main.cc parsed them, and the operands (the
// words after the options, in order). It checks the operands and the combinations of
// options itself (a wrong one is told through usage_error, mod/text.h) and returns an exit
// status.
int list_command(const CommandOptions &options, const std::vector<const char *> &operands);
int info_command(const CommandOptions &options, const std::vector<const char *> &paths);
int backup_command(const CommandOptions &options, const std::vector<const char *> &operands);
int restore_command(const CommandOptions &options, const std::vector<const char *> &files);
int flash_command(const CommandOptions &options, const std::vector<const char *> &files);
int history_command(const CommandOptions &options, const std::vector<const char *> &operands);
int rollback_command(const CommandOptions &options, const std::vector<const char *> &runs);

// Each subcommand's text for -h and --help, printed as it stands.
extern const char list_help[];
extern const char info_help[];
extern const char backup_help[];
extern const char restore_help[];
extern const char flash_help[];
extern const char history_help[];
extern const char rollback_help[];
