/*
 * Checks module IDs read from slots against the table of module kinds: slot_holds_kind explains a
 * mismatch on standard error, and kind_of_mid maps an ID back to its row.
 */
#include "update/slots.h"

#include <stdio.h>

#include "platform/crate_system.h"

bool slot_holds_kind(uint16_t mid, const ModuleKind &kind) {
    const uint16_t kind_mid = static_cast<uint16_t>(kind.mid);
    if (mid == MID_EMPTY) {
        fprintf(stderr, "Error! Specified slot is empty!\n");
    } else if (mid == MID_UNKNOWN) {
        fprintf(stderr, "Error! Module in specified slot is not identified!\n");
    } else if (mid != kind_mid) {
        fprintf(stderr,
                "Error! Invalid module in slot. Module mid=0x%x, firmware for module with "
                "mid = 0x%x!\n",
                mid, kind_mid);
    }
    return mid == kind_mid;
}

const ModuleKind *kind_of_mid(uint16_t mid) {
    // Returns the first matching row, so a later row with the same ID is never reached.
    for (const ModuleKind &kind : module_kinds)
        if (static_cast<uint16_t>(kind.mid) == mid) return &kind;
    return nullptr;
}
