#include "update/image_fit.h"

#include <string.h>

#include "firmware/info_block.h"

namespace {

// unread_elsewhere: an image of another slot that cannot be read, which is no image of a
// module of this kind that anyone could resume from.
enum class Relation {
    unrelated,
    holds_data,
    resumable,
    conflict,
    erased_elsewhere,
    unread_elsewhere
};

bool same_serial(const unsigned char *a, const unsigned char *b, const ModuleKind &kind) {
    const uint32_t serial = kind.info_addr + kind.serial_offset;
    return memcmp(a + serial, b + serial, kind.serial_size) == 0;
}

// Every byte of the flash is the image's (erased flash past the image's end) or erased.
bool partly_written(const unsigned char *flash, const FitImage &image, uint32_t flash_length) {
    for (uint32_t i = 0; i < flash_length; ++i) {
        const unsigned char expected = i < image.length ? image.bytes[i] : 0xFF;
        if (flash[i] != expected && flash[i] != 0xFF) return false;
    }
    return true;
}

bool is_image(const unsigned char *flash, const FitImage &image, uint32_t flash_length) {
    for (uint32_t i = 0; i < flash_length; ++i)
        if (flash[i] != (i < image.length ? image.bytes[i] : 0xFF)) return false;
    return true;
}

bool same_block_data(const unsigned char *a, const unsigned char *b, const ModuleKind &kind) {
    const uint32_t keep = kind.info_addr + kind.keep_offset;
    return same_serial(a, b, kind) && memcmp(a + keep, b + keep, kind.keep_size) == 0;
}

Relation relate(const ModuleKind &kind, const unsigned char *flash, bool module_valid,
                bool all_erased, const FitImage &image, std::string *why) {
    const uint32_t flash_length = 2 * kind.flash_words;
    if (!whole_image_size(image.length, kind) ||
        !block_names_kind(image.bytes + kind.info_addr, kind)) {
        *why = image.name + " is not a whole image of a " + kind.name + " (" +
               std::to_string(image.length) + " bytes): it is never resumed from";
        return image.same_slot ? Relation::conflict : Relation::unrelated;
    }
    const bool partly = partly_written(flash, image, flash_length);
    const bool same_data = module_valid && same_module_data(flash, image.bytes, kind);
    // Elsewhere, only a module that holds the image's bytes is its module; one that holds
    // the same data beside other code (a module of a copied serial) leaves the image alone.
    if (same_data && (image.same_slot || partly)) return Relation::holds_data;
    if (partly && !(all_erased && !image.same_slot)) return Relation::resumable;
    const char *const ambiguous_why = image.ambiguous.empty() ? nullptr : image.ambiguous.c_str();
    if (partly) {
        if (ambiguous_why != nullptr) {
            *why = ambiguous_why;
            return Relation::conflict;
        }
        return Relation::erased_elsewhere;
    }
    // A block is the image's module only when it carries the image's serial, not empty, and
    // its keep region whole; an empty serial is every new module's.
    const bool own_block = module_valid && kind.serial_size != 0 &&
                           !serial_is_empty(image.bytes + kind.info_addr, kind) &&
                           same_block_data(flash, image.bytes, kind) &&
                           (image.serial_own || image.same_slot);
    if (own_block && kind.save_size != 0 && preserved_region_erased(flash, kind))
        return Relation::resumable;
    if (own_block && !same_data) {
        *why = "the module's valid info block holds the serial and keep region of " + image.name +
               " but another preserved region";
        return Relation::conflict;
    }
    if (ambiguous_why != nullptr) {
        *why = ambiguous_why;
        return Relation::conflict;
    }
    // Another module, known by a valid block of its own, sits where the image was saved.
    if (image.same_slot && module_valid && image.serial_own) return Relation::unrelated;
    if (image.same_slot && module_valid && kind.serial_size != 0 &&
        !serial_is_empty(image.bytes + kind.info_addr, kind) &&
        same_serial(flash, image.bytes, kind) && !same_block_data(flash, image.bytes, kind))
        return Relation::unrelated;
    if (!image.same_slot) return Relation::unrelated;
    *why = "the module holds other data: it is neither a partly written copy of " + image.name +
           " nor a module with a valid info block of the same serial, keep region and "
           "preserved region";
    return Relation::conflict;
}

}  // namespace

bool same_module_data(const unsigned char *a, const unsigned char *b, const ModuleKind &kind) {
    const uint32_t serial = kind.info_addr + kind.serial_offset;
    const uint32_t keep = kind.info_addr + kind.keep_offset;
    return memcmp(a + serial, b + serial, kind.serial_size) == 0 &&
           memcmp(a + keep, b + keep, kind.keep_size) == 0 &&
           memcmp(a + kind.save_addr, b + kind.save_addr, kind.save_size) == 0;
}

bool serial_is_empty(const unsigned char *block, const ModuleKind &kind) {
    if (kind.serial_size == 0) return true;
    const unsigned char *serial = block + kind.serial_offset;
    bool all_zero = true, all_erased = true;
    for (uint32_t i = 0; i < kind.serial_size; ++i) {
        all_zero = all_zero && serial[i] == 0;
        all_erased = all_erased && serial[i] == 0xFF;
    }
    return all_zero || all_erased || serial[0] == 0;
}

