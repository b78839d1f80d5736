// qbxmod info: what firmware files hold, without a crate server: kind, version and date,
// size against the kind's bounds, the state of the file's own info block, and the serial
// and keep region it carries.
#include <errno.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "firmware/avr_elf.h"
#include "firmware/block_text.h"
#include "firmware/firmware.h"
#include "firmware/info_block.h"
#include "firmware/safe_text.h"
#include "mod/commands.h"
#include "mod/text.h"

const char info_help[] =
    "Usage: qbxmod info [--json] FILE...\n"
    "\n"
    "Tells for each firmware file (a raw image, Intel HEX or an AVR ELF) which module kind\n"
    "it is for, its version and date, its format and the SHA-256 of the file and of its\n"
    "flash image, the image's size against the sizes the kind accepts, whether its own info\n"
    "block has a valid CRC (qbxmodflash seals the block anew, so this is for information),\n"
    "and the serial and keep region that it carries (an update replaces them with the\n"
    "module's own when the module's block is valid). Needs no crate server.\n"
    "\n"
    "  -j, --json  one JSON document instead of the text\n"
    "  -h, --help  print this help\n"
    "\n"
    "Exit status: 0 every file is firmware of a supported kind within its size bounds;\n"
    "1 some file is not (or cannot be read); 2 wrong command line.\n";

// What one file holds, as far as it could be read.
struct FileFacts {
    std::string path;
    std::string error;                // the file could not be read
    const char *format;               // how the file describes its image
    std::string file_sha256, sha256;  // of the file, and of its flash image
    long size;                        // of the flash image (a raw file's own size)
    const ModuleKind *kind;
    // Bounds on the image size; they stay zero when no kind was found.
    long min_size, max_size;
    bool crc_valid;
    uint16_t stored_crc, calculated_crc;
    std::string version, date, serial, keep;
    uint32_t keep_size;
};

// The keep region as printable text: the bytes up to the last one that is neither 0x00
// nor 0xFF (unwritten), at most 64 of them.
static std::string keep_text(const unsigned char *block, const ModuleKind &kind) {
    const unsigned char *keep = block + kind.keep_offset;
    // With a region of 8 bytes whose last three are 0xFF, used ends at 5; a region that is all
    // 0x00 or 0xFF gives empty text.
    uint32_t used = kind.keep_size;
    while (used > 0 && (keep[used - 1] == 0x00 || keep[used - 1] == 0xFF)) --used;
    std::string text;
    for (uint32_t i = 0; i < used && i < 64; ++i) {
        // Zero bytes inside the region are shown, not taken as its end.
        const unsigned char byte = keep[i];
        text += byte == 0 ? std::string("\\x00") : printable_text(&byte, 1);
    }
    // The ellipsis means more than 64 used bytes; trailing unwritten bytes never count toward it.
    if (used > 64) text += "...";
    return text;
}

static FileFacts examine(const char *path) {
    // Value-initialised, so an early return leaves kind null and every number zero; the printers
    // test error and kind before using the rest.
    FileFacts facts = {};
    facts.path = path;
    // Read once: the size and the block told come from the same bytes.
    Firmware firmware;
    if (!read_firmware(path, EVERY_FIRMWARE_FORMAT, &firmware, &facts.error)) return facts;
    facts.format = firmware_format_name(firmware.format);
    facts.file_sha256 = firmware.file_sha256;
    facts.sha256 = firmware.sha256;
    facts.size = static_cast<long>(firmware.bytes.size());
    facts.kind = firmware.kind;
    // A file of no known kind has no bounds or block to tell; acceptable then fails on the null
    // kind.
    if (facts.kind == nullptr) return facts;
    const ModuleKind &kind = *facts.kind;
    // The image must reach the end of the info block and may fill at most the whole flash at two
    // bytes per word: for example, flash_words 16384 allows up to 32768 bytes.
    facts.min_size = static_cast<long>(kind.info_addr) + kind.info_size;
    facts.max_size = 2L * kind.flash_words;
    const unsigned char *block = firmware.block.data();
    facts.crc_valid = info_crc_valid(block, kind, &facts.stored_crc, &facts.calculated_crc);
    facts.version = firmware.version;
    facts.date = field_text(block, kind.date_offset, kind.date_size);
    facts.serial = field_text(block, kind.serial_offset, kind.serial_size);
    facts.keep = keep_text(block, kind);
    facts.keep_size = kind.keep_size;
    return facts;
}

static bool acceptable(const FileFacts &facts) {
    // kind is tested first, so the zeroed bounds of an unknown file are never consulted; with
    // bounds 4096 to 32768, an image of 40000 bytes fails.
    return facts.kind != nullptr && facts.size >= facts.min_size && facts.size <= facts.max_size;
}

// True when the file reaches the end of its kind's preserved region.
static bool covers_preserved(const FileFacts &facts) {
    const ModuleKind &kind = *facts.kind;
    // For example, save_addr 0x7000 with save_size 0x1000 needs an image of at least 0x8000 bytes.
    return facts.size >= static_cast<long>(kind.save_addr) + kind.save_size;
}

