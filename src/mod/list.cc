// qbxmod list: the crates the server lists and what each slot holds; with --modules also
// each module's serial, firmware and info block, read without erasing or writing.
#include <string.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "firmware/block_text.h"
#include "firmware/info_block.h"
#include "firmware/safe_text.h"
#include "mod/commands.h"
#include "mod/lab_page.h"
#include "mod/text.h"
#include "platform/qbxapi.h"
#include "update/crate_walk.h"
#include "update/journal.h"
#include "update/messages.h"
#include "update/module_steps.h"

// The help names three output forms, table, --json and --html, which list_command chooses among
// through print_table, print_json and print_page.
const char list_help[] =
    "Usage: qbxmod list [--csn CRATE] [--modules] [--json | --html]\n"
    "\n"
    "Lists every crate the crate server knows and every occupied slot: its module ID and\n"
    "kind (empty slots are left out). A slot marked \"rescue image waiting\" did not finish\n"
    "its last update: its rescue image waits in the rescue folder, and the next update of\n"
    "the module (qbxmodflash or qbxmod restore) resumes from it. Images saved for a slot\n"
    "that holds no module now are listed below the table too (their module was moved; its\n"
    "next update finds them wherever it sits). Touches no module unless --modules.\n"
    "\n"
    "  -c, --csn=CRATE  only this crate (letter case counts)\n"
    "  -m, --modules    also open each module of a known kind and read its info block:\n"
    "                   serial, firmware version and date, and whether the block is valid.\n"
    "                   Nothing is erased or written, but opening a module's AVR for\n"
    "                   programming may hold it in reset for a moment on real hardware.\n"
    "  -j, --json       one JSON document instead of the table\n"
    "      --html       the map of the crates as one HTML page instead of the table: per\n"
    "                   crate a row of its 16 slots, each in the colour and the words of\n"
    "                   its state, with the host's name and the time; self-contained\n"
    "                   (save it and open it in any browser)\n"
    "  -h, --help       print this help\n"
    "\n"
    "Exit status: 0 everything listed; 1 a crate or a module could not be read (its error\n"
    "stands in its line); 2 wrong command line.\n";

// One occupied slot of the listing.
struct SlotRow {
    // The slot number, from 1 to SLOT_COUNT.
    int slot;
    // The raw module ID, printed in hex by the table and the page.
    uint16_t mid;
    std::string kind;                        // a kind's name, "unidentified" or "unknown"
    std::vector<std::string> rescue_images;  // paths of the images that wait for it
    std::vector<std::string> image_notes;    // per image: who still writes it, or whose it may be
    // When several images have a writer, the last one found is kept.
    long writer = 0;                         // a run that still writes one of them, else 0
    // `SlotRow row = {}` starts this as false, and read_module sets it only after open and read
    // both succeed.
    bool module_read;                        // --modules read its block
    std::string serial, version, date;
    // The block's state with its stored and calculated CRC, all meaningful only when module_read
    // is set.
    BlockCheck block;
    std::string error;  // what failed, for the crate or the module
};

// One crate of the listing. It holds only occupied slots, in slot order, and none when error is
// set.
struct CrateRows {
    std::string serial;
    std::string error;  // the crate could not be read
    std::vector<SlotRow> slots;
};

// The rescue folder, read once for the whole listing: each image found by its crate and slot,
// so that the listing is linear in the number of images.
struct FolderImages {
    // Set by the first folder_images call, so the folder is read at most once.
    bool read = false;
    // The journal could not be opened. Every later caller then marks the listing failed.
    bool failed = false;
    ModuleJournal journal = {};
    // Keyed by crate string and slot. Each value lists indexes into journal.images, for example
    // {"C1",3} -> {0,4}.
    std::map<std::pair<std::string, int>, std::vector<int>> by_slot;  // indexes in journal.images
};

