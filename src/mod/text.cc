/*
 * Shared text output of the subcommands: usage errors and JSON error documents, aligned tables,
 * and readable reasons for crate, slot and AVR library failures. Text that comes from crates or
 * files passes through safe_text before it is printed on a terminal.
 */
#include "mod/text.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/safe_text.h"
#include "platform/qbxapi.h"
#include "platform/qbxavrapi.h"
#include "update/slots.h"

int usage_error(const CommandOptions &options, const char *subcommand, const char *message,
                const char *detail) {
    fprintf(stderr, "qbxmod %s: %s%s\nTry 'qbxmod %s --help'.\n", subcommand,
            safe_text(message).c_str(), safe_text(detail).c_str(), subcommand);
    if (options.json) print_json_error(std::string(message) + detail, EXIT_USAGE);
    return EXIT_USAGE;
}

void print_json_error(const std::string &error, int status) {
    const nlohmann::ordered_json document = {{"error", error}, {"status", status}};
    // The replace handler turns invalid UTF-8 in the message into replacement characters instead
    // of letting dump throw.
    printf("%s\n",
           document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    fflush(stdout);
}

std::string avr_error_text(int code) {
    char text[300];
    snprintf(text, sizeof text, "Error %d: %s!", code, QBXAVR_GetErrorString(code));
    return text;
}

void print_columns(const std::vector<std::vector<std::string>> &lines, FILE *to) {
    // A shorter line (an error that ends it) sets no width.
    const size_t columns = lines.empty() ? 0 : lines.front().size();
    // Widths are measured on safe_text's form, since that is what gets printed, and only lines
    // with exactly the first line's cell count take part.
    std::vector<size_t> widths(columns, 0);
    for (const std::vector<std::string> &line : lines)
        for (size_t i = 0; i < line.size() && line.size() == columns; ++i)
            widths[i] = std::max(widths[i], safe_text(line[i]).size());
    for (const std::vector<std::string> &line : lines) {
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            // A cell is crate or file data: a control byte in it would move the cursor.
            const std::string cell = safe_text(line[i]);
            text += cell;
            // There is no padding after a line's last cell, nor past the table's column count. The
            // min keeps a cell wider than its column from underflowing: it just gets two blanks.
            // For example, width 5 and cell "ab" give 5 blanks.
            if (i + 1 < line.size() && i < columns)
                text += std::string(widths[i] - std::min(widths[i], cell.size()) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        fprintf(to, "%s\n", text.c_str());
    }
}

std::string slot_refusal_text(uint16_t mid, const ModuleKind *kind) {
    const ModuleKind *held = kind_of_mid(mid);
    // A slot fits when its ID is of a supported kind, and either any kind will do or its kind's ID
    // matches the wanted one.
    if (held != nullptr && (kind == nullptr || held->mid == kind->mid)) return "";
    if (mid == MID_EMPTY) return "the slot is empty";
    if (mid == MID_UNKNOWN) return "the module is not identified";
    char text[96];
    // kind is non-null here, since a known ID with a null kind has already returned.
    if (held != nullptr)
        snprintf(text, sizeof text, "the slot holds a %s, not a %s", held->name, kind->name);
    else
        snprintf(text, sizeof text, "module ID 0x%x is of no supported kind", mid);
    return text;
}

std::string crate_failure_text(const CrateVisit &crate) {
    // Only CRATE_OPEN_FAILED picks the open text; any other failed step reads as the module list
    // failing.
    return std::string(crate.failed_step == CRATE_OPEN_FAILED
                           ? "cannot open the crate. Error "
                           : "cannot get the module list. Error ") +
           std::to_string(crate.code) + ": " + QBX_GetErrorString(crate.code) + "!";
}
