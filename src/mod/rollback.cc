// qbxmod rollback: puts back, in every module that one run of qbxmod flash wrote, the
// firmware it held before, from the backups that run saved, with the module's own data as
// it is now.
#include <stdio.h>

#include "mod/commands.h"

int rollback_command(int, char **) {
    fprintf(stderr, "qbxmod rollback: not built yet\n");
    return EXIT_FAILED;
}
