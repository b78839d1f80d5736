// The walk over the crate server's crates: a service-control connection, the crate list,
// and each listed crate (optionally only one serial) opened with its 16 module IDs read.
// qbxmodflash chooses and updates its targets from it; qbxmod lists, backs up and
// restores from it.
#pragma once

#include "update/messages.h"

#include <stdint.h>

#include "firmware/module_kinds.h"
#include "platform/crate_system.h"
#include "update/module_file_names.h"
#include "update/slots.h"

constexpr int CRATE_OPEN_FAILED = 1;     // QBX_OpenCrate failed
constexpr int CRATE_MODULES_FAILED = 2;  // QBX_GetCrateModules failed

// One listed crate, as the visitor sees it. The crate's connection is open during the
// visit when failed_step is 0.
struct CrateVisit {
    const char *serial;          // the crate list's entry, zero-terminated
    const char *reached_serial;  // the serial the open crate reports (after a successful open)
    int failed_step;             // 0, CRATE_OPEN_FAILED or CRATE_MODULES_FAILED
    int code;                    // the library's code of the failed step
    const uint16_t *slot_mids;   // SLOT_COUNT module IDs, slot 1 first (failed_step 0 only)
    // The whole crate list the walk read, the crates the filter passes by included: a
    // journal opened for a crate of the walk takes it (open_journal).
    const ListedCrates *listed;
};

// Called once per listed crate that passes the filter; returns false to end the walk.
typedef bool (*CrateVisitor)(const CrateVisit &crate, void *context);

// Walks the crate list in order, skipping empty entries and, when `csn` is not empty,
// every crate whose serial is not exactly `csn`. Returns 0 after a completed (or ended)
// walk. When the service-control connection or the crate list fails, says "Cannot open
// connection with qbxd. Error %d: %s!" or "Cannot get crate list from qbxd. Error %d: %s!"
// (no line feed) through `reporter` and returns the library's code, or ERR_LIBRARY for a
// code whose low 8 bits are 0 (the shell would show it as success).
int walk_crates(const char *csn, CrateVisitor visit, void *context, const Reporter &reporter);

// The module ID that the crate list of crate `crate_serial` gives for `slot` now, read over a
// crate connection of its own. Returns 0, or the crate library's code (nothing printed).
int read_slot_mid(const char *crate_serial, int slot, uint16_t *mid);