static void print_facts(const FileFacts &facts) {
    // Only path and error are set for an unreadable file, so nothing else is printed.
    if (!facts.error.empty()) {
        printf("%s: cannot be read: %s\n", safe_text(facts.path).c_str(),
               safe_text(facts.error).c_str());
        return;
    }
    if (facts.kind == nullptr) {
        // For a raw file the image is the file itself, so only the size is told; other formats
        // also name the format, since image and file sizes may differ.
        if (strcmp(facts.format, firmware_format_name(FirmwareFormat::raw)) == 0)
            printf("%s: not firmware of any supported kind (%ld bytes)\n",
                   safe_text(facts.path).c_str(), facts.size);
        else
            printf("%s: not firmware of any supported kind (%s, an image of %ld bytes)\n",
                   safe_text(facts.path).c_str(), facts.format, facts.size);
        return;
    }
    const ModuleKind &kind = *facts.kind;
    printf("%s: %s firmware", safe_text(facts.path).c_str(), kind.name);
    // Kinds with no version or date field leave that part out rather than print empty text.
    if (kind.version_size != 0) printf(", ver = %s", facts.version.c_str());
    if (kind.date_size != 0) printf(", date = %s", facts.date.c_str());
    printf("\n  file:       %s, SHA-256 %s\n", facts.format, facts.file_sha256.c_str());
    printf("  image:      SHA-256 %s\n", facts.sha256.c_str());
    printf("  size:       %ld bytes, %s %ld to %ld\n", facts.size,
           acceptable(facts) ? "within" : "OUTSIDE the accepted", facts.min_size, facts.max_size);
    // When the kind has no CRC, crc_valid says nothing, so the stored field is shown without a
    // verdict.
    if (kind.flags & KIND_NO_CRC)
        printf("  info block: no CRC in this kind; the field holds 0x%04x\n", facts.stored_crc);
    else if (facts.crc_valid)
        printf("  info block: CRC valid (0x%04x)\n", facts.stored_crc);
    else
        printf("  info block: CRC invalid (0x%04x, calculated 0x%04x); an update seals it anew\n",
               facts.stored_crc, facts.calculated_crc);
    printf("  serial:     %s\n", facts.serial.empty() ? "(empty)" : facts.serial.c_str());
    if (facts.keep_size != 0)
        printf("  keep:       %s (region of %u bytes)\n", facts.keep.c_str(), facts.keep_size);
    // Told only for kinds with a preserved region; the verdict says whether this file's image
    // reaches that region's end.
    if (kind.save_size != 0)
        printf("  preserved:  0x%x to 0x%x (%u bytes), %s\n", kind.save_addr,
               kind.save_addr + kind.save_size, kind.save_size,
               covers_preserved(facts)
                   ? "in the file; an update keeps the module's own"
                   : "beyond the file's end; 'qbxmod restore' refuses the file (it would erase "
                     "the region)");
}

static nlohmann::ordered_json facts_json(const FileFacts &facts) {
    nlohmann::ordered_json file = {{"path", facts.path}};
    // An unreadable file gives only path and error.
    if (!facts.error.empty()) {
        file["error"] = facts.error;
        return file;
    }
    file["format"] = facts.format;
    file["file_sha256"] = facts.file_sha256;
    file["sha256"] = facts.sha256;
    file["size"] = facts.size;
    // kind is set to null first so that a file of no known kind still has the member; ordered_json
    // keeps its place after size when it is overwritten below.
    file["kind"] = nullptr;
    if (facts.kind == nullptr) return file;
    file["kind"] = facts.kind->name;
    file["version"] = facts.version;
    file["date"] = facts.date;
    file["min_size"] = facts.min_size;
    file["max_size"] = facts.max_size;
    file["size_ok"] = acceptable(facts);
    file["crc_valid"] = facts.crc_valid;
    file["stored_crc"] = facts.stored_crc;
    file["calculated_crc"] = facts.calculated_crc;
    file["serial"] = facts.serial;
    file["keep"] = facts.keep;
    // preserved appears only for kinds that have such a region.
    if (facts.kind->save_size != 0)
        file["preserved"] = {{"address", facts.kind->save_addr},
                             {"size", facts.kind->save_size},
                             {"in_file", covers_preserved(facts)}};
    return file;
}

int info_command(const CommandOptions &options, const std::vector<const char *> &paths) {
    const int json = options.json;
    if (paths.empty()) return usage_error(options, "info", "name at least one firmware file");

    int status = EXIT_DONE;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const char *path : paths) {
        const FileFacts facts = examine(path);
        // One unacceptable file sets EXIT_FAILED, but every path is still examined and reported.
        if (!acceptable(facts)) status = EXIT_FAILED;
        if (json)
            files.push_back(facts_json(facts));
        else
            print_facts(facts);
    }
    // In JSON mode nothing is printed until all files are examined, so a single document carries
    // them all together with the overall status.
    if (json) {
        const nlohmann::ordered_json document = {{"files", files}, {"status", status}};
        printf(
            "%s\n",
            document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    }
    return status;
}
