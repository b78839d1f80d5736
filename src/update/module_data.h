// ModuleData: a module's own data as its read step found them (its info block, the block's
// check, its preserved region) and where the update takes them from. The read step returns
// it; the plan, the image build, restore and list take it as a value.
#pragma once

#include "firmware/bytes.h"
#include "firmware/info_block.h"
#include "firmware/module_kinds.h"

// Where the serial and keep region an update carries over come from.
enum class DataSource {
    module,        // the module's own valid info block
    rescue_image,  // the rescue image of the module's cut-off update it resumes from
    none,          // no valid block: nothing of the block is carried over
};

struct ModuleData {
    Bytes block;       // the info block, in whole words: the module's own, or the rescue
                       // image's when the update resumes from one
    BlockCheck check;  // of `block`
    Bytes preserved;   // the preserved region (save_size bytes); empty for a kind without
    DataSource source = DataSource::none;
};

// Whether the kind has a preserved region that the read step reads and an update carries over
// (ModuleData::preserved holds save_size bytes then).
inline bool has_save_region(const ModuleKind &kind) {
    return kind.save_size > 0 && kind.save_size <= SAVE_BUFFER_SIZE;
}

// "module", "rescue image" or "none", as reports and the JSON name a source.
inline const char *data_source_name(DataSource source) {
    switch (source) {
    case DataSource::module:
        return "module";
    case DataSource::rescue_image:
        return "rescue image";
    case DataSource::none:
        break;
    }
    return "none";
}
