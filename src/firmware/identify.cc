#include "firmware/identify.h"

#include <string.h>

#include "firmware/info_block.h"
#include "result_codes.h"

unsigned char identified_block[INFO_BUFFER_SIZE];

const ModuleKind *find_firmware_kind(FILE *file) {
    for (const ModuleKind &row : module_kinds) {
        // Each probe seeks afresh, so an end-of-file left by an earlier row's short read does
        // not matter; a failed seek would read the wrong bytes, so that row is passed by.
        if (fseek(file, static_cast<long>(row.info_addr), SEEK_SET) != 0 ||
            fread(info_buffer, 1, row.info_size, file) != row.info_size)
            continue;
        if (block_names_kind(info_buffer, row)) return &row;
    }
    return nullptr;
}

int identify_firmware(FILE *file, const ModuleKind **kind, int verbose) {
    const ModuleKind *row = find_firmware_kind(file);
    if (row == nullptr) {
        fprintf(stderr, "Error! Unsupported firmware file...\n");
        return ERR_UNSUPPORTED;
    }
    *kind = row;
    memcpy(identified_block, info_buffer, row->info_size);
    if (verbose) {
        printf("Firmware for module %s. ", row->name);
        print_firmware_version(info_buffer, *row);
        printf("\n");
        fflush(stdout);
    }
    return 0;
}
