/*
 * Turns a module's outcome and its write progress into single JSON lines and reads them back. The
 * two writers produce what a crate's process sends. read_target_result stores what it reads into
 * the target of the crate whose slot matches, so both ends must hold the same crate's targets. The
 * two line shapes are told apart by their member count.
 */
#include "mod/flash_wire.h"

#include <nlohmann/json.hpp>

#include "update/bounded_json.h"

std::string target_result_line(const FlashTarget &target) {
    const nlohmann::ordered_json line = {{"slot", target.slot},
                                         {"action", action_json(target.action)},
                                         {"error", target.error},
                                         {"rescue_image", target.rescue_image},
                                         {"backup", target.backup},
                                         {"open_failed", target.open_failed},
                                         {"warnings", target.warnings},
                                         {"seconds", target.seconds},
                                         {"history_missing", target.history_missing}};
    // dump(-1) keeps the object on one line, so the appended newline separates records; replace
    // turns invalid UTF-8 in error or warning text into U+FFFD instead of throwing.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string progress_line(int slot, uint64_t written) {
    const nlohmann::ordered_json line = {{"slot", slot}, {"written", written}};
    return line.dump() + "\n";
}

bool read_progress_line(const std::string &text, int *slot, uint64_t *written) {
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object,
    // so the function returns false.
    const nlohmann::ordered_json line = nlohmann::ordered_json::parse(text, nullptr, false);
    // An outcome line has nine members, so it never passes as progress.
    if (!line.is_object() || line.size() != 2) return false;
    const auto at = line.find("slot");
    const auto bytes = line.find("written");
    // A negative written count is refused rather than converted to a huge unsigned value.
    if (at == line.end() || !at->is_number_integer() || bytes == line.end() ||
        !bytes->is_number_unsigned())
        return false;
    *slot = at->get<int>();
    *written = bytes->get<uint64_t>();
    return true;
}

int read_target_result(const std::string &text, FlashCrate *crate) {
    const nlohmann::ordered_json line = parse_bounded_json<nlohmann::ordered_json>(text);
    if (!line.is_object()) return -1;
    const auto slot = line.find("slot");
    if (slot == line.end() || !slot->is_number_integer()) return -1;
    for (size_t i = 0; i < crate->targets.size(); ++i) {
        FlashTarget &target = crate->targets[i];
        if (target.slot != slot->get<int>()) continue;
        // The three required strings are checked before any assignment, so a line lacking one
        // leaves the target untouched.
        for (const char *key : {"action", "error", "rescue_image"}) {
            const auto member = line.find(key);
            if (member == line.end() || !member->is_string()) return -1;
        }
        ModuleAction action;
        if (!action_from_json(line["action"].get<std::string>(), &action)) return -1;
        target.action = action;
        target.error = line["error"].get<std::string>();
        target.rescue_image = line["rescue_image"].get<std::string>();
        // Optional members keep the target's earlier value when they are missing or of another
        // type, except the two flags below, which fall back to false.
        const auto backup = line.find("backup");
        if (backup != line.end() && backup->is_string()) target.backup = backup->get<std::string>();
        const auto open_failed = line.find("open_failed");
        target.open_failed =
            open_failed != line.end() && open_failed->is_boolean() && open_failed->get<bool>();
        const auto missing = line.find("history_missing");
        target.history_missing =
            missing != line.end() && missing->is_boolean() && missing->get<bool>();
        const auto warnings = line.find("warnings");
        // warnings is replaced only when an array is sent; elements that are not strings are
        // dropped.
        if (warnings != line.end() && warnings->is_array()) {
            target.warnings.clear();
            for (const auto &warning : *warnings)
                if (warning.is_string()) target.warnings.push_back(warning.get<std::string>());
        }
        const auto seconds = line.find("seconds");
        if (seconds != line.end() && seconds->is_number()) target.seconds = seconds->get<double>();
        return static_cast<int>(i);
    }
    return -1;
}
