// The lock that keeps two runs from updating one module at once, whoever runs them: a file
// per module of the crate server in a folder every user of this computer shares
// ($QBXMODFLASH_LOCK_DIR, else /run/lock/qbxmodflash), held while the module is written and
// naming the process that holds it. State folders stay private to each user; this lock is
// the one thing all users' runs share.
#pragma once

#include "update/messages.h"

// Takes the lock of the module in `slot` of crate `crate_serial` for this process and puts
// its descriptor in *lock. Returns 0; or says why through `reporter` (naming the process of
// another run that holds it, or what keeps it from being taken) and returns ERR_RESCUE, as
// for any refusal before the erase.
int lock_module(const char *crate_serial, int slot, int *lock, const Reporter &reporter);

// Releases a lock that lock_module took (-1: none).
void unlock_module(int lock);
