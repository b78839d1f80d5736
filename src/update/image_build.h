// The image an update writes into a module, built from the firmware file's image: whole
// words, the module's own serial and keep region carried over from its valid block, the info
// block's CRC sealed again, and the module's preserved region put back. Pure work on bytes:
// no module is touched here.
#pragma once

#include "firmware/bytes.h"
#include "firmware/firmware.h"
#include "firmware/module_kinds.h"
#include "update/messages.h"
#include "update/module_data.h"

// The firmware's image as it is written, rounded up to whole words with an erased byte
// (0xFF). The image's size (a raw file's own size) must lie within the kind's bounds: its
// info block up to the whole flash. Returns 0, or ERR_FILE_SIZE, ERR_LOAD_IMAGE after saying
// why.
int firmware_image(const Firmware &firmware, const ModuleKind &kind, const Reporter &reporter,
                   Bytes *image);

// The image an update writes, from firmware_image: reaching the preserved region with erased
// flash when it stops short of it, then the module's serial and keep region when `data`
// holds a valid block, the info block sealed, then the preserved region of `data`. Returns 0,
// or firmware_image's failure.
int build_module_image(const Firmware &firmware, const ModuleKind &kind, const ModuleData &data,
                       const Reporter &reporter, Bytes *image);
