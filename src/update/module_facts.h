// What a plan of a module's update rests on, as one plain record: the slot's module ID, the
// module's own info block whole (its state, serial and version), and the data an update
// carries over. The
// plan records them; right before the erase the update reads them again and compares the
// two records, so that a module swapped or rewritten since the plan is not erased.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/info_block.h"
#include "firmware/module_kinds.h"
#include "update/module_data.h"

struct ModuleFacts {
    uint16_t mid = 0;                              // the crate list's module ID for the slot
    BlockState block_state = BlockState::bad_crc;  // of the module's own info block
    std::string serial;                            // of a valid block ("" without)
    std::string version;                           // of a valid block ("" without)
    std::vector<unsigned char> block;              // the info block as read, valid or not
    std::vector<unsigned char> own_data;  // serial field and keep region of a valid block, then
                                          // the preserved region: what an update carries over
};

// The module's own facts from what its read step found (`data` of `kind`).
ModuleFacts read_module_facts(uint16_t mid, const ModuleData &data, const ModuleKind &kind);

// What differs between the facts a plan saw and those read now, as text for "changed since
// the plan: ..." (such as "serial A1 planned, now B7"), every difference joined by "; ".
// Empty when the module is the one planned.
std::string facts_changes(const ModuleFacts &planned, const ModuleFacts &now,
                          const ModuleKind &kind);
