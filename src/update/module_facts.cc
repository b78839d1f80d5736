/*
 * Builds a comparable record of a module from what its read step found, and words the differences
 * between the record a plan took and one taken again. read_module_facts fills serial, version and
 * the carried-over block data only from a valid block. facts_changes compares in order of weight:
 * the module ID first, then block validity or serial, and only for the same module the version and
 * carried-over data, so each message names the most telling change.
 */
#include "update/module_facts.h"

#include <stdio.h>

#include "firmware/block_text.h"
#include "firmware/info_block.h"
#include "platform/crate_system.h"
#include "update/slots.h"

ModuleFacts read_module_facts(uint16_t mid, const ModuleData &data, const ModuleKind &kind) {
    ModuleFacts facts;
    facts.mid = mid;
    facts.block_state = data.check.state;
    const unsigned char *block = data.block.data();
    facts.block = data.block;
    // With an invalid block, serial and version stay empty and own_data holds only the preserved
    // region, so two invalid reads differ in own_data only by their preserved regions.
    if (data.check.state == BlockState::valid) {
        facts.serial = field_text(block, kind.serial_offset, kind.serial_size);
        facts.version = version_text(block, kind);
        // Raw serial bytes, then the keep region; the kind's offsets and sizes must lie inside the
        // block.
        facts.own_data.assign(block + kind.serial_offset,
                              block + kind.serial_offset + kind.serial_size);
        facts.own_data.insert(facts.own_data.end(), block + kind.keep_offset,
                              block + kind.keep_offset + kind.keep_size);
    }
    // Appended in every block state; it is empty for a kind without a save region.
    facts.own_data.insert(facts.own_data.end(), data.preserved.begin(), data.preserved.end());
    return facts;
}

// What the slot holds, in words: "a QBX62", "an empty slot", "module ID 0x1234".
static std::string slot_content(uint16_t mid) {
    // Worded to follow "the slot holds", so an empty slot reads "the slot holds nothing".
    if (mid == MID_EMPTY) return "nothing";
    if (mid == MID_UNKNOWN) return "a module that is not identified";
    const ModuleKind *kind = kind_of_mid(mid);
    if (kind != nullptr) return std::string("a ") + kind->name;
    char text[32];
    // An ID with no known kind is shown in hex: 0x1234 becomes "module ID 0x1234".
    snprintf(text, sizeof text, "module ID 0x%x", mid);
    return text;
}

static const char *block_words(BlockState state) {
    return state == BlockState::valid ? "a valid info block" : "no valid info block";
}

static std::string or_none(const std::string &text) { return text.empty() ? "none" : text; }

std::string facts_changes(const ModuleFacts &planned, const ModuleFacts &now,
                          const ModuleKind &kind) {
    std::string changes;
    // Each change after the first is joined by "; ".
    const auto add = [&changes](const std::string &change) {
        changes += (changes.empty() ? "" : "; ") + change;
    };
    // A different ID returns at once with this single change.
    if (now.mid != planned.mid) {
        // Another kind of module: nothing else of it can be compared.
        add("the slot holds " + slot_content(now.mid) + ", planned " + slot_content(planned.mid));
        return changes;
    }
    const bool planned_valid = planned.block_state == BlockState::valid;
    const bool now_valid = now.block_state == BlockState::valid;
    if (planned_valid != now_valid)
        add(std::string("the module has ") + block_words(now.block_state) + ", planned " +
            block_words(planned.block_state));
    else if (planned.serial != now.serial)
        add("serial " + or_none(planned.serial) + " planned, now " + or_none(now.serial));
    // Version and carried data are compared only when validity and serial agree. Planned serial A1
    // against now B7 gives just "serial A1 planned, now B7". Two invalid blocks count as the same
    // module, since both serials are empty.
    const bool same_module = planned_valid == now_valid && planned.serial == now.serial;
    if (same_module && planned.version != now.version)
        add("version " + or_none(planned.version) + " planned, now " + or_none(now.version));
    if (same_module && planned.own_data != now.own_data)
        add(std::string("its ") +
            (kind.save_size != 0 ? "keep or preserved region" : "keep region") +
            " differs from the planned one");
    // Whatever else of the block was rewritten: another firmware of the same version.
    if (changes.empty() && planned.block != now.block)
        add("its info block differs from the planned one");
    // Empty only when the ID, validity, serial, version, carried data and the whole block all
    // match.
    return changes;
}