struct Listing {
    // Points at the caller's options, which outlive the listing.
    const CommandOptions *options;
    std::vector<CrateRows> crates;
    // Set by any failed crate, module, folder read or missing --csn crate; it makes the exit
    // status EXIT_FAILED.
    bool failed;
    // Images saved for a slot that the listing shows no module in: a module moved away.
    std::vector<std::string> elsewhere;  // "CRATE slot N: PATH"
    // The same images as `elsewhere`, as bare paths, for the JSON document.
    std::vector<std::string> elsewhere_paths;
    FolderImages folder;
    std::string error;         // why the listing failed as a whole ("" when it did not)
    // Copied from each crate visit, so it holds the last crate list the walk handed over.
    ListedCrates listed = {};  // the walk's crate list, by which the folder's names are read
};

// "being written by process PID" for a run that still writes an image.
static std::string writer_note(long writer) {
    return writer > 0 ? "being written by process " + std::to_string(writer)
                      : std::string("being written by another run");
}

// Reads the rescue folder once, after the walk has named the crates it lists.
static FolderImages &folder_images(Listing *listing) {
    // The first call opens the journal with listing->listed as it stands at that moment. Later
    // calls return the same result, a failure included.
    FolderImages &folder = listing->folder;
    if (folder.read) return folder;
    folder.read = true;
    // On failure, by_slot stays empty and `failed` tells every later caller to stop.
    if (open_journal("", 0, listing->listed, &folder.journal, run_reporter(false)) != 0) {
        folder.failed = true;
        return folder;
    }
    for (size_t i = 0; i < folder.journal.images.size(); ++i) {
        const WaitingImage &image = folder.journal.images[i];
        folder.by_slot[{image.crate, image.slot}].push_back(static_cast<int>(i));
    }
    return folder;
}

// Finds the rescue images that wait for no listed module: saved for an empty slot or a crate
// not listed. Their module may sit elsewhere now; its next update finds them there.
static void find_images_elsewhere(Listing *listing) {
    const FolderImages &folder = folder_images(listing);
    if (folder.failed) {
        listing->failed = true;
        return;
    }
    std::set<std::string> shown;
    for (const CrateRows &crate : listing->crates)
        for (const SlotRow &row : crate.slots)
            shown.insert(row.rescue_images.begin(), row.rescue_images.end());
    const ModuleJournal &journal = folder.journal;
    for (size_t i = 0; i < journal.images.size(); ++i) {
        // Leaves room for the folder path plus one file name.
        char path[PATH_MAX + FILE_NAME_SIZE];
        waiting_image_path(journal, static_cast<int>(i), path, sizeof path);
        // Works because find_slot_images built these paths with the same waiting_image_path call.
        if (shown.count(path) != 0) continue;
        const WaitingImage &image = journal.images[i];
        const long writer = image_writer(journal, static_cast<int>(i));
        listing->elsewhere.push_back(
            printable_text(reinterpret_cast<const unsigned char *>(image.crate.c_str()),
                           SERIAL_SIZE) +
            " slot " + std::to_string(image.slot) + ": " + path +
            (writer != 0 ? " (" + writer_note(writer) + ")" : ""));
        listing->elsewhere_paths.push_back(path);
    }
}

