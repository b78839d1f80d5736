/*
 * Renders a map of crates and slots as one self-contained HTML page and builds that map from a
 * flash or rollback run. run_map_page, like the listing's own builder, fills a MapPage with
 * crates, cells, module rows and notes. map_page_html then turns that MapPage into text, with
 * append_legend, append_cell and append_modules adding their parts and every outside text passing
 * through html_text. The tone_texts table is shared by the legend, the cells and the outcome
 * column: for each tone it gives the CSS class suffix, the sign and the legend words. A page file
 * is handled in a fixed order: open_page_file first, then either write_page_file, which also
 * closes the folder, or close_page_file alone.
 */
#include "mod/lab_page.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "mod/flash_action.h"
#include "update/durable_file.h"
#include "update/shell_words.h"
#include "update/slots.h"

// Copies the text byte by byte and replaces only the five characters that can end an element's
// text or a quoted attribute. Every other byte is copied as it is, so multi-byte UTF-8 passes
// through intact. Example: `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`. The reserve is only a
// lower bound, because each escape makes the output longer.
std::string html_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Each tone: its class, the sign that says it without colour, and what the legend says of it
// on a listing's page and on a run's.
struct ToneText {
    CellTone tone;
    const char *name;
    const char *sign;
    const char *listing;
    const char *run;
};

// The legend shows its entries in this order. An empty listing text keeps a tone out of a
// listing's legend: current, planned and changed appear only on a run's page. The empty tone has
// an empty sign, so its cells and its legend entry show the words alone.
constexpr ToneText tone_texts[] = {
    {CellTone::good, "good", "&#10003;", "valid info block", "flashed and verified"},
    {CellTone::current, "current", "=", "", "current: held the image already"},
    {CellTone::planned, "planned", "&#8594;", "", "planned: to be flashed"},
    {CellTone::warn, "warn", "!", "info block fails its check, or is of another kind",
     "refused, or a downgrade not written: nothing erased"},
    {CellTone::bad, "bad", "&#10007;", "unidentified, of no known kind, or cannot be read",
     "failed: see its next step below"},
    {CellTone::changed, "changed", "~", "", "changed since the plan, or not started"},
    {CellTone::idle, "idle", "&#183;", "module not read (list without --modules)",
     "not in this run"},
    {CellTone::empty, "empty", "", "empty slot", "empty slot"},
};

// Searches the eight entries one by one. A tone that is not in the table gets the first entry,
// "good".
static const ToneText &tone_text(CellTone tone) {
    for (const ToneText &each : tone_texts)
        if (each.tone == tone) return each;
    return tone_texts[0];
}

// Small, with colours that keep their contrast in print, and a grid of 16 slots that folds
// to 8 and then 4 on a narrow screen.
static const char page_style[] =
    "*{box-sizing:border-box}"
    "body{font:14px/1.35 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;margin:12px;"
    "color:#111;background:#fff;-webkit-print-color-adjust:exact;print-color-adjust:exact}"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:15px;margin:0}"
    ".meta{margin:0 0 10px;color:#333}.meta dt{font-weight:bold;display:inline}"
    ".meta dd{display:inline;margin:0 12px 0 4px;overflow-wrap:anywhere}"
    ".meta div{margin:2px 0}"
    ".legend{display:flex;flex-wrap:wrap;gap:6px;list-style:none;padding:0;margin:8px 0 12px}"
    ".legend li{border:2px solid;border-radius:4px;padding:2px 6px;font-size:12px}"
    ".crate{margin:0 0 12px;break-inside:avoid;page-break-inside:avoid}"
    ".crate header{display:flex;flex-wrap:wrap;gap:4px 12px;align-items:baseline;margin:0 0 3px}"
    ".count{font-size:12px;color:#333}"
    ".error{color:#8b0000;font-weight:bold}"
    ".slots{display:grid;grid-template-columns:repeat(16,minmax(0,1fr));gap:3px;"
    "list-style:none;margin:0;padding:0}"
    ".cell{border:2px solid;border-radius:4px;padding:2px;font-size:11px;min-height:74px;"
    "overflow-wrap:anywhere;line-height:1.25}"
    ".cell .no{font-weight:bold}.cell .kind{font-weight:bold}"
    ".cell .state{display:block;font-weight:bold;font-size:10px;letter-spacing:-.3px}"
    ".cell .line{display:block}"
    ".cell.rescue{outline:3px solid #b00020;outline-offset:-1px}"
    ".cell .mark{display:block;color:#b00020;font-weight:bold}"
    ".legend .key-rescue{outline:3px solid #b00020;outline-offset:-1px;color:#111}"
    ".key-rescue b{color:#b00020}"
    ".t-empty{background:#f3f3f3;border-color:#c8c8c8;border-style:dashed;color:#555}"
    ".t-idle{background:#fff;border-color:#8a8a8a}"
    ".t-good{background:#d4efcf;border-color:#2e7d32}"
    ".t-current{background:#d3e4f7;border-color:#1f5fa8}"
    ".t-planned{background:#e6ddf6;border-color:#5e35b1}"
    ".t-warn{background:#ffe2ad;border-color:#c76a00}"
    ".t-bad{background:#f7c9c9;border-color:#b00020}"
    ".t-changed{background:#f2d4ea;border-color:#8e2477}"
    ".modules{overflow-x:auto}"
    "table{border-collapse:collapse;font-size:12px;min-width:100%}"
    "th,td{border:1px solid #bbb;padding:3px 5px;text-align:left;vertical-align:top;"
    "overflow-wrap:anywhere}"
    "td.outcome{border-width:2px}"
    "ul.notes{padding-left:18px}"
    "footer{margin-top:12px;font-size:12px;color:#333}"
    "@media (max-width:1100px){.slots{grid-template-columns:repeat(8,minmax(0,1fr))}}"
    "@media (max-width:640px){.slots{grid-template-columns:repeat(4,minmax(0,1fr))}"
    ".cell{font-size:12px}}"
    "@media print{body{margin:0;font-size:10pt}.slots{grid-template-columns:repeat(8,"
    "minmax(0,1fr))}.cell{font-size:8pt;min-height:0}table{font-size:8pt}}";

