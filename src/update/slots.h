// Slots and module IDs: a slot number from the command line, what a named slot must hold,
// and the kind a module ID stands for. No library calls, so that option parsing can use
// them alone.
#pragma once

#include <stdint.h>

#include "firmware/module_kinds.h"

// Reads a slot number as atoi would (leading blanks, a sign, digits up to the first
// non-digit), but a number too large for an int is simply invalid rather than undefined.
// Returns the slot, or 0 when the text is no slot number from 1 to SLOT_COUNT.
int slot_number(const char *text);

// Reads a slot number that is digits only ("3", "03"), 1 to SLOT_COUNT: a typo such as
// "2O" names no slot. Returns the slot, or 0.
int strict_slot_number(const char *text);

// Tells whether a named slot holds a module of `kind`; when not, prints why on standard
// error ("Error! Specified slot is empty!\n", "Error! Module in specified slot is not
// identified!\n" or "Error! Invalid module in slot. Module mid=0x%x, firmware for module
// with mid = 0x%x!\n").
bool slot_holds_kind(uint16_t mid, const ModuleKind &kind);

// The row of module_kinds whose module ID is `mid`, or null (empty, unidentified, foreign).
const ModuleKind *kind_of_mid(uint16_t mid);