// The images that wait for `slot` of crate `crate_serial`: those of this version's names, and
// those an earlier version named for it (marked when another listed crate shares the name).
static void find_slot_images(Listing *listing, const char *crate_serial, SlotRow *row) {
    // Gathers two sources: journal images indexed by this crate and slot, and other_names that
    // read_rescue_image_name accepts for this crate and slot. The crate is cut at its first zero
    // byte or at SERIAL_SIZE bytes, the same form as the by_slot keys.
    FolderImages &folder = folder_images(listing);
    if (folder.failed) {
        listing->failed = true;
        return;
    }
    const ModuleJournal &journal = folder.journal;
    const std::string crate(crate_serial, strnlen(crate_serial, SERIAL_SIZE));
    const auto found = folder.by_slot.find({crate, row->slot});
    if (found != folder.by_slot.end())
        for (const int i : found->second) {
            char path[PATH_MAX + FILE_NAME_SIZE];
            waiting_image_path(journal, i, path, sizeof path);
            row->rescue_images.push_back(path);
            const long writer = image_writer(journal, i);
            if (writer != 0) row->writer = writer;
            // image_notes stays parallel to rescue_images, one entry per path with "" when there
            // is nothing to say. print_table indexes both by the same i.
            row->image_notes.push_back(writer != 0 ? writer_note(writer) : "");
        }
    for (const std::string &name : journal.other_names) {
        const RescueImageName read =
            read_rescue_image_name(name.c_str(), crate_serial, row->slot, listing->listed);
        // Names meant for another crate or slot are skipped.
        if (!read.is_image) continue;
        row->rescue_images.push_back(std::string(journal.folder) + "/" + name);
        row->image_notes.push_back(
            read.ambiguous[0] == '\0'
                ? ""
                : "its name is also one an earlier version gave another listed crate's images: "
                  "not certain whose it is");
    }
}

// Opens the module, reads its info block and closes it, filling the row.
static void read_module(SlotRow *row, const char *crate_serial, const ModuleKind &kind) {
    // The row says what failed: the steps themselves say nothing.
    Reporter silent;
    // Silent narration keeps the steps quiet; the row's error carries the only message.
    silent.mode = Narration::silent;
    AvrHandle handle;
    int rc = open_module(&handle, "", crate_serial, row->slot, silent);
    if (rc != 0) {
        row->error = "cannot open the module. " + avr_error_text(rc);
        return;
    }
    ModuleData data;
    // Reading happens only on an opened module, and close is attempted even when the read fails.
    rc = read_module_data(&handle, kind, silent, &data);
    if (rc != 0) row->error = "cannot read the info block. " + avr_error_text(rc);
    const int close_rc = close_module(&handle, 0, silent);
    // A read error is kept over a close error. Example: if both fail, the row says "cannot read
    // the info block".
    if (rc == 0 && close_rc != 0)
        row->error = "cannot close the module. " + avr_error_text(close_rc);
    if (rc != 0) return;
    row->module_read = true;
    row->block = data.check;
    // A block with a bad CRC or of another kind leaves serial, version and date empty.
    if (data.check.state != BlockState::valid) return;
    const unsigned char *block = data.block.data();
    row->serial = field_text(block, kind.serial_offset, kind.serial_size);
    row->version = version_text(block, kind);
    row->date = field_text(block, kind.date_offset, kind.date_size);
}

// The walk calls this once per crate and gets true back every time, failed crates included. The
// serial is made printable for display, while reached_serial is what opens modules and matches
// images.
static bool list_crate(const CrateVisit &crate, void *context) {
    Listing *listing = static_cast<Listing *>(context);
    // Copied before find_slot_images can read the folder, which reads image names with this list.
    listing->listed = *crate.listed;
    listing->crates.push_back({});
    CrateRows &rows = listing->crates.back();
    rows.serial =
        printable_text(reinterpret_cast<const unsigned char *>(crate.serial), SERIAL_SIZE);
    if (crate.failed_step != 0) {
        rows.error = crate_failure_text(crate);
        listing->failed = true;
        return true;
    }
    for (int slot = 1; slot <= SLOT_COUNT; ++slot) {
        const uint16_t mid = crate.slot_mids[slot - 1];
        if (mid == MID_EMPTY) continue;
        SlotRow row = {};
        row.slot = slot;
        row.mid = mid;
        const ModuleKind *kind = kind_of_mid(mid);
        // A known kind's name, "unidentified" for MID_UNKNOWN, or "unknown" for an ID with no
        // kind.
        row.kind = kind != nullptr ? kind->name : mid == MID_UNKNOWN ? "unidentified" : "unknown";
        find_slot_images(listing, crate.reached_serial, &row);
        // Modules are opened only with --modules and only for a known kind, since reading needs
        // that kind's layout.
        if (kind != nullptr && listing->options->modules) {
            read_module(&row, crate.reached_serial, *kind);
            if (!row.error.empty()) listing->failed = true;
        }
        rows.slots.push_back(row);
    }
    return true;
}