// "N state, N state" of a crate's cells, in the order their states first appear.
static std::string crate_counts(const MapCrate &crate) {
    // `order` records each state the first time it appears, and the map only counts. Example:
    // cells empty, flashed, empty give "2 empty, 1 flashed".
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const MapCell &cell : crate.cells) {
        // The post-increment yields the old count, so 0 marks the first cell of that state.
        if (counts[cell.state]++ == 0) order.push_back(cell.state);
    }
    std::string text;
    for (const std::string &state : order)
        text += (text.empty() ? "" : ", ") + std::to_string(counts[state]) + " " + state;
    return text;
}

// Each cell becomes one `<li>`. Its `t-NAME` class picks the colours from page_style, and "
// rescue" adds the red outline. A space follows the sign only when the sign is not empty, so an
// empty slot's state shows no leading space. The kind, the state, the lines and the rescue image
// name are all escaped.
static void append_cell(const MapCell &cell, std::string *out) {
    const ToneText &tone = tone_text(cell.tone);
    *out += std::string("<li class=\"cell t-") + tone.name +
            (cell.rescue_image.empty() ? "" : " rescue") + "\"><span class=\"no\">" +
            std::to_string(cell.slot) + "</span>" +
            (cell.kind.empty() ? "" : " <span class=\"kind\">" + html_text(cell.kind) + "</span>") +
            "<span class=\"state\">" + tone.sign + (tone.sign[0] != '\0' ? " " : "") +
            html_text(cell.state) + "</span>";
    for (const std::string &line : cell.lines)
        *out += "<span class=\"line\">" + html_text(line) + "</span>";
    if (!cell.rescue_image.empty())
        *out += "<span class=\"mark\">&#9873; rescue image waiting</span><span class=\"line\">" +
                html_text(cell.rescue_image) + "</span>";
    *out += "</li>";
}

// A page counts as a run's page only when it has module rows, so a run with no targets gets the
// listing's legend words. The rescue key is appended on every page, whether or not any cell
// carries the mark.
static void append_legend(const MapPage &page, std::string *out) {
    const bool run = !page.modules.empty();
    *out += "<ul class=\"legend\" aria-label=\"legend\">";
    for (const ToneText &tone : tone_texts) {
        const char *text = run ? tone.run : tone.listing;
        if (text[0] == '\0') continue;
        *out += std::string("<li class=\"t-") + tone.name + "\">" + tone.sign +
                (tone.sign[0] != '\0' ? " " : "") + text + "</li>";
    }
    *out +=
        "<li class=\"t-idle key-rescue\"><b>&#9873; rescue image waiting</b>: an update did "
        "not finish; the module's next update resumes from the image named</li></ul>";
}

