#include "update/image_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwimage/firmware_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A whole image of `kind` with the module data of `serial`: keep region and preserved region
// named after it, code of firmware version `major`.
Bytes image_of(const char *kind, const std::string &serial, uint8_t major = 2,
               const std::string &calibration = "") {
    ImageSpec wanted = image_of_kind(kind);
    wanted.serial = serial;
    wanted.version = {major, 0};
    if (wanted.kind->keep_size != 0) wanted.keep = text_bytes("KEEP-" + serial);
    if (wanted.kind->save_size != 0)
        wanted.preserved = text_bytes(calibration.empty() ? "CAL-" + serial : calibration);
    wanted.pattern_seed = major;
    return build_firmware_image(wanted);
}

// A write of `image` cut off after `blocks` blocks of 2048 bytes: the rest erased.
Bytes cut(Bytes image, size_t blocks) {
    for (size_t i = blocks * 2048; i < image.size(); ++i) image[i] = 0xFF;
    return image;
}

Bytes erased(const char *kind) { return Bytes(2 * find_module_kind(kind)->flash_words, 0xFF); }

// `image` with its preserved region erased: what an update that lost it wrote.
Bytes without_region(Bytes image, const char *kind) {
    const ModuleKind &row = *find_module_kind(kind);
    for (uint32_t i = 0; i < row.save_size; ++i) image[row.save_addr + i] = 0xFF;
    return image;
}

// A module of a copied serial: `serial`, but a keep region and calibration of its own.
Bytes twin_of(const char *kind, const std::string &serial) {
    ImageSpec wanted = image_of_kind(kind);
    wanted.serial = serial;
    wanted.version = {2, 0};
    wanted.keep = text_bytes("KEEP-TWIN");
    wanted.preserved = text_bytes("CAL-TWIN");
    wanted.pattern_seed = 2;
    return build_firmware_image(wanted);
}

Bytes shortened(Bytes image, size_t length) {
    image.resize(length);
    return image;
}

struct Waiting {
    Bytes bytes;  // empty: an image that cannot be read
    bool same_slot;
    bool serial_own;
    std::string passed = "";     // spoken for: a run writes it, or its slot holds its module
    std::string ambiguous = "";  // its name may be another crate's
};

struct Case {
    const char *what;
    const char *kind;
    Bytes flash;
    std::vector<Waiting> images;
    FitOutcome outcome;
    int image;                  // resume: the image resumed from
    std::vector<bool> belongs;  // per image
    const char *why;            // misfit: a part of the reason
};

