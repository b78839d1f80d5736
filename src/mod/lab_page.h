// The lab's map as one HTML page a person reads at a glance: per crate a row of 16 slot
// cells, colour and words for each cell's state, a legend, the host and the time. The page
// is self-contained (inline style, no script, nothing fetched) and every text from a crate,
// a module or a file is escaped, so that markup in a crate serial shows as its characters.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mod/flash_plan.h"

// The colour a cell is shown in; the cell's state word always says the same in text.
enum class CellTone {
    empty,    // no module in the slot
    idle,     // a module the page says nothing more of (not read, not in the run)
    good,     // a valid info block; flashed and verified
    current,  // held the image already
    planned,  // to be written (a plan)
    warn,     // an info block that fails its check; refused; a downgrade not written
    bad,      // unidentified or of no known kind; failed; cannot be read
    changed,  // not the module planned; not started
};

// One slot of a crate.
struct MapCell {
    int slot = 0;
    std::string kind;                 // "" for an empty slot
    std::string state;                // the words of its state: "valid", "flashed", "empty"
    CellTone tone = CellTone::empty;  // the colour of that state
    std::vector<std::string> lines;   // what the cell shows below: serial, version, date
    std::string rescue_image;         // the file name of a rescue image that waits for it
};

struct MapCrate {
    std::string serial;          // printable
    std::string error;           // the crate could not be read ("" it could)
    std::vector<MapCell> cells;  // slots 1 to 16 in order (none when the crate failed)
};

// A row of the table of modules below a run's map.
struct MapModule {
    std::string crate, slot, kind, serial, versions, plan, outcome;
    CellTone tone = CellTone::idle;
    std::vector<std::string> details;  // why, the next step, warnings, the backup
};

struct MapPage {
    std::string title;                                         // "Modules of HOST"
    std::string host, time;                                    // where and when it was made
    std::vector<std::pair<std::string, std::string>> heading;  // label and text, on top
    std::vector<MapCrate> crates;
    std::vector<MapModule> modules;  // a run's modules (none for a listing)
    std::vector<std::string> notes;  // below the map: images waiting elsewhere, errors
};

// The page as HTML text, every text of `page` escaped.
std::string map_page_html(const MapPage &page);

// The text with &, <, >, " and ' written as character references: safe in an element's
// text and in a quoted attribute.
std::string html_text(const std::string &text);

// The page of a run of qbxmod flash or rollback (or of its plan alone): the run's id and
// files on top, a crate's targets in their cells with what became of them, its other slots
// by their module ID, and every target again in the table with its plan and outcome.
MapPage run_map_page(const FlashRun &run);

// This computer's name and the time now ("2026-12-13 09:20:01 UTC"), for a page's heading.
void page_host_and_time(std::string *host, std::string *time);

// A page file named on the command line (--html FILE): its folder open from the start, so
// that a run learns before it touches any module that its page cannot be written there.
struct PageFile {
    std::string path;  // as given
    std::string name;  // its last part
    int dir = -1;      // its folder, open
};

// Opens the folder of `path` and checks that nothing is named `path` yet: a page never
// replaces a file it did not make. Returns true, or false with *reason set.
bool open_page_file(const char *path, PageFile *file, std::string *reason);

// Writes `html` as the page file durably (temporary name, sync, rename) and closes its
// folder. Returns true, or false with *reason set.
bool write_page_file(PageFile *file, const std::string &html, std::string *reason);

// Closes the page file's folder if it is open.
void close_page_file(PageFile *file);