// Builds one table row for each MapModule. The first six columns are plain escaped text, the
// outcome cell takes its tone's colour and sign, and the details are joined with `<br>` so that no
// line break leads.
static void append_modules(const MapPage &page, std::string *out) {
    *out +=
        "<h2>Modules of the run</h2><div class=\"modules\"><table><thead><tr><th>Crate</th>"
        "<th>Slot</th><th>Kind</th><th>Serial</th><th>Version</th><th>Plan</th><th>Outcome</th>"
        "<th>Details</th></tr></thead><tbody>";
    for (const MapModule &module : page.modules) {
        *out += "<tr>";
        // Iterates over pointers so that the six strings are not copied.
        for (const std::string *text : {&module.crate, &module.slot, &module.kind, &module.serial,
                                        &module.versions, &module.plan})
            *out += "<td>" + html_text(*text) + "</td>";
        const ToneText &tone = tone_text(module.tone);
        *out += std::string("<td class=\"outcome t-") + tone.name + "\">" + tone.sign +
                (tone.sign[0] != '\0' ? " " : "") + html_text(module.outcome) + "</td><td>";
        for (size_t i = 0; i < module.details.size(); ++i)
            *out += (i == 0 ? "" : "<br>") + html_text(module.details[i]);
        *out += "</td></tr>";
    }
    *out += "</tbody></table></div>";
}

// Builds the page in a fixed order: head with the inline style, heading and meta list (host and
// time first, then each heading pair), legend, crate sections, module table, notes, footer. The
// title is escaped in both `<title>` and `<h1>`.
std::string map_page_html(const MapPage &page) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" +
        html_text(page.title) + "</title><style>" + page_style + "</style></head><body>\n";
    out += "<h1>" + html_text(page.title) + "</h1><dl class=\"meta\"><div><dt>Host</dt><dd>" +
           html_text(page.host) + "</dd><dt>Time</dt><dd>" + html_text(page.time) + "</dd></div>";
    for (const auto &line : page.heading)
        out += "<div><dt>" + html_text(line.first) + "</dt><dd>" + html_text(line.second) +
               "</dd></div>";
    out += "</dl>\n";
    append_legend(page, &out);
    // The legend still precedes this placeholder, so a page with no crate keeps its key.
    if (page.crates.empty()) out += "<p>No crate.</p>";
    for (const MapCrate &crate : page.crates) {
        out += "<section class=\"crate\"><header><h2>Crate " + html_text(crate.serial) +
               "</h2><span class=\"count\">" + html_text(crate_counts(crate)) + "</span>";
        if (!crate.error.empty())
            out += "<span class=\"error\">error: " + html_text(crate.error) + "</span>";
        out += "</header>";
        // A crate that could not be read has no cells, so its section holds only its header and
        // its error.
        if (!crate.cells.empty()) {
            out += "<ol class=\"slots\">";
            for (const MapCell &cell : crate.cells) append_cell(cell, &out);
            out += "</ol>";
        }
        out += "</section>\n";
    }
    // Only a run's page has module rows, so a listing never gets the table.
    if (!page.modules.empty()) append_modules(page, &out);
    if (!page.notes.empty()) {
        out += "<ul class=\"notes\">";
        for (const std::string &note : page.notes) out += "<li>" + html_text(note) + "</li>";
        out += "</ul>";
    }
    out += "<footer>Made by qbxmod on " + html_text(page.host) + ", " + html_text(page.time) +
           ".</footer>\n</body></html>\n";
    return out;
}

// The kind a slot's module ID names: a kind's name, "unidentified", "unknown", or "".
static std::string kind_of_slot(uint16_t mid) {
    if (mid == MID_EMPTY) return "";
    if (mid == MID_UNKNOWN) return "unidentified";
    const ModuleKind *kind = kind_of_mid(mid);
    return kind != nullptr ? kind->name : "unknown";
}

// Gives each action the tone its legend words describe. The return after the switch is reached
// only by a value outside the enumerators.
static CellTone action_tone(ModuleAction action) {
    switch (action) {
    case ModuleAction::planned:
        return CellTone::planned;
    case ModuleAction::flashed:
        return CellTone::good;
    case ModuleAction::current:
        return CellTone::current;
    case ModuleAction::refused:
    case ModuleAction::downgrade:
        return CellTone::warn;
    case ModuleAction::failed:
        return CellTone::bad;
    case ModuleAction::not_started:
    case ModuleAction::changed:
        return CellTone::changed;
    }
    return CellTone::bad;
}

