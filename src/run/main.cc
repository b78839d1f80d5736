// qbxmodflash: writes AVR firmware into the modules of QBX crates.
#include <stdio.h>

#include "firmware/firmware.h"
#include "result_codes.h"
#include "run/crate_scan.h"
#include "run/options.h"
#include "update/run_guard.h"

int main(int argc, char **argv) {
    if (guard_process() != 0) {
        fprintf(stderr, "qbxmodflash: cannot open /dev/null for a closed standard stream\n");
        return ERR_FILE_OPEN;
    }
    Options options;
    Firmware firmware;
    int proceed = 0;
    const int status = start_run(argc, argv, &options, &firmware, &proceed);
    // Help and failures stop here with start_run's status: 0 after -h, a negative ERR_ code
    // otherwise.
    if (!proceed) return status;
    // From here the exit status is the scan's: a crate library code or one of the walk's results.
    const int rc = scan_crates(options, firmware);
    end_if_interrupted("qbxmodflash");
    return rc;
}
