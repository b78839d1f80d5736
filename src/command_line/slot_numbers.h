// Slot numbers as the command lines of qbxmodflash and qbxmod give them: two readings, the
// classic lenient one of qbxmodflash and the strict one of qbxmod.
#pragma once

// Reads a slot number as atoi would (leading blanks, a sign, digits up to the first
// non-digit), but a number too large for an int is simply invalid rather than undefined.
// Returns the slot, or 0 when the text is no slot number from 1 to SLOT_COUNT.
int slot_number(const char *text);

// Reads a slot number that is digits only ("3", "03"), 1 to SLOT_COUNT: a typo such as
// "2O" names no slot. Returns the slot, or 0.
int strict_slot_number(const char *text);