// What the plan meant for the module: its decision for a module it did not write, "flash"
// for one it gave to the run, "-" for one it could not plan.
static std::string plan_text(const FlashTarget &target) {
    // Current, refused and downgrade are decisions the plan made without writing, so their own
    // words are shown. Any other action shows "-" when the plan holds no image (length 0), and
    // "flash" otherwise, with its resuming note when `resumes` is set.
    switch (target.action) {
    case ModuleAction::current:
    case ModuleAction::refused:
    case ModuleAction::downgrade:
        return action_text(target.action);
    default:
        break;
    }
    if (target.plan.image_length == 0) return "-";
    return target.plan.resumes ? "flash, resuming from its rescue image" : "flash";
}

// Where a failed or changed module goes from here, as the run's summary says it.
static std::string next_step(const FlashRun &run, const FlashTarget &target) {
    // Checks changed first, then not_started, and answers every other non-failed action with "".
    // The caller adds a "next:" line only when the answer is not empty. A failed module with no
    // rescue image had nothing erased and is simply run again; one with an image gets the restore
    // command text.
    std::string again = std::string("run the same qbxmod ") + run.command + " again";
    if (target.action == ModuleAction::changed) return "nothing was erased; plan it again";
    if (target.action == ModuleAction::not_started) return again;
    if (target.action != ModuleAction::failed) return "";
    if (target.rescue_image.empty()) return "nothing was erased; " + again;
    return "restore with: " +
           restore_command_text(target.crate_serial.c_str(), target.slot,
                                target.rescue_image.c_str()) +
           ", or " + again + ": it resumes from the image";
}

