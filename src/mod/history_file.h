// The lines of the update history as qbxmod reads them back: each a JSON object, read one
// bounded line at a time from a regular file of the history's size, never waiting on a FIFO.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Reads every history line that `keep` accepts (given `context`), in file order, into
// *entries. Lines that are no JSON object (or nest deeper than MAX_JSON_DEPTH) are passed
// over and told once on standard error: "qbxmod COMMAND: PATH line N is no history entry;
// passed over", or for more than one "PATH: COUNT lines are no history entries (the first is
// line N); passed over". Returns 0 (also when there is no history yet), or EXIT_FAILED after
// "qbxmod COMMAND: cannot ..." on standard error.
int read_history_entries(const char *command,
                         bool (*keep)(const nlohmann::ordered_json &entry, const void *context),
                         const void *context, std::vector<nlohmann::ordered_json> *entries);

// A member of a line, or "" (0) when it is missing or of another type: a line edited by
// hand must not end the program.
std::string history_text(const nlohmann::ordered_json &entry, const char *key);
int history_number(const nlohmann::ordered_json &entry, const char *key);