bool flash_fits_image(const ModuleKind &kind, const unsigned char *flash,
                      const unsigned char *image, uint32_t length) {
    const FitImage fit = {image, length, "", false, false};
    if (partly_written(flash, fit, 2 * kind.flash_words)) return true;
    const bool valid = check_module_block(flash + kind.info_addr, kind).state == BlockState::valid;
    return valid && whole_image_size(length, kind) &&
           !serial_is_empty(image + kind.info_addr, kind) && same_block_data(flash, image, kind);
}

bool whole_image_size(uint32_t length, const ModuleKind &kind) {
    return length % 2 == 0 && length >= kind.info_addr + kind.info_size &&
           length >= kind.save_addr + kind.save_size && length <= 2 * kind.flash_words;
}

bool preserved_region_erased(const unsigned char *flash, const ModuleKind &kind) {
    if (kind.save_size == 0) return false;
    for (uint32_t i = 0; i < kind.save_size; ++i)
        if (flash[kind.save_addr + i] != 0xFF) return false;
    return true;
}

FitDecision fit_images(const ModuleKind &kind, const unsigned char *flash,
                       const std::vector<FitImage> &images) {
    FitDecision decision;
    decision.belongs.assign(images.size(), false);
    decision.others.assign(images.size(), false);
    // An image of this slot that cannot be read may be the module's own data: nothing else
    // can outweigh it.
    // So can one of this slot that a run is still writing: its module is that run's.
    for (size_t i = 0; i < images.size(); ++i) {
        const bool unread = images[i].bytes == nullptr;
        const bool refuses = images[i].same_slot && (unread || !images[i].passed.empty());
        if (!refuses && images[i].uncertain.empty()) continue;
        decision.outcome = FitOutcome::misfit;
        decision.why = !images[i].uncertain.empty() ? images[i].uncertain
                       : unread                     ? images[i].unreadable
                                                    : images[i].passed;
        decision.image = static_cast<int>(i);
        return decision;
    }
    const uint32_t flash_length = 2 * kind.flash_words;
    const bool module_valid =
        check_module_block(flash + kind.info_addr, kind).state == BlockState::valid;
    bool all_erased = true;
    for (uint32_t i = 0; i < flash_length && all_erased; ++i) all_erased = flash[i] == 0xFF;

    std::string conflict, erased_elsewhere;
    int named = -1;
    std::vector<Relation> relations(images.size());
    // An image fits strongly when it waits for this slot or the module's valid block holds its
    // serial; an image of another slot fits weakly when only the bytes of a module without a
    // valid block agree with it (several modules cut off alike may). Weak fits count only
    // when nothing fits strongly.
    std::vector<bool> strong(images.size(), false);
    bool any_strong = false;
    for (size_t i = 0; i < images.size(); ++i) {
        std::string why;
        relations[i] = images[i].bytes == nullptr ? Relation::unread_elsewhere
                       : !images[i].passed.empty()
                           ? Relation::unrelated
                           : relate(kind, flash, module_valid, all_erased, images[i], &why);
        if (relations[i] == Relation::conflict && conflict.empty()) {
            conflict = why;
            named = static_cast<int>(i);
        }
        if (relations[i] == Relation::erased_elsewhere) {
            erased_elsewhere += (erased_elsewhere.empty() ? "" : ", ") + images[i].name;
            if (named < 0) named = static_cast<int>(i);
        }
        decision.others[i] = relations[i] == Relation::unrelated;
        const bool fits =
            relations[i] == Relation::holds_data || relations[i] == Relation::resumable;
        strong[i] = fits && (images[i].same_slot || module_valid);
        any_strong = any_strong || strong[i];
    }
    int holding = -1, resumable = -1, first = -1;
    for (size_t i = 0; i < images.size(); ++i) {
        const Relation relation = relations[i];
        if (relation != Relation::holds_data && relation != Relation::resumable) continue;
        if (any_strong && !strong[i]) continue;
        decision.belongs[i] = true;
        if (relation == Relation::holds_data) holding = static_cast<int>(i);
        if (relation == Relation::resumable) resumable = static_cast<int>(i);
        if (first < 0) first = static_cast<int>(i);
        decision.module_is_image =
            decision.module_is_image || is_image(flash, images[i], flash_length);
        if (!same_module_data(images[first].bytes, images[i].bytes, kind) && conflict.empty()) {
            named = static_cast<int>(i);
            conflict = "the images " + images[first].name + " and " + images[i].name +
                       " both fit the module but hold different module data (serial, keep "
                       "region or preserved region)";
        }
    }
    if (conflict.empty() && !erased_elsewhere.empty() && first < 0)
        conflict = "the module is erased, and it is not certain whether it is the module of " +
                   erased_elsewhere + " (saved for another slot)";
    if (!conflict.empty()) {
        decision.outcome = FitOutcome::misfit;
        decision.why = conflict;
        decision.image = named;
        const FitImage &image = images[static_cast<size_t>(named)];
        decision.image_whole = whole_image_size(image.length, kind) &&
                               block_names_kind(image.bytes + kind.info_addr, kind);
    } else if (holding >= 0) {
        decision.outcome = FitOutcome::holds_data;
    } else if (resumable >= 0) {
        decision.outcome = FitOutcome::resume;
        decision.image = resumable;
    }
    return decision;
}
