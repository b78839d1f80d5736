// Fuzzes qbxmod's reader of the update history: the input is the history file, read as
// qbxmod history and rollback read it (bounded lines, JSON of bounded depth, lines that are
// no entries counted), then each entry's members as the table takes them.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "fuzz_files.h"
#include "mod/history_file.h"

static bool every_entry(const nlohmann::ordered_json &, const void *) { return true; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        mkdir((fuzz_folder() + "/qbxmodflash").c_str(), 0700);
        return setenv("XDG_STATE_HOME", fuzz_folder().c_str(), 1) == 0;
    }();
    if (!ready) abort();
    fuzz_file("qbxmodflash/history.jsonl", data, size);
    std::vector<nlohmann::ordered_json> entries;
    if (read_history_entries("history", every_entry, nullptr, &entries) != 0) __builtin_trap();
    for (const nlohmann::ordered_json &entry : entries) {
        if (!entry.is_object()) __builtin_trap();
        for (const char *key : {"time", "crate", "serial", "run", "outcome"})
            history_text(entry, key);
        history_number(entry, "slot");
        entry.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return 0;
}
