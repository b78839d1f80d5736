/*
 * Reads command-line text as a slot from 1 to SLOT_COUNT, leniently or strictly, with 0 for
 * anything else.
 */
#include "command_line/slot_numbers.h"

#include <errno.h>
#include <stdlib.h>

#include "platform/crate_system.h"

int slot_number(const char *text) {
    errno = 0;
    const long value = strtol(text, nullptr, 10);
    if (errno != 0 || value < 1 || value > SLOT_COUNT) return 0;
    return static_cast<int>(value);
}

int strict_slot_number(const char *text) {
    int value = 0;
    for (int i = 0; text[i] != '\0'; ++i) {
        // A fourth character fails at once, so value cannot overflow: "003" passes and "0003" does
        // not.
        if (text[i] < '0' || text[i] > '9' || i >= 3) return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value >= 1 && value <= SLOT_COUNT ? value : 0;
}
