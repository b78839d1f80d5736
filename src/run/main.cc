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
    FirmwareSource firmware;
    int proceed = 0;
    const int status =
        start_run(argc, argv, &options, &firmware.file, &firmware.identified, &proceed);
    if (!proceed) return status;
    // Each module's update reads the file again; every read must be this first one, whose
    // SHA-256 the history records. A file that cannot be read whole fails each module.
    Firmware first_read;
    first_read.path = options.firmware_file;
    first_read.kind = firmware.identified.kind;
    first_read.block = firmware.identified.block;
    const bool read = read_stream_bytes(firmware.file, FIRMWARE_READ_LIMIT, &first_read.bytes);
    if (read) bytes_sha256(first_read.bytes.data(), first_read.bytes.size(), first_read.sha256);
    if (read) firmware.first_read = &first_read;
    firmware.named = &first_read;
    const int rc = scan_crates(options, firmware);
    fclose(firmware.file);
    end_if_interrupted("qbxmodflash");
    return rc;
}
