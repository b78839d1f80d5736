// qbxmodflash: writes AVR firmware into the modules of QBX crates.
#include <stdio.h>

#include "result_codes.h"
#include "run/crate_scan.h"
#include "run/options.h"
#include "update/history.h"
#include "update/run_guard.h"

int main(int argc, char **argv) {
    if (guard_process() != 0) {
        fprintf(stderr, "qbxmodflash: cannot open /dev/null for a closed standard stream\n");
        return ERR_FILE_OPEN;
    }
    Options options;
    FILE *file = nullptr;
    const ModuleKind *kind = nullptr;
    int proceed = 0;
    const int status = start_run(argc, argv, &options, &file, &kind, &proceed);
    if (!proceed) return status;
    char sha256[65] = "";
    file_sha256(file, sha256);  // for the history; a file that cannot be read fails later
    set_history_firmware("qbxmodflash", options.firmware_file, sha256);
    const int rc = scan_crates(options, file, *kind);
    fclose(file);
    end_if_interrupted("qbxmodflash");
    return rc;
}
