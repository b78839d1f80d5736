// qbxmod history: the updates of modules that this computer made, newest last.
#include <stdio.h>

#include <string>
#include <vector>

#include "mod/commands.h"
#include "mod/text.h"
#include "update/history.h"
#include "update/messages.h"

const char history_help[] =
    "Usage: qbxmod history [--csn CRATE] [--slot N] [--serial S] [--run ID] [--json]\n"
    "\n"
    "Shows the updates of modules that qbxmodflash, qbxmod flash, qbxmod rollback and qbxmod\n"
    "restore made on this computer, newest last: time, program, crate, slot, kind, serial,\n"
    "versions before and after, the firmware file and its SHA-256, the outcome, and the run\n"
    "of qbxmod flash or qbxmod rollback it belongs to. They are kept as one JSON line each\n"
    "in history.jsonl in the state folder ($XDG_STATE_HOME/qbxmodflash, or\n"
    "~/.local/state/qbxmodflash).\n"
    "\n"
    "  -c, --csn=CRATE  only this crate's modules\n"
    "  -s, --slot=N     only slot N\n"
    "      --serial=S   only the module of serial S\n"
    "      --run=ID     only the updates of one run of qbxmod flash or qbxmod rollback (its\n"
    "                   id is printed as it starts and stands in its JSON report)\n"
    "  -j, --json       a JSON array instead of the table\n"
    "  -h, --help       print this help\n"
    "\n"
    "Past 64 MiB the file is moved to history.jsonl.1 (an older .1 to .2, and so on) and a\n"
    "new one begun; nothing is dropped, and every command reads them all. A line cut short\n"
    "(a full disk) is passed over with a warning; the lines after it are read.\n"
    "\n"
    "Exit status: 0 shown (also when there is no history yet); 1 the history cannot be\n"
    "read; 2 wrong command line.\n";

// The filter of the command line, for read_history_entries.
static bool wanted_entry(const HistoryEntry &entry, const void *context) {
    // context is the CommandOptions that history_command passes through read_history. Each filter
    // at its unset value (empty csn, slot 0, no serial, no run) matches everything, so with no
    // options every entry is kept; with --slot 3 --csn A only crate A's slot 3 passes.
    const CommandOptions &options = *static_cast<const CommandOptions *>(context);
    return (options.csn[0] == '\0' || entry.crate == options.csn) &&
           (options.slot == 0 || entry.slot == options.slot) &&
           (options.serials.empty() || entry.serial == options.serials[0]) &&
           (options.run == nullptr || entry.run == options.run);
}

int history_command(const CommandOptions &options, const std::vector<const char *> &operands) {
    if (!operands.empty())
        return usage_error(options, "history", "unexpected argument ", operands[0]);
    // wanted_entry compares with serials[0] alone, so a second --serial would have no effect; it
    // is refused instead.
    if (options.serials.size() > 1)
        return usage_error(options, "history", "name one --serial only");

    std::vector<HistoryEntry> entries;
    if (read_history("qbxmod history", wanted_entry, &options, &entries, run_reporter(false)) !=
        0) {
        // read_history has already said why on standard error, so the JSON error only points
        // there.
        if (options.json)
            print_json_error("the update history cannot be read (standard error says why)",
                             EXIT_FAILED);
        return EXIT_FAILED;
    }
    if (options.json) {
        // As the array's own dump would print it, an entry at a time, each line of an entry
        // indented once more as it is written (a replace per line would be quadratic).
        printf("[");
        // Before each entry come a comma (not before the first), a newline and two spaces, as a
        // dump indented by 2 lays out an array: two entries give "[\n  {...},\n  {...}\n]".
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string text = history_entry_text(entries[i], 2);
            printf("%s\n  ", i == 0 ? "" : ",");
            for (const char c : text) {
                putchar(c);
                // Two spaces after each newline inside the entry move its inner lines one level
                // deeper, under the array.
                if (c == '\n') fputs("  ", stdout);
            }
        }
        // No entries print "[]" on one line, as the empty array's dump does.
        printf(entries.empty() ? "]\n" : "\n]\n");
        return EXIT_DONE;
    }
    std::vector<std::vector<std::string>> lines = {{"TIME", "PROGRAM", "CRATE", "SLOT", "KIND",
                                                    "SERIAL", "VERSION", "FILE", "OUTCOME", "RUN"}};
    for (const HistoryEntry &entry : entries)
        lines.push_back({entry.time, entry.program, entry.crate, std::to_string(entry.slot),
                         entry.kind, entry.serial,
                         entry.version_before + " -> " + entry.version_after, entry.file,
                         history_outcome_name(entry.outcome), entry.run});
    print_columns(lines);
    // The header row is still printed when nothing matched, and the exit status stays EXIT_DONE.
    if (entries.empty()) printf("(no update recorded)\n");
    return EXIT_DONE;
}