TEST(ImageFit, DecidesWhetherWaitingImagesAreTheModulesOwn) {
    const Bytes a62 = image_of("QBX62", "SN-A");
    const Bytes a62_v3 = image_of("QBX62", "SN-A", 3);
    const Bytes b62 = image_of("QBX62", "SN-B");
    const Bytes a71 = image_of("QBX71", "SN-A");
    const Bytes a71_v3 = image_of("QBX71", "SN-A", 3);
    const Bytes a83 = image_of("QBX83", "SN-A");
    const Bytes b83 = image_of("QBX83", "SN-B");
    const Case cases[] = {
        // No image anywhere: the module's own data stand.
        {"none", "QBX62", b62, {}, FitOutcome::no_image, -1, {}, ""},
        // Cut off after two blocks in this slot: block written, preserved region erased.
        {"same slot", "QBX62", cut(a62, 2), {{a62, true, true}}, FitOutcome::resume, 0, {true}, ""},
        // The same module moved to another crate: found by what it holds.
        {"moved", "QBX62", cut(a62, 2), {{a62, false, true}}, FitOutcome::resume, 0, {true}, ""},
        // Cut off after one block: only code and block written, found all the same.
        {"moved, one block",
         "QBX83",
         cut(a83, 1),
         {{a83, false, true}},
         FitOutcome::resume,
         0,
         {true},
         ""},
        // Erased in this slot: the image waiting for the slot is its own.
        {"erased here",
         "QBX62",
         erased("QBX62"),
         {{a62, true, true}},
         FitOutcome::resume,
         0,
         {true},
         ""},
        // Erased elsewhere: any module could be it; refused.
        {"erased, image elsewhere",
         "QBX62",
         erased("QBX62"),
         {{a62, false, true}},
         FitOutcome::misfit,
         -1,
         {false},
         "the module is erased"},
        // Swapped: another module, known by its own serial, sits where the image was saved.
        {"swapped", "QBX62", b62, {{a62, true, true}}, FitOutcome::no_image, -1, {false}, ""},
        // An image of this slot without a record, of other data: refused as before.
        {"other data here",
         "QBX62",
         b62,
         {{a62, true, false}},
         FitOutcome::misfit,
         -1,
         {false},
         "the module holds other data"},
        // A rescue image cut short is never resumed from.
        {"short image here",
         "QBX62",
         cut(a62, 1),
         {{shortened(a62, 4096), true, true}},
         FitOutcome::misfit,
         -1,
         {false},
         "not a whole image"},
        {"odd image here",
         "QBX62",
         cut(a62, 1),
         {{shortened(a62, 0x17FF), true, true}},
         FitOutcome::misfit,
         -1,
         {false},
         "not a whole image"},
        {"short image elsewhere",
         "QBX62",
         cut(a62, 1),
         {{shortened(a62, 4096), false, true}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
        // v2 cut off, then v3's image saved before an erase that failed: either image fits.
        {"any image, region",
         "QBX62",
         cut(a62, 2),
         {{a62, true, true}, {a62_v3, true, true}},
         FitOutcome::resume,
         1,
         {true, true},
         ""},
        {"any image, no region",
         "QBX71",
         cut(a71, 2),
         {{a71, true, true}, {a71_v3, true, true}},
         FitOutcome::holds_data,
         -1,
         {true, true},
         ""},
        // Two images fit the half-written module but hold different data: not certain.
        {"two modules' images",
         "QBX83",
         cut(a83, 1),
         {{a83, false, true}, {b83, false, true}},
         FitOutcome::misfit,
         -1,
         {true, true},
         "hold different module data"},
        // Two modules cut off alike: the image of this slot is the module's own.
        {"alike, one here",
         "QBX83",
         cut(a83, 1),
         {{b83, false, true}, {a83, true, true}},
         FitOutcome::resume,
         1,
         {false, true},
         ""},
        // A module that verified elsewhere before its image was removed holds its data.
        {"holds data", "QBX62", a62, {{a62, false, true}}, FitOutcome::holds_data, -1, {true}, ""},
        // Updated elsewhere by a run that lost the region: the image of its serial brings it.
        {"region lost",
         "QBX62",
         without_region(a62_v3, "QBX62"),
         {{a62, false, true}},
         FitOutcome::resume,
         0,
         {true},
         ""},
        // Its serial, but another calibration: not certain which is right.
        {"same serial, other data",
         "QBX62",
         image_of("QBX62", "SN-A", 2, "OTHER"),
         {{a62, false, true}},
         FitOutcome::misfit,
         -1,
         {false},
         "holds the serial and keep region of"},
        // Twins of one serial but their own keep regions: another module, updated as itself.
        {"same serial, other keep region",
         "QBX62",
         without_region(twin_of("QBX62", "SN-A"), "QBX62"),
         {{a62, false, true}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
        // Serial-less modules: an empty serial identifies nobody, even with its keep region.
        {"empty serial, region erased",
         "QBX62",
         without_region(image_of("QBX62", "", 3), "QBX62"),
         {{image_of("QBX62", ""), false, true}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
        // An image spoken for is never taken, even by a module cut off alike.
        {"spoken for elsewhere",
         "QBX83",
         cut(a83, 1),
         {{a83, false, true, "its own slot still holds its module"}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
        {"blank module beside a spoken-for image",
         "QBX62",
         erased("QBX62"),
         {{a62, false, true, "this run made it"}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
        // ... and one of this slot that another run writes stops the update.
        {"written by another run here",
         "QBX62",
         cut(a62, 2),
         {{a62, true, true, "being written by process 99"}},
         FitOutcome::misfit,
         0,
         {false},
         "being written by process 99"},
        // An earlier version's name that two crates share: settled only by the bytes.
        {"ambiguous name, module of other data",
         "QBX62",
         b62,
         {{a62, true, false, "", "crate \"QC 1\" and of crate \"QC_1\" alike"}},
         FitOutcome::misfit,
         -1,
         {false},
         "alike"},
        {"ambiguous name, interrupted write of it",
         "QBX62",
         cut(a62, 2),
         {{a62, true, false, "", "alike"}},
         FitOutcome::resume,
         0,
         {true},
         ""},
        // A serial the firmware file gave is nobody's identity.
        {"file serial elsewhere",
         "QBX62",
         image_of("QBX62", "SN-A", 3, "OTHER"),
         {{a62, false, false}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
        // A module of the same serial and data beside other code is not the cut module.
        {"copied serial elsewhere",
         "QBX71",
         image_of("QBX71", "SN-A", 1),
         {{a71, false, true}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
        // An image of this slot that cannot be read may hold the module's data: refused, even
        // beside an image the module holds, and before any other conflict.
        {"unreadable here",
         "QBX62",
         a62,
         {{a62, true, true}, {{}, true, true}},
         FitOutcome::misfit,
         1,
         {false, false},
         "image1 cannot be read"},
        {"unreadable here after a conflict",
         "QBX62",
         b62,
         {{a62, true, true}, {{}, true, true}},
         FitOutcome::misfit,
         1,
         {false, false},
         "image1 cannot be read"},
        // Unreadable images and other kinds' images elsewhere are no module's of this kind.
        {"unreadable and other kind elsewhere",
         "QBX62",
         cut(a62, 2),
         {{{}, false, true}, {a71, false, true}, {a62, false, true}},
         FitOutcome::resume,
         2,
         {false, false, true},
         ""},
        // Another module's image elsewhere is passed by.
        {"other module elsewhere",
         "QBX71",
         a71,
         {{image_of("QBX71", "SN-B"), false, true}},
         FitOutcome::no_image,
         -1,
         {false},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ModuleKind &kind = *find_module_kind(c.kind);
        std::vector<FitImage> images;
        for (size_t i = 0; i < c.images.size(); ++i) {
            const std::string name = "image" + std::to_string(i);
            const bool read = !c.images[i].bytes.empty();
            images.push_back({read ? c.images[i].bytes.data() : nullptr,
                              static_cast<uint32_t>(c.images[i].bytes.size()), name,
                              c.images[i].same_slot, c.images[i].serial_own,
                              read ? "" : name + " cannot be read: Permission denied",
                              c.images[i].passed, c.images[i].ambiguous});
        }
        const FitDecision decision = fit_images(kind, c.flash.data(), images);
        EXPECT_EQ(c.outcome, decision.outcome) << decision.why;
        if (c.outcome == FitOutcome::resume) {
            EXPECT_EQ(c.image, decision.image);
        }
        if (c.outcome == FitOutcome::misfit && c.image >= 0) {
            EXPECT_EQ(c.image, decision.image);
            // Those rows name an unreadable image: it is never written back as it stands.
            EXPECT_FALSE(decision.image_whole);
        }
        EXPECT_EQ(c.belongs, decision.belongs);
        EXPECT_NE(std::string::npos, decision.why.find(c.why)) << decision.why;
    }
}

// Only the flash that is one of the images byte for byte is a whole module; the size rule
// takes no rounding.
TEST(ImageFit, WholeModulesAndWholeImages) {
    const ModuleKind &kind = *find_module_kind("QBX62");
    const Bytes image = image_of("QBX62", "SN-A");
    const std::vector<FitImage> images = {
        {image.data(), static_cast<uint32_t>(image.size()), "image", true, true}};
    EXPECT_TRUE(fit_images(kind, image.data(), images).module_is_image);
    EXPECT_FALSE(fit_images(kind, cut(image, 3).data(), images).module_is_image);
    EXPECT_TRUE(whole_image_size(0x1800, kind));
    EXPECT_FALSE(whole_image_size(0x17FF, kind));
    EXPECT_FALSE(whole_image_size(0x17FE, kind));
    EXPECT_FALSE(whole_image_size(2 * kind.flash_words + 2, kind));
}

}  // namespace
