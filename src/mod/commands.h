// qbxmod, the companion of qbxmodflash: look at crates, modules and firmware files, back
// a module's flash up and restore it. Each subcommand is a handler over the operations
// that qbxmodflash itself uses; this header is what they share.
#pragma once

#include "mod/command_options.h"

// Each handler gets the subcommand's own argv (argv[0] is its name) and returns an exit
// status.
int list_command(int argc, char **argv);
int info_command(int argc, char **argv);
int backup_command(int argc, char **argv);
int restore_command(int argc, char **argv);
int flash_command(int argc, char **argv);
int history_command(int argc, char **argv);
int rollback_command(int argc, char **argv);