// Prints at least four hex digits: 0x12 gives "0x0012". 16 bytes hold "0x" plus eight digits and
// the terminator.
static std::string hex(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Returns "" for a module that was not read, then "valid", "no KIND info block", or the stored and
// calculated CRC.
static std::string block_text(const SlotRow &row, const char *kind) {
    if (!row.module_read) return "";
    if (row.block.state == BlockState::valid) return "valid";
    if (row.block.state == BlockState::not_of_kind)
        return std::string("no ") + kind + " info block";
    return "invalid CRC " + hex(row.block.stored) + ", calculated " + hex(row.block.expected);
}

// Builds rows of strings and lets print_columns align them. The header grows by four columns with
// --modules. Error and "(no module)" rows have only three cells. The waiting-image section is
// printed after the table.
static void print_table(const Listing &listing) {
    const bool modules = listing.options->modules != 0;
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> waiting_lines;
    lines.push_back({"CRATE", "SLOT", "MODULE ID", "KIND"});
    if (modules)
        for (const char *title : {"SERIAL", "VERSION", "DATE", "INFO BLOCK"})
            lines.back().push_back(title);
    lines.back().push_back("NOTE");
    for (const CrateRows &crate : listing.crates) {
        if (!crate.error.empty()) lines.push_back({crate.serial, "-", "error: " + crate.error});
        if (crate.error.empty() && crate.slots.empty())
            lines.push_back({crate.serial, "-", "(no module)"});
        for (const SlotRow &row : crate.slots) {
            lines.push_back({crate.serial, std::to_string(row.slot), hex(row.mid), row.kind});
            // A writer's note takes precedence over the plain "rescue image waiting".
            const std::string note = row.writer != 0             ? writer_note(row.writer)
                                     : row.rescue_images.empty() ? ""
                                                                 : "rescue image waiting";
            if (modules) {
                if (!row.error.empty()) {
                    // The error ends the line; a waiting image still shows after it.
                    lines.back().push_back("error: " + row.error +
                                           (note.empty() ? "" : "  (" + note + ")"));
                    // Skips the NOTE push because the note is already folded into the error cell.
                    continue;
                }
                for (const std::string &cell :
                     {row.serial, row.version, row.date, block_text(row, row.kind.c_str())})
                    lines.back().push_back(cell);
            }
            lines.back().push_back(note);
        }
    }
    bool waiting = false;
    for (const CrateRows &crate : listing.crates)
        for (const SlotRow &row : crate.slots)
            for (size_t i = 0; i < row.rescue_images.size(); ++i) {
                const std::string &path = row.rescue_images[i];
                const std::string &image_note = row.image_notes[i];
                // The heading is added once, before the first image of any slot.
                if (!waiting)
                    waiting_lines.push_back(
                        "Rescue images waiting (the next update of the module resumes from "
                        "them; 'qbxmod restore --csn CRATE --slot N IMAGE' writes one now):");
                waiting = true;
                waiting_lines.push_back("  " + crate.serial + " slot " + std::to_string(row.slot) +
                                        ": " + path +
                                        (image_note.empty() ? "" : " (" + image_note + ")"));
            }
    print_columns(lines);
    if (listing.crates.empty())
        printf("(the crate server lists no crate%s)\n",
               listing.options->csn[0] != '\0' ? " of that serial" : "");
    if (!listing.elsewhere.empty()) {
        waiting_lines.push_back(
            "Rescue images of modules not in the slot they were saved for (the next update of "
            "the module resumes from its image wherever it sits now):");
        for (const std::string &line : listing.elsewhere) waiting_lines.push_back("  " + line);
    }
    // A blank line separates the table from the image lines, and only when there are image lines.
    if (!waiting_lines.empty()) printf("\n");
    for (const std::string &line : waiting_lines) printf("%s\n", safe_text(line).c_str());
}

// The block's state as the JSON document names it.
static const char *block_state_name(BlockState state) {
    // not_of_kind and any value outside the enumerators both come out as "no_info_block".
    switch (state) {
    case BlockState::valid:
        return "valid";
    case BlockState::bad_crc:
        return "invalid_crc";
    case BlockState::not_of_kind:
        break;
    }
    return "no_info_block";
}

// ordered_json keeps the keys in insertion order. The "module" object appears only when the block
// was read, and its serial, version and date only when the block is valid.
static nlohmann::ordered_json slot_json(const SlotRow &row) {
    nlohmann::ordered_json slot = {{"slot", row.slot},
                                   {"mid", row.mid},
                                   {"kind", row.kind},
                                   {"rescue_image_waiting", !row.rescue_images.empty()},
                                   {"rescue_images", row.rescue_images}};
    if (row.writer != 0) slot["rescue_image_being_written_by"] = row.writer;
    if (!row.error.empty()) slot["error"] = row.error;
    if (row.module_read) {
        nlohmann::ordered_json module = {{"block", block_state_name(row.block.state)},
                                         {"stored_crc", row.block.stored},
                                         {"calculated_crc", row.block.expected}};
        if (row.block.state == BlockState::valid) {
            module["serial"] = row.serial;
            module["version"] = row.version;
            module["date"] = row.date;
        }
        slot["module"] = module;
    }
    return slot;
}

// The status field matches what list_command returns. The `replace` handler makes dump substitute
// invalid UTF-8 in the strings instead of throwing.
static void print_json(const Listing &listing) {
    nlohmann::ordered_json crates = nlohmann::ordered_json::array();
    for (const CrateRows &rows : listing.crates) {
        crates.push_back({{"serial", rows.serial}, {"slots", nlohmann::ordered_json::array()}});
        if (!rows.error.empty()) crates.back()["error"] = rows.error;
        for (const SlotRow &row : rows.slots) crates.back()["slots"].push_back(slot_json(row));
    }
    nlohmann::ordered_json document = {{"crates", crates},
                                       {"failed", listing.failed},
                                       {"status", listing.failed ? EXIT_FAILED : EXIT_DONE}};
    if (!listing.error.empty()) document["error"] = listing.error;
    if (!listing.elsewhere_paths.empty())
        document["rescue_images_elsewhere"] = listing.elsewhere_paths;
    printf("%s\n",
           document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// The listing as a map: every slot of a crate in its cell, empty ones too.
static void print_page(const Listing &listing) {
    MapPage page;
    page_host_and_time(&page.host, &page.time);
    page.title = "Modules of " + page.host;
    for (const CrateRows &rows : listing.crates) {
        MapCrate crate;
        crate.serial = rows.serial;
        crate.error = rows.error;
        for (int slot = 1; slot <= SLOT_COUNT && rows.error.empty(); ++slot) {
            MapCell cell;
            cell.slot = slot;
            cell.state = "empty";
            for (const SlotRow &row : rows.slots) {
                if (row.slot != slot) continue;
                const bool known = kind_of_mid(row.mid) != nullptr;
                if (known) cell.kind = row.kind;  // else the state says what it is
                // The tests go in priority order: unknown kind, then an error, then not read, then
                // the block's state.
                cell.tone = !known                                 ? CellTone::bad
                            : !row.error.empty()                   ? CellTone::bad
                            : !row.module_read                     ? CellTone::idle
                            : row.block.state == BlockState::valid ? CellTone::good
                                                                   : CellTone::warn;
                cell.state = !known ? (row.mid == MID_UNKNOWN ? "unidentified" : "unknown kind")
                             : !row.error.empty()                     ? "cannot be read"
                             : !row.module_read                       ? "not read"
                             : row.block.state == BlockState::valid   ? "valid"
                             : row.block.state == BlockState::bad_crc ? "invalid CRC"
                                                                      : "no info block";
                if (!known) cell.lines.push_back("ID " + hex(row.mid));
                if (row.module_read && row.block.state == BlockState::bad_crc)
                    cell.lines.push_back(hex(row.block.stored) + " stored, " +
                                         hex(row.block.expected) + " calculated");
                for (const std::string &line :
                     {row.serial, row.version.empty() ? "" : "v" + row.version, row.date})
                    if (!line.empty()) cell.lines.push_back(line);
                if (!row.error.empty()) cell.lines.push_back(row.error);
                if (!row.rescue_images.empty()) {
                    const std::string &path = row.rescue_images.front();
                    // rfind's npos plus one wraps to 0, so a path with no slash is taken whole.
                    // The cell shows only the first image, while notes list every image.
                    cell.rescue_image = path.substr(path.rfind('/') + 1);
                    for (const std::string &image : row.rescue_images)
                        page.notes.push_back(rows.serial + " slot " + std::to_string(slot) +
                                             ": rescue image waiting: " + image);
                }
            }
            crate.cells.push_back(cell);
        }
        page.crates.push_back(crate);
    }
    for (const std::string &line : listing.elsewhere)
        page.notes.push_back("rescue image of a module not in the slot it was saved for: " + line);
    const std::string html = map_page_html(page);
    // The page goes to stdout unchanged; it contains no terminating zero that fwrite would need.
    fwrite(html.data(), 1, html.size(), stdout);
}

// Rejects conflicting options and operands, walks the crates, looks for stray images, checks the
// --csn crate was found, then prints in one of three forms. The return value is EXIT_FAILED or
// EXIT_DONE.
int list_command(const CommandOptions &options, const std::vector<const char *> &operands) {
    if (options.json && options.html)
        return usage_error(options, "list", "choose --json or --html");
    if (!operands.empty()) return usage_error(options, "list", "unexpected argument ", operands[0]);

    // Fields in order: options, crates, failed, elsewhere, elsewhere_paths, folder, error, listed.
    Listing listing = {&options, {}, false, {}, {}, {}, {}, {}};
    // The walk's message about the crate server goes into the JSON document too.
    std::string walk_error;
    Reporter walk_reporter = run_reporter(false);
    // For JSON the walk's message is collected into walk_error so that the document can carry it
    // as "error".
    if (options.json) walk_reporter.collected = &walk_error;
    const int walked = walk_crates(options.csn, list_crate, &listing, walk_reporter);
    if (walked != 0) {
        fprintf(stderr, "%s\n", walk_error.c_str());  // the walk's message leaves its line open
        if (options.json) {
            const nlohmann::ordered_json document = {{"crates", nlohmann::ordered_json::array()},
                                                     {"failed", true},
                                                     {"error", walk_error},
                                                     {"status", EXIT_FAILED}};
            printf("%s\n",
                   document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                       .c_str());
        }
        return EXIT_FAILED;
    }
    // With --csn only one crate is listed, so the search for images elsewhere runs only without
    // it.
    if (options.csn[0] == '\0') find_images_elsewhere(&listing);
    // A --csn that the walk visited no crate for counts as a failure, with its own error in the
    // output.
    if (listing.crates.empty() && options.csn[0] != '\0') {
        listing.error = std::string("the crate server lists no crate ") + options.csn;
        fprintf(stderr, "qbxmod list: %s\n", safe_text(listing.error).c_str());
        listing.failed = true;
    }
    if (options.json)
        print_json(listing);
    else if (options.html)
        print_page(listing);
    else
        print_table(listing);
    return listing.failed ? EXIT_FAILED : EXIT_DONE;
}
