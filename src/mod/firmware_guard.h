// What qbxmod flash checks of its firmware files before it contacts the crate server, and
// of each module's versions in its plan: the digest a user expects of each file, one file
// per kind, and whether a module's version would go down.
#pragma once

#include <string>
#include <vector>

#include "firmware/firmware.h"

// Orders two versions as the plan prints them ("1.2", "1.10.3"): number by number from the
// left, a missing number counting as below any given one. Returns <0, 0 or >0. Texts that
// are no dotted numbers compare as equal: nothing is known of their order.
int compare_versions(const std::string &a, const std::string &b);

// True when writing `after` over a module that holds `before` takes its version down; false
// when either is unknown ("").
bool is_downgrade(const std::string &before, const std::string &after);

// True when `text` is 64 hexadecimal digits (of either case).
bool is_sha256_text(const char *text);

// True when the lower-case digest `actual` is the one `expected` spells (of either case).
bool same_sha256(const char *actual, const char *expected);

// Why a run's firmware files are refused before any contact, and with which exit status.
struct FirmwareRefusal {
    int status = 0;    // 0 accepted; EXIT_USAGE or EXIT_REFUSED
    std::string text;  // what is wrong and what to do
};

// Reads each of `paths` once (read_firmware) into *firmware, in order, and checks them as a
// whole: each of a supported kind, no two of one kind, and with `expected` (one digest per
// file, in file order; or none) each of the digest given. The command line's mistakes (a
// digest count other than the files', a digest that is no SHA-256, two files of one kind)
// give EXIT_USAGE; a file that cannot be read, of no kind, or of another digest EXIT_REFUSED.
FirmwareRefusal load_firmware_files(const std::vector<const char *> &paths,
                                    const std::vector<const char *> &expected,
                                    std::vector<Firmware> *firmware);
