// Whether waiting rescue images fit a module: a pure decision over the module's whole flash
// and the images' bytes, so that a module is known by what it holds wherever it now sits,
// and no half-written state passes for the module's own data.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "firmware/module_kinds.h"

// One waiting image as the decision sees it.
struct FitImage {
    const unsigned char *bytes;  // the image as saved, `length` bytes; null when unreadable
    uint32_t length;
    std::string name;  // for the reasons the decision gives
    bool same_slot;    // saved for the crate and slot in which the module sits now
    bool serial_own;   // its record says its serial was the module's own, read from a valid block
    std::string unreadable = {};  // why it could not be read (bytes null), else empty
    // Spoken for: a run is writing it, this run made it, or its own slot still holds its
    // module. It is never this module's, unless it waits for this very slot: then the module
    // is refused, `passed` telling why.
    std::string passed = {};
    // Its name cannot be told apart between this crate and another listed one: unless the
    // module's bytes show it is the module's, the module is refused, `ambiguous` telling why.
    std::string ambiguous = {};
    // It may be this module's, but whether its own slot still holds its module could not be
    // told: the module is refused, `uncertain` telling why.
    std::string uncertain = {};
};

// How the images fit the module.
enum class FitOutcome {
    no_image,    // no image is of this module: the module's own data stand
    holds_data,  // the module's valid block holds the data of its images
    resume,      // the module is an interrupted write: its data come from image `image`
    misfit,      // not certain: nothing may be erased (`why` tells)
};

struct FitDecision {
    FitOutcome outcome = FitOutcome::no_image;
    int image = -1;                // resume: the image the data come from; misfit: the one to name
    bool image_whole = false;      // misfit: that image can be written back as it stands
    std::vector<bool> belongs;     // per image: of this module (removed when it verifies)
    std::vector<bool> others;      // per image: known to be another module's
    bool module_is_image = false;  // the flash is byte for byte one of its images
    std::string why;               // misfit: the reason, naming the images
};

// True when `length` bytes can be a whole image of `kind` to resume from or to restore:
// an even count that reaches the info block's and the preserved region's end and does not
// pass the flash.
bool whole_image_size(uint32_t length, const ModuleKind &kind);

// True when `a` and `b` (whole images of `kind`) hold the same module data: serial field,
// keep region and preserved region.
bool same_module_data(const unsigned char *a, const unsigned char *b, const ModuleKind &kind);

// True when the preserved region of `flash` (a whole flash of `kind`) reads all 0xFF.
bool preserved_region_erased(const unsigned char *flash, const ModuleKind &kind);

// True when the serial field of a block of `kind` holds no text: empty, all zero or all
// erased. Such a serial is every new module's, and never tells one module from another.
bool serial_is_empty(const unsigned char *block, const ModuleKind &kind);

// True when a whole flash of `kind` certainly holds the module an image (`length` bytes) was
// saved from: an interrupted write of it (every byte the image's or erased, the image's end
// standing for erased flash), or a valid block whose serial, not empty, and keep region are
// the image's. Used to tell whether an image's own slot still holds its module.
bool flash_fits_image(const ModuleKind &kind, const unsigned char *flash,
                      const unsigned char *image, uint32_t length);

// Decides how `images` (oldest first) fit the module whose whole flash of `kind` is
// `flash`. An image is of the module when the module's valid block holds its serial, keep
// region and preserved region; or when the module is an interrupted write of it: every byte
// the image's or erased (not all erased, unless the image waits for this very slot), or a
// valid block whose serial (not empty) and keep region are the image's beside a preserved
// region that still reads all 0xFF, the serial being the module's own. A valid block of
// other data is another module, whatever its serial. An image that is not whole is never
// resumed from, and an image spoken for (`passed`) is never this module's. The module is
// refused when an image of this slot cannot be read or is spoken for (the first such
// decides, naming why), when one fits neither it nor another module, when the images of the
// module disagree on its data, when an image's name is ambiguous and the module's bytes do
// not settle it, and when the module is erased and only images of other slots could be its
// own. An image of another slot that cannot be read, or is of another kind, is another
// module's.
FitDecision fit_images(const ModuleKind &kind, const unsigned char *flash,
                       const std::vector<FitImage> &images);