// Returns the part after the last slash. Example: "/var/rescue/a.img" gives "a.img", and a path
// with no slash comes back whole.
static std::string last_part(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fills one table row from a target. The serial comes from module_serial, and when that is empty
// the untrusted serial is shown in parentheses. A missing version shows as "?"; example: before ""
// and after "2.1" give "? -> 2.1".
static MapModule target_module(const FlashRun &run, const FlashTarget &target,
                               const std::string &kind) {
    MapModule module;
    module.crate = target.crate;
    module.slot = std::to_string(target.slot);
    module.kind = kind;
    module.serial = module_serial(target.plan);
    if (module.serial.empty() && !target.plan.serial_untrusted.empty())
        module.serial = "(" + target.plan.serial_untrusted + ")";
    module.versions = (target.plan.version_before.empty() ? "?" : target.plan.version_before) +
                      " -> " +
                      (target.plan.version_after.empty() ? "?" : target.plan.version_after);
    module.plan = plan_text(target);
    module.outcome = action_text(target.action);
    module.tone = action_tone(target.action);
    // Written and verified, but unknown to its rollback: the run ended with status 1.
    if (target.action == ModuleAction::flashed && target.history_missing)
        module.tone = CellTone::warn;
    if (!target.error.empty()) module.details.push_back(target.error);
    const std::string next = next_step(run, target);
    if (!next.empty()) module.details.push_back("next: " + next);
    for (const std::string &warning : target.warnings)
        module.details.push_back(warning);  // each begins with "Warning:"
    if (!target.backup.empty()) module.details.push_back("backup: " + target.backup);
    // A failed target's image already appears in the restore command of its next step, so only
    // other actions list it here.
    if (!target.rescue_image.empty() && target.action != ModuleAction::failed)
        module.details.push_back("rescue image: " + target.rescue_image);
    return module;
}

// The title reads "Flash plan on HOST" when the run has no id, and "Rollback run ID on HOST" for a
// rollback that has one. Heading rows follow in this order: run id, rollback source, firmware
// files (flash only), error.
MapPage run_map_page(const FlashRun &run) {
    MapPage page;
    page_host_and_time(&page.host, &page.time);
    const std::string what = run.rollback_of.empty() ? "Flash" : "Rollback";
    page.title = run.run_id.empty() ? what + " plan on " + page.host
                                    : what + " run " + run.run_id + " on " + page.host;
    if (!run.run_id.empty()) page.heading.push_back({"Run", run.run_id});
    if (!run.rollback_of.empty()) page.heading.push_back({"Rollback of run", run.rollback_of});
    // A rollback's files are the modules' own backups, named in each module's row.
    if (run.rollback_of.empty())
        for (const FlashFile &file : run.files)
            page.heading.push_back({"Firmware", file.firmware->path + ": " +
                                                    file.firmware->kind->name + " " +
                                                    file.firmware->version + ", " +
                                                    std::to_string(file.firmware->bytes.size()) +
                                                    " bytes, SHA-256 " + file.firmware->sha256});
    if (!run.error.empty()) page.heading.push_back({"Error", run.error});
    for (const FlashCrate &crate : run.crates) {
        MapCrate map;
        map.serial = crate.crate;
        map.error = crate.error;
        // The size check is part of the loop condition, so a crate whose slot_mids does not hold
        // exactly SLOT_COUNT IDs gets no cells at all.
        for (int slot = 1; slot <= SLOT_COUNT && crate.slot_mids.size() == SLOT_COUNT; ++slot) {
            MapCell cell;
            cell.slot = slot;
            const std::string slot_kind =
                kind_of_slot(crate.slot_mids[static_cast<size_t>(slot - 1)]);
            cell.kind = slot_kind;
            // Every slot starts as "empty" or "not in run", and a target of this slot overwrites
            // that state below.
            cell.state = cell.kind.empty() ? "empty" : "not in run";
            cell.tone = cell.kind.empty() ? CellTone::empty : CellTone::idle;
            // These two words stand in for no kind, so they are moved to a line and the kind is
            // cleared, which keeps the cell's kind span out.
            if (cell.kind == "unidentified" || cell.kind == "unknown") {
                cell.lines.push_back(cell.kind);  // a line has room for the longer word
                cell.kind.clear();
            }
            // Each target of this slot adds a table row. If several targets share the slot, the
            // last one sets the state and tone, and each of them appends its lines.
            for (const FlashTarget &target : crate.targets) {
                if (target.slot != slot) continue;
                // Passes slot_kind, taken before the clear above, so that the table row still
                // names "unidentified" or "unknown".
                const MapModule module = target_module(run, target, slot_kind);
                cell.state = module.outcome;
                cell.tone = module.tone;
                if (!module.serial.empty()) cell.lines.push_back(module.serial);
                cell.lines.push_back(module.versions);
                // Only a failed target marks its cell with a rescue image, and only by the image's
                // file name.
                if (target.action == ModuleAction::failed)
                    cell.rescue_image = last_part(target.rescue_image);
                page.modules.push_back(module);
            }
            map.cells.push_back(cell);
        }
        page.crates.push_back(map);
    }
    return page;
}

// Passing the size minus one keeps the zero-initialised last byte as a terminator even for a
// truncated name. If gethostname fails, the name becomes "(unknown)". If localtime_r fails, the
// time stays "".
void page_host_and_time(std::string *host, std::string *time_text) {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) snprintf(name, sizeof name, "%s", "(unknown)");
    *host = name;
    const time_t now = time(nullptr);
    struct tm local;
    char text[64] = "";
    if (localtime_r(&now, &local) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
    *time_text = text;
}

// Splits the path at its last slash. Examples: "page.html" gives folder "." and that name;
// "/page.html" gives folder "/"; "out/" gives an empty name and is refused. On success the folder
// stays open in file->dir until write_page_file or close_page_file.
bool open_page_file(const char *path, PageFile *file, std::string *reason) {
    file->path = path;
    const std::string given = path;
    const size_t slash = given.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : given.substr(0, slash);
    file->name = slash == std::string::npos ? given : given.substr(slash + 1);
    if (file->name.empty() || file->name == "." || file->name == "..") {
        *reason = "name a file, not a folder";
        return false;
    }
    // O_DIRECTORY makes the open fail when the folder part is not a folder.
    file->dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file->dir < 0) {
        *reason = "cannot open its folder " + folder + ": " + strerror(errno);
        return false;
    }
    // Whatever stands under the name (a file, a link, a folder) is not the page's to replace.
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link count as present even when it points at nothing.
    const int found = fstatat(file->dir, file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    // Only ENOENT lets the open go on. An existing entry or any other lookup error refuses, and
    // the folder is closed here so the caller has nothing to clean up.
    if (found == 0 || errno != ENOENT) {
        *reason = found == 0 ? "a file of that name exists: name a new one" : strerror(errno);
        close_page_file(file);
        return false;
    }
    return true;
}

bool write_page_file(PageFile *file, const std::string &html, std::string *reason) {
    const int rc = write_file_durably(file->dir, file->name.c_str(),
                                      reinterpret_cast<const unsigned char *>(html.data()),
                                      static_cast<uint32_t>(html.size()), false);
    // errno is saved before close_page_file, whose close could change it.
    const int error = errno;
    close_page_file(file);
    if (rc == 0) return true;
    *reason = error == EEXIST ? "a file of that name appeared meanwhile: it was left as it is"
                              : strerror(error);
    return false;
}

// Setting dir to -1 makes a second call do nothing, so write_page_file's own close and a later
// close_page_file do not collide.
void close_page_file(PageFile *file) {
    if (file->dir >= 0) close(file->dir);
    file->dir = -1;
}
