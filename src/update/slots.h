// Slots and module IDs: what a named slot must hold, and the kind a module ID stands for.
// No library calls.
#pragma once

#include <stdint.h>

#include "firmware/module_kinds.h"

// Tells whether a named slot holds a module of `kind`; when not, prints why on standard
// error ("Error! Specified slot is empty!\n", "Error! Module in specified slot is not
// identified!\n" or "Error! Invalid module in slot. Module mid=0x%x, firmware for module
// with mid = 0x%x!\n").
bool slot_holds_kind(uint16_t mid, const ModuleKind &kind);

// The row of module_kinds whose module ID is `mid`, or null (empty, unidentified, foreign).
const ModuleKind *kind_of_mid(uint16_t mid);
