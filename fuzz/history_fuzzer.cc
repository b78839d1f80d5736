// Fuzzes the reader of the update history: the input is the history file, read as qbxmod
// history and rollback read it (bounded lines, JSON of bounded depth, lines that are no
// entries counted), then each entry written back as its line.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "update/history.h"
#include "update/messages.h"

static bool every_entry(const HistoryEntry &, const void *) { return true; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        mkdir((fuzz_folder() + "/qbxmodflash").c_str(), 0700);
        return setenv("XDG_STATE_HOME", fuzz_folder().c_str(), 1) == 0;
    }();
    if (!ready) abort();
    fuzz_file("qbxmodflash/history.jsonl", data, size);
    std::vector<HistoryEntry> entries;
    if (read_history("history", every_entry, nullptr, &entries, run_reporter(false)) != 0)
        __builtin_trap();
    for (const HistoryEntry &entry : entries) history_entry_text(entry, 2);
    return 0;
}
