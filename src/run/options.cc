/*
 * Turns the command line into an Options record with getopt_long and prepares a run. start_run
 * resets both records, lets parse_options fill the options, and only after a clean parse without
 * help reads the firmware file once as a raw image. It sets *proceed only when that image was read
 * and matched to a module kind, so main scans crates only with a known kind.
 */
#include "run/options.h"

#include <getopt.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "command_line/slot_numbers.h"
#include "firmware/safe_text.h"
#include "platform/crate_system.h"
#include "result_codes.h"

// 256 lies outside the option letters, so --all has no short form.
constexpr int OPT_ALL = 256;

// A colon after a letter means it takes an argument: -c and -s do, -h and -v do not.
static const char short_options[] = "hvc:s:";

// clang-format off
static const struct option long_options[] = {
    {"help",    no_argument,       nullptr, 'h'},
    {"verbose", no_argument,       nullptr, 'v'},
    {"csn",     required_argument, nullptr, 'c'},
    {"slot",    required_argument, nullptr, 's'},
    {"all",     no_argument,       nullptr, OPT_ALL},
    {nullptr,   0,                 nullptr, 0},
};
// clang-format on

static const char usage_text[] =
    "\n"
    "Usage: qbxmodflash [OPTIONS] firmware-file\n"
    "\n"
    " qbxmodflash is command line utility for update AVR firmware in QBX-modules.\n"
    " This utility determinates by firmware-file for which module this firmware\n"
    "   intended.\n"
    " You can update firmware for all QBX-modulus for which it fit:\n"
    "\n"
    "   qbxmodflash -v --all firmware-file\n"
    "\n"
    " Or you can update firmware only for specified module:\n"
    "\n"
    "   qbxmodflash -v --csn=crate-serial --slot=slot-in-crate fimware-file\n";

static const char options_text[] =
    "Options:\n"
    "    --all               - Batch update firmware for all modules for wich\n"
    "                          firmware fits\n"
    "-c, --csn=crate-serial  - Crate serial which contains module, which needs to be\n"
    "                          upgraded\n"
    "-h, --help              - Print this help and exit\n"
    "-s, --slot=module-slot  - Slot number (1-16) of module, which needs to be\n"
    "                          upgraded\n"
    "-v, --verbose           - Print verbose information about process of upgrading.\n"
    "                          Without this option utility prints only error\n"
    "                          messages\n";

void print_usage() {
    printf("%s", usage_text);
    printf("\nSupported modules:\n");
    // The kinds come from module_kinds, so the help lists whatever kinds that table holds.
    for (const ModuleKind &kind : module_kinds) printf("    %s\n", kind.name);
    printf("\n");
    printf("%s", options_text);
}

int parse_options(Options *options, int argc, char **argv, int *help_shown) {
    int rc = 0;
    *help_shown = 0;
    options->csn = "";
    // Parsing stops at the first invalid slot or at -h, so options after either are never
    // examined.
    while (rc == 0 && !*help_shown) {
        const int option = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (option == -1) break;
        switch (option) {
        case 'c':
            options->csn = optarg;
            break;
        case 'h':
            print_usage();
            *help_shown = 1;
            break;
        case 's':
            options->slot = slot_number(optarg);
            // A result of 0 is taken as invalid: in Options 0 means no slot named, so it cannot
            // also stand for a chosen slot.
            if (options->slot == 0) {
                fprintf(stderr, "Error! Invalid slot number\n");
                rc = ERR_OPTIONS;
            }
            break;
        case 'v':
            options->verbose = 1;
            break;
        case OPT_ALL:
            options->all = 1;
            break;
        default:  // '?': getopt_long has written its own diagnostic; the option is dropped
            break;
        }
    }
    // After -h no firmware file is needed, so its absence is no error then.
    if (rc != 0 || *help_shown) return rc;
    // optind is the first argument getopt_long did not take as an option; only that one is used,
    // and later ones are ignored.
    if (optind >= argc) {
        fprintf(stderr, "Error! firmware file is not specified\n");
        return ERR_OPTIONS;
    }
    options->firmware_file = argv[optind];
    return 0;
}

int start_run(int argc, char **argv, Options *options, Firmware *firmware, int *proceed) {
    setlocale(LC_ALL, "");
    *options = Options{};
    *firmware = Firmware{};
    *proceed = 0;

    int help_shown = 0;
    int rc = parse_options(options, argc, argv, &help_shown);
    if (rc != 0 || help_shown) return rc;

    // Read once, as the raw image that this program has always taken; the run writes these
    // bytes to every module, whatever becomes of the file meanwhile.
    std::string reason;
    // Every failure of read_firmware is reported as a file that cannot be opened; reason is not
    // shown.
    if (!read_firmware(options->firmware_file, RAW_IMAGES_ONLY, firmware, &reason)) {
        fprintf(stderr, "Error! Cannot open firmware file %s.\n",
                safe_text(options->firmware_file).c_str());
        return ERR_FILE_OPEN;
    }
    if (firmware->kind == nullptr) {
        fprintf(stderr, "Error! Unsupported firmware file...\n");
        return ERR_UNSUPPORTED;
    }
    // Flushed so that this line precedes any later message, including those on standard error.
    if (options->verbose) {
        printf("%s\n", identified_text(firmware_identification(*firmware)).c_str());
        fflush(stdout);
    }
    *proceed = 1;
    return 0;
}
