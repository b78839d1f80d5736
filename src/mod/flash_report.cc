#include "mod/flash_report.h"

#include <ctype.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/safe_text.h"
#include "mod/status_line.h"
#include "mod/text.h"
#include "update/history.h"
#include "update/journal.h"
#include "update/shell_words.h"
#include "update/slots.h"

static std::string or_text(const std::string &text, const char *instead) {
    return text.empty() ? instead : text;
}

// The serial a target is known by: the module's own (or its rescue image's), else a bad-CRC
// block's serial in parentheses, never the one the firmware file brings.
static std::string target_serial(const FlashTarget &target) {
    std::string serial = module_serial(target.plan);
    if (!serial.empty() || target.plan.serial_untrusted.empty()) return serial;
    return "(" + target.plan.serial_untrusted + ")";
}

static std::string versions(const FlashTarget &target) {
    return or_text(target.plan.version_before, "?") + " -> " +
           or_text(target.plan.version_after, "?");
}

// The kind a target's line names: that of the module the slot held when planned (whatever
// file the run has); "-" for an empty slot or a module of no supported kind.
static std::string kind_name(const FlashTarget &target) {
    const ModuleKind *kind = kind_of_mid(target.mid);
    return kind != nullptr ? kind->name : "-";
}

// What the new image takes from the module, in the plan's short codes: S serial, K keep
// region, P preserved region; "-" nothing.
static std::string kept_codes(const FlashRun &run, const FlashTarget &target) {
    const ModuleKind *kind = target_kind(run, target);
    if (kind == nullptr) return "";
    std::string codes;
    if (target.plan.carried || target.plan.resumes)
        codes = std::string("S") + (kind->keep_size != 0 ? "K" : "");
    if (kind->save_size != 0) codes += "P";
    return codes.empty() ? "-" : codes;
}

static const char KEPT_LEGEND[] =
    "KEPT from the module: S serial, K keep region, P preserved region, - nothing";

// The warnings after a line's outcome.
static std::string warnings_text(const FlashTarget &target) {
    std::string text;
    for (const std::string &warning : target.warnings) text += "; " + warning;
    return text;
}

// The digest lines below a file's line: the file's own, and for a file that is not a raw
// image (Intel HEX, ELF) also the flash image's that it becomes. Each fits 80 columns.
static std::string digest_lines(const Firmware &firmware) {
    if (firmware.format == FirmwareFormat::raw)
        return std::string("  SHA-256 ") + firmware.file_sha256 + "\n";
    return std::string("  file SHA-256 ") + firmware.file_sha256 + "\n  image SHA-256 " +
           firmware.sha256 + "\n";
}

