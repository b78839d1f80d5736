// The replay of a recorded session (libqbxrecord.so's JSON lines): the crate system that
// the recorded calls saw, as a configuration for the simulated crate server. The crate list
// in its order, each crate's module IDs, each module's flash from the bytes read before its
// first erase or write (bytes never read are 0xFF), and every failed call as a failure of
// the same request with the same code, once.
#pragma once

#include <string>

// Reads the recording at `path` and writes the configuration's JSON text into *config.
// Returns false with *error naming the line and the reason for a recording that does not
// fit: a line that is no JSON object (a truncated one), an unknown function, a module read
// at one address with contradicting bytes.
bool replay_configuration(const std::string &path, std::string *config, std::string *error);
