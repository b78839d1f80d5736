/*
 * Checks firmware files and versions before flash contacts the crate server. compare_versions
 * splits dotted texts into numbers with version_numbers and orders them from the left, and
 * is_downgrade builds on it. load_firmware_files first checks the digest arguments, then reads
 * every file and checks its kind, and only after all files are read compares digests with
 * same_sha256. So two files of one kind are reported as a usage error ahead of any digest
 * mismatch.
 */
#include "mod/firmware_guard.h"

#include <ctype.h>
#include <string.h>

#include "firmware/avr_elf.h"
#include "mod/command_options.h"

// The numbers of a dotted version, or false for a text that is not one.
static bool version_numbers(const std::string &text, std::vector<long> *numbers) {
    numbers->clear();
    long value = 0;
    bool digit = false;
    for (const char c : text) {
        if (c == '.') {
            // An empty part, such as a leading dot or the middle of "1..2", makes the whole text
            // no version.
            if (!digit) return false;
            numbers->push_back(value);
            value = 0;
            digit = false;
        } else if (c >= '0' && c <= '9' && value < 100000) {
            value = value * 10 + (c - '0');
            digit = true;
        } else {
            return false;
        }
    }
    // A trailing dot or an empty text is no version either.
    if (!digit) return false;
    numbers->push_back(value);
    return true;
}

int compare_versions(const std::string &a, const std::string &b) {
    std::vector<long> left, right;
    // When either side is unreadable the result is equal, so is_downgrade then gives false.
    if (!version_numbers(a, &left) || !version_numbers(b, &right)) return 0;
    for (size_t i = 0; i < left.size() || i < right.size(); ++i) {
        // For example, "1.2" against "1.2.1" runs out on the left at i = 2 and gives -1.
        if (i >= left.size()) return -1;
        if (i >= right.size()) return 1;
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

bool is_downgrade(const std::string &before, const std::string &after) {
    return !before.empty() && !after.empty() && compare_versions(after, before) < 0;
}

bool is_sha256_text(const char *text) {
    size_t n = 0;
    for (; text[n] != '\0'; ++n)
        if (!isxdigit(static_cast<unsigned char>(text[n]))) return false;
    // Only exactly 64 digits pass; an empty text gives n = 0 and false.
    return n == 64;
}

bool same_sha256(const char *actual, const char *expected) {
    // actual is compared byte for byte with the lower-cased expected, so an actual in upper case
    // never matches.
    if (strlen(actual) != 64 || !is_sha256_text(expected)) return false;
    for (size_t i = 0; i < 64; ++i)
        if (actual[i] != tolower(static_cast<unsigned char>(expected[i]))) return false;
    return true;
}

FirmwareRefusal load_firmware_files(const std::vector<const char *> &paths,
                                    const std::vector<const char *> &expected,
                                    std::vector<Firmware> *firmware) {
    FirmwareRefusal refusal;
    // An empty list means no digest is checked at all.
    if (!expected.empty() && expected.size() != paths.size()) {
        refusal.status = EXIT_USAGE;
        refusal.text = "give --expect-sha256 once per firmware file, in the files' order (" +
                       std::to_string(expected.size()) + " for " + std::to_string(paths.size()) +
                       " files)";
        return refusal;
    }
    for (const char *digest : expected)
        if (!is_sha256_text(digest)) {
            refusal.status = EXIT_USAGE;
            refusal.text =
                std::string("--expect-sha256 takes 64 hexadecimal digits, not ") + digest;
            return refusal;
        }
    firmware->clear();
    // Sized to paths so that entry i lines up with paths[i] and expected[i].
    firmware->resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        Firmware &file = (*firmware)[i];
        std::string reason;
        // Set before each file's checks: read and kind failures keep EXIT_REFUSED, and only a
        // duplicate kind overrides it.
        refusal.status = EXIT_REFUSED;
        if (!read_firmware(paths[i], EVERY_FIRMWARE_FORMAT, &file, &reason)) {
            refusal.text = std::string("cannot read firmware file ") + paths[i] + ": " + reason;
            return refusal;
        }
        if (file.kind == nullptr) {
            refusal.text =
                std::string(paths[i]) + " is firmware of no supported kind; nothing was written";
            return refusal;
        }
        // Kinds are compared as pointers, against earlier files only, so a duplicate is caught at
        // its second file.
        for (size_t j = 0; j < i; ++j)
            if ((*firmware)[j].kind == file.kind) {
                refusal.status = EXIT_USAGE;
                refusal.text = std::string("two firmware files of kind ") + file.kind->name + ": " +
                               paths[j] + " and " + paths[i] + "; give one per kind";
                return refusal;
            }
    }
    // The files' kinds first: two of one kind is a mistake of the command line, whatever
    // their digests.
    refusal.status = EXIT_REFUSED;
    for (size_t i = 0; i < expected.size(); ++i)
        if (!same_sha256((*firmware)[i].file_sha256, expected[i])) {
            refusal.text = std::string(paths[i]) + " has SHA-256 " + (*firmware)[i].file_sha256 +
                           ", not the " + expected[i] + " expected; nothing was written";
            return refusal;
        }
    // A default record means accepted: status 0 and no text.
    return FirmwareRefusal{};
}
