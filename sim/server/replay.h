// The replay of a recorded session (libqbxrecord.so's JSON lines): the crate system that
// the recorded calls saw, built for the simulated crate server. The crate list in its order,
// each crate's module IDs, each module's flash from the bytes read before its first erase or
// write (bytes never read are 0xFF), and every failed call as a failure of the same request
// with the same code, once. A recording costs the distinct states it serves, not its lines:
// a crate list, a module list or a module that comes back is the one kept before.
#pragma once

#include <string>

#include "server/crate_model.h"

// Reads the recording at `path` into *system (an empty one), as a configuration with the
// same crates, slots, changes, crate lists and failure scripts would fill it. Returns false
// with *error naming the line and the reason for a recording that does not fit: a line that
// is no JSON object (a truncated one), an unknown function, a module read at one address
// with contradicting bytes, a crate listed twice.
bool replay_crate_system(const std::string &path, CrateSystem *system, std::string *error);
