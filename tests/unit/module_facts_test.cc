/*
 * Checks that facts_changes names each way a QBX62 slot can differ from a planned state, or
 * returns an empty string when nothing differs. qbx62_facts builds a firmware image from a spec,
 * cuts out the info block and preserved region at the kind's byte addresses, checks the block, and
 * reads the facts under a chosen module ID. Each case builds its facts from the planned spec with
 * one change, and the test compares them against facts built from the unchanged plan.
 */
#include "update/module_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/info_block.h"
#include "fwimage/firmware_image.h"
#include "platform/crate_system.h"

namespace {

// A QBX62 (serial, keep region and preserved region) whose image is built from `wanted`.
// `mid` -1: the kind's own module ID.
ModuleFacts qbx62_facts(const ImageSpec &wanted, int mid = -1) {
    const ModuleKind &kind = *wanted.kind;
    const std::vector<uint8_t> image = build_firmware_image(wanted);
    ModuleData data;
    data.block.assign(image.begin() + kind.info_addr,
                      image.begin() + kind.info_addr + kind.info_size);
    // The check runs on the cut-out block, so a spec with valid_crc false reaches
    // read_module_facts as a failed check.
    data.check = check_module_block(data.block.data(), kind);
    data.preserved.assign(image.begin() + kind.save_addr,
                          image.begin() + kind.save_addr + kind.save_size);
    // A negative mid, the default, uses the kind's own module ID.
    return read_module_facts(static_cast<uint16_t>(mid >= 0 ? mid : kind.mid), data, kind);
}

TEST(ModuleFacts, ChangesSinceThePlanAreNamed) {
    ImageSpec planned = image_of_kind("QBX62");
    planned.serial = "S-1";
    planned.keep = {1, 2};
    planned.preserved = {7, 7, 7};
    const ModuleKind &kind = *planned.kind;
    const uint16_t qbx71 = static_cast<uint16_t>(find_module_kind("QBX71")->mid);
    // Each case copies the plan and applies a single change, so each expected message names one
    // difference only.
    const auto with = [&](auto change) {
        ImageSpec now = planned;
        change(now);
        return now;
    };
    const struct {
        const char *what;
        ModuleFacts now;
        std::string changes;
    } cases[] = {
        {"nothing", qbx62_facts(planned), ""},
        // Written over since the plan (a colleague's newer firmware): the act would downgrade.
        {"another version", qbx62_facts(with([](ImageSpec &s) {
             // Only the version differs, and the message quotes the planned 1.2 against the read
             // 9.9.
             s.version = {9, 9};
         })),
         "version 1.2 planned, now 9.9"},
        {"another build of the version",
         qbx62_facts(with([](ImageSpec &s) { s.date = "2027-01-01"; })),
         "its info block differs from the planned one"},
        {"another kind", qbx62_facts(planned, qbx71), "the slot holds a QBX71, planned a QBX62"},
        {"an empty slot", qbx62_facts(planned, MID_EMPTY),
         "the slot holds nothing, planned a QBX62"},
        {"a broken block", qbx62_facts(with([](ImageSpec &s) { s.valid_crc = false; })),
         "the module has no valid info block, planned a valid info block"},
        {"another serial", qbx62_facts(with([](ImageSpec &s) { s.serial = "S-2"; })),
         "serial S-1 planned, now S-2"},
        {"another keep region", qbx62_facts(with([](ImageSpec &s) {
             s.keep = {1, 3};
         })),
         "its keep or preserved region differs from the planned one"},
        {"another calibration", qbx62_facts(with([](ImageSpec &s) {
             s.preserved = {7, 7, 8};
         })),
         "its keep or preserved region differs from the planned one"},
    };
    const ModuleFacts plan = qbx62_facts(planned);
    EXPECT_EQ("S-1", plan.serial);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A changed keep region and a changed preserved region both give the same message.
        EXPECT_EQ(c.changes, facts_changes(plan, c.now, kind));
    }
}

}  // namespace