// The columns of the terminal that `to` is, else 80.
static size_t columns_of(FILE *to) {
    struct winsize size = {};
    if (isatty(fileno(to)) == 1 && ioctl(fileno(to), TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
        return size.ws_col;
    return 80;
}

// `text` as lines of at most `width` columns where its blanks allow (a longer word stands on
// a line of its own), the first indented by `indent` blanks and the rest by two more.
static std::vector<std::string> wrapped_lines(const std::string &text, size_t indent,
                                              size_t width) {
    std::vector<std::string> lines;
    std::string line(indent, ' ');
    size_t start = indent;  // where the words of the line in hand begin
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        if (line.size() > start && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            start = indent + 2;
            line = std::string(start, ' ');
        } else if (line.size() > start) {
            line += ' ';
        }
        line += word;
    }
    lines.push_back(line);
    return lines;
}

// The same lines as one text, each ended by a line feed.
static std::string wrapped(const std::string &text, size_t indent, size_t width) {
    std::string out;
    for (const std::string &line : wrapped_lines(text, indent, width)) out += line + "\n";
    return out;
}

void print_plan(const FlashRun &run, FILE *to) {
    const size_t width = columns_of(to);
    if (!run.rollback_of.empty())
        fprintf(to, "%s",
                wrapped("Rollback of run " + safe_text(run.rollback_of) +
                            ": each module gets the firmware it held before, from its backup",
                        0, width)
                    .c_str());
    else
        for (const FlashFile &file : run.files)
            fprintf(to, "Firmware %s: %s %s, %s, %zu bytes\n%s",
                    safe_text(file.firmware->path).c_str(), file.firmware->kind->name,
                    file.firmware->version.c_str(), firmware_format_name(file.firmware->format),
                    file.firmware->bytes.size(), digest_lines(*file.firmware).c_str());
    fprintf(to, "\n");
    // A row per module with short cells; what needs words (why a module is refused, its
    // warnings) goes on lines of its own below it, so that no row wraps on a terminal.
    std::vector<std::vector<std::string>> lines = {
        {"CRATE", "SLOT", "KIND", "SERIAL", "VERSION", "KEPT", "PLAN"}};
    bool kept_shown = false;
    for (const FlashCrate &crate : run.crates) {
        if (!crate.error.empty()) {
            lines.push_back({crate.crate, "-", "-", "", "", "", "error"});
            for (const std::string &line : wrapped_lines(safe_text(crate.error), 4, width))
                lines.push_back({line});
        }
        for (const FlashTarget &target : crate.targets) {
            std::vector<std::string> notes;
            std::string plan = action_text(target.action);
            if (target.action == ModuleAction::planned) {
                plan = target.plan.resumes ? "resume" : "flash";
                if (target.plan.resumes)
                    notes.push_back(
                        "resuming from its rescue image, which gives its serial, "
                        "keep region and preserved region");
            } else if (target.action == ModuleAction::current) {
                plan = "current";
            } else if (!target.error.empty()) {
                notes.push_back(target.error);
            }
            for (const std::string &warning : target.warnings) notes.push_back(warning);
            const bool refused =
                target.action == ModuleAction::refused || target.action == ModuleAction::failed;
            const std::string kept = refused ? "" : kept_codes(run, target);
            kept_shown = kept_shown || !kept.empty();
            lines.push_back({target.crate, std::to_string(target.slot), kind_name(target),
                             target_serial(target), versions(target), kept, plan});
            // A line of one cell sets no column's width.
            for (const std::string &note : notes)
                for (const std::string &line : wrapped_lines(safe_text(note), 4, width))
                    lines.push_back({line});
        }
    }
    print_columns(lines, to);
    if (kept_shown) fprintf(to, "\n%s", wrapped(KEPT_LEGEND, 0, width).c_str());
    int counts[3] = {0, 0, 0};  // to write, current, refused or failed
    for (const FlashCrate &crate : run.crates)
        for (const FlashTarget &target : crate.targets)
            ++counts[target.action == ModuleAction::planned   ? 0
                     : target.action == ModuleAction::current ? 1
                                                              : 2];
    fprintf(to, "\n%d to flash, %d current, %d refused or failed\n", counts[0], counts[1],
            counts[2]);
    fflush(to);
}

std::string target_line_text(const FlashTarget &target) {
    std::string outcome;
    char seconds[32];
    snprintf(seconds, sizeof seconds, " (%.2f s)", target.seconds);
    if (target.action == ModuleAction::flashed)
        outcome = std::string("flashed and verified") + seconds;
    else if (target.action == ModuleAction::current)
        outcome = "current, not written";
    else if (target.action == ModuleAction::not_started)
        outcome = "not started: " + or_text(target.error, INTERRUPTED_TEXT);
    else if (target.action == ModuleAction::changed)
        outcome = target.error;
    else
        outcome = action_text(target.action) + (": " + target.error) +
                  (target.rescue_image.empty() ? "" : "; rescue image " + target.rescue_image);
    if (!target.backup.empty()) outcome += "; backup " + target.backup;
    // One line, whatever bytes the crate, the module or a path hold.
    return safe_text(target.crate + " slot " + std::to_string(target.slot) + " " +
                     kind_name(target) + " " + or_text(target_serial(target), "(no serial)") + " " +
                     versions(target) + ": " + outcome + warnings_text(target)) +
           "\n";
}

void print_target_line(const FlashTarget &target) {
    status_clear();
    const std::string line = target_line_text(target);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// Several crates that, or whose modules, could not even be opened in a run of parallel
// crates: the server may serve fewer connections at once than --jobs opens. Which opens
// fail depends on the moment each process asks, so crates and modules count alike. The
// advice, or "".
static std::string connection_advice(const FlashRun &run) {
    if (run.options->jobs < 2) return "";
    int modules = 0, module_crates = 0, crates = 0;
    for (const FlashCrate &crate : run.crates) {
        int here = 0;
        for (const FlashTarget &target : crate.targets) here += target.open_failed;
        modules += here;
        module_crates += here != 0;
        crates += !crate.error.empty() && here == 0;
    }
    if (crates + module_crates < 2) return "";
    const std::string in_modules =
        std::to_string(modules) + " modules in " + std::to_string(module_crates);
    const std::string what = crates == 0          ? in_modules + " crates"
                             : module_crates == 0 ? std::to_string(crates) + " crates"
                                                  : std::to_string(crates) + " crates, and " +
                                                        in_modules + " more crates,";
    return what + " could not be opened with --jobs " + std::to_string(run.options->jobs) +
           ": the crate server may limit its connections; run again with a lower --jobs";
}

// The command that plans the one module again, as it now is: the same rollback, or the
// module's slot with its file.
static std::string plan_again_command(const FlashRun &run, const FlashTarget &target) {
    if (!run.rollback_of.empty()) return "qbxmod rollback " + shell_word(run.rollback_of);
    const ModuleKind *kind = target_kind(run, target);
    std::string file;
    for (const FlashFile &each : run.files)
        if (each.firmware->kind == kind) file = each.firmware->path;
    return "qbxmod flash --csn " + shell_word(target.crate_serial) + " --slot " +
           std::to_string(target.slot) + " " + shell_word(file);
}

// After a run that was interrupted or did not finish every module: how to go on, and how to
// undo what it wrote (`flashed` modules).
static std::string closing_lines(const FlashRun &run, int flashed) {
    const size_t width = columns_of(stdout);
    const std::string again =
        run.rollback_of.empty() ? "the same qbxmod flash" : "qbxmod rollback " + run.rollback_of;
    std::string text = "\n" + wrapped(std::string(run.interrupted ? "Interrupted. " : "") +
                                          "To go on, run " + safe_text(again) +
                                          " again: modules already flashed are found current "
                                          "and only read, and a module cut off resumes from "
                                          "its rescue image.",
                                      0, width);
    if (run.run_id.empty() || flashed == 0) return text;
    if (run.options->backup_dir != nullptr)
        return text +
               wrapped("To undo what this run wrote: qbxmod rollback " + run.run_id, 0, width);
    return text + wrapped(
                      "This run kept no backups (--backup-dir): qbxmod rollback cannot undo "
                      "it; restore each module from a backup of its own with qbxmod restore.",
                      0, width);
}

// How many modules were written and verified without their history line. A failed module
// without its line is told with its failure and counted in the JSON only.
static int history_missing_count(const FlashRun &run) {
    int missing = 0;
    for (const FlashCrate &crate : run.crates)
        for (const FlashTarget &target : crate.targets)
            missing += target.action == ModuleAction::flashed && target.history_missing;
    return missing;
}

// The closing line of `missing` modules written without their history line: what is lost
// (the run's record of them) and what to do. One line, so that a log searched for it finds it.
static std::string history_missing_line(const FlashRun &run, int missing) {
    const std::string history = history_file_text();
    const bool one = missing == 1;
    std::string line = std::to_string(missing) + (one ? " module was" : " modules were") +
                       " written but " + (one ? "its" : "their") +
                       " update history could not be: qbxmod rollback and qbxmod history do "
                       "not know " +
                       (one ? "it" : "them") + "; free room for " + history +
                       " (or fix what the warning says)";
    // Its rollback cannot find it; the backup saved before its erase still undoes it.
    if (run.options->backup_dir != nullptr)
        line += std::string("; to undo ") + (one ? "it" : "one") +
                ", write its backup back with qbxmod restore";
    return line + ".";
}

void print_summary(const FlashRun &run) {
    int counts[std::size(all_actions)] = {};
    int crates_failed = 0;
    std::vector<std::string> again;
    for (const FlashCrate &crate : run.crates) {
        if (!crate.error.empty()) {
            ++crates_failed;
            again.push_back(safe_text("  crate " + crate.crate + ": " + crate.error));
        }
        for (const FlashTarget &target : crate.targets) {
            ++counts[static_cast<size_t>(target.action)];
            if (target.action == ModuleAction::changed) {
                again.push_back(
                    safe_text("  " + target.crate + " slot " + std::to_string(target.slot) + ": " +
                              target.error) +
                    "\n    nothing was erased; plan again: " + plan_again_command(run, target));
            }
            if (target.action != ModuleAction::failed) continue;
            std::string line = safe_text("  " + target.crate + " slot " +
                                         std::to_string(target.slot) + ": " + target.error);
            if (!target.rescue_image.empty())
                line += "\n    restore with: " +
                        restore_command_text(target.crate_serial.c_str(), target.slot,
                                             target.rescue_image.c_str()) +
                        "\n    or run the same qbxmod " + run.command +
                        " again: it resumes from the image";
            else
                line += std::string("\n    nothing was erased; run the same qbxmod ") +
                        run.command + " again";
            again.push_back(line);
        }
    }
    const auto count = [&counts](ModuleAction action) {
        return counts[static_cast<size_t>(action)];
    };
    printf("\nflashed: %d, current: %d, refused: %d, failed: %d", count(ModuleAction::flashed),
           count(ModuleAction::current), count(ModuleAction::refused), count(ModuleAction::failed));
    if (count(ModuleAction::downgrade) != 0)
        printf(", downgrade: %d", count(ModuleAction::downgrade));
    if (count(ModuleAction::changed) != 0) printf(", changed: %d", count(ModuleAction::changed));
    if (count(ModuleAction::not_started) != 0)
        printf(", not started: %d", count(ModuleAction::not_started));
    if (crates_failed != 0) printf(", crates failed: %d", crates_failed);
    printf("\n");
    if (!again.empty()) printf("Failed:\n");
    for (const std::string &line : again) printf("%s\n", line.c_str());
    const std::string advice = connection_advice(run);
    if (!advice.empty()) printf("%s\n", advice.c_str());
    const int unfinished = count(ModuleAction::failed) + count(ModuleAction::not_started) +
                           count(ModuleAction::changed) + crates_failed;
    if (run.interrupted || unfinished != 0)
        printf("%s", closing_lines(run, count(ModuleAction::flashed)).c_str());
    const int missing = history_missing_count(run);
    if (missing != 0) printf("\n%s\n", history_missing_line(run, missing).c_str());
    fflush(stdout);
}

// Which of the module's own data the image takes, and from where: "module", "rescue image" or
// "none"; null for a part the kind does not have.
static nlohmann::ordered_json carried_json(const ModulePlan &plan) {
    auto part = [](const std::string &from) {
        return from.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(from);
    };
    return {{"serial", part(plan.carried_serial)},
            {"keep_region", part(plan.carried_keep)},
            {"preserved_region", part(plan.carried_preserved)}};
}

void print_flash_json(const FlashRun &run) {
    using json = nlohmann::ordered_json;
    json modules = json::array();
    json crates = json::array();
    json counts = json::object();
    for (const ModuleAction action : all_actions) counts[action_json(action)] = 0;
    counts["crates_failed"] = 0;
    counts["history_missing"] = 0;
    for (const FlashCrate &crate : run.crates) {
        if (!crate.error.empty()) {
            crates.push_back({{"crate", crate.crate}, {"error", crate.error}});
            counts["crates_failed"] = counts["crates_failed"].get<int>() + 1;
        }
        for (const FlashTarget &target : crate.targets) {
            modules.push_back({
                {"crate", target.crate},
                {"slot", target.slot},
                {"kind", kind_name(target)},
                {"firmware", target.file >= 0
                                 ? json(run.files[static_cast<size_t>(target.file)].firmware->path)
                                 : json(nullptr)},
                {"serial", module_serial(target.plan)},
                {"version_before", target.plan.version_before},
                {"version_after", target.plan.version_after},
                {"action", action_json(target.action)},
                {"error", target.error.empty() ? json(nullptr) : json(target.error)},
                {"rescue_image",
                 target.rescue_image.empty() ? json(nullptr) : json(target.rescue_image)},
                {"backup", target.backup.empty() ? json(nullptr) : json(target.backup)},
                {"seconds", target.seconds},
                {"warnings", target.warnings},
                {"carried", carried_json(target.plan)},
                {"history_missing", target.history_missing},
            });
            if (!target.plan.serial_untrusted.empty())
                modules.back()["serial_untrusted"] = target.plan.serial_untrusted;
            const char *key = action_json(target.action);
            counts[key] = counts[key].get<int>() + 1;
            counts["history_missing"] =
                counts["history_missing"].get<int>() + (target.history_missing ? 1 : 0);
        }
    }
    json files = json::array();
    for (const FlashFile &file : run.files)
        files.push_back({{"path", file.firmware->path},
                         {"kind", file.firmware->kind->name},
                         {"version", file.firmware->version},
                         {"size", file.firmware->bytes.size()},
                         {"format", firmware_format_name(file.firmware->format)},
                         {"sha256", file.firmware->file_sha256},
                         {"image_sha256", file.firmware->sha256}});
    json document = {
        {"run", run.run_id.empty() ? json(nullptr) : json(run.run_id)},
        {"status", flash_status(run)},
        {"interrupted", run.interrupted},
        {"firmware", files},
        {"modules", modules},
        {"failed_crates", crates},
        {"counts", counts},
    };
    if (!run.rollback_of.empty()) document["rollback_of"] = run.rollback_of;
    printf("%s\n", document.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    fflush(stdout);
    // The advice goes where a person reads it; the document stays as it is.
    const std::string advice = connection_advice(run);
    if (!advice.empty()) fprintf(stderr, "qbxmod %s: %s\n", run.command, advice.c_str());
}

void print_error_json(const FlashRun &run, int status) { print_json_error(run.error, status); }

int flash_status(const FlashRun &run) {
    int done = 0, refused = 0, failed = 0;
    for (const FlashCrate &crate : run.crates) {
        failed += !crate.error.empty();
        for (const FlashTarget &target : crate.targets) {
            // Written, but unknown to the history and to a rollback: the run's record of it
            // is lost, which no success may hide.
            failed += target.history_missing;
            switch (target.action) {
            case ModuleAction::planned:  // a dry run's
            case ModuleAction::flashed:
            case ModuleAction::current:
                ++done;
                break;
            case ModuleAction::refused:
            case ModuleAction::downgrade:
                ++refused;
                break;
            case ModuleAction::failed:
            case ModuleAction::not_started:
            case ModuleAction::changed:
                ++failed;
                break;
            }
        }
    }
    if (failed != 0) return EXIT_FAILED;
    if (refused != 0) return done != 0 ? EXIT_FAILED : EXIT_REFUSED;
    return EXIT_DONE;
}
