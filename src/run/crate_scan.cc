#include "run/crate_scan.h"

#include "firmware/safe_text.h"
#include "platform/qbxapi.h"
#include "result_codes.h"
#include "update/crate_walk.h"
#include "update/module_update.h"
#include "update/run_guard.h"

struct ScanCounters {
    int crates_ok;    // crates whose module list was read
    int crates_err;   // crates whose open failed or whose module list was not read
    int modules_ok;   // updates that returned 0
    int modules_err;  // updates that failed, and slot errors of a named slot
};

struct Scan {
    const Options *options;
    const Firmware *firmware;
    Reporter reporter;
    ScanCounters counters;
};

static void count_update(int rc, ScanCounters *counters) {
    if (rc == 0)
        ++counters->modules_ok;
    else
        ++counters->modules_err;
}

// Updates the targets of one open crate. Updates are given the serial of the crate being
// examined, so that each one opens a module of this crate and no other.
static void update_crate_targets(Scan *scan, const CrateVisit &crate) {
    const Options &options = *scan->options;
    const ModuleKind &kind = *scan->firmware->kind;
    const uint16_t kind_mid = static_cast<uint16_t>(kind.mid);
    UpdateTarget target;
    target.crate_serial = crate.reached_serial;
    target.firmware = scan->firmware;
    // The journal of each module tells an earlier version's names apart by the whole list.
    target.listed = *crate.listed;
    const HistoryRun classic = {"qbxmodflash", "", ""};
    target.run = &classic;

    if (options.slot == 0) {
        for (int slot = 1; slot <= SLOT_COUNT && pending_signal() == 0; ++slot) {
            if (crate.slot_mids[slot - 1] != kind_mid) continue;
            target.slot = slot;
            count_update(update_module(target, scan->reporter), &scan->counters);
            if (!options.all) break;
        }
    } else if (slot_holds_kind(crate.slot_mids[options.slot - 1], kind)) {
        target.slot = options.slot;
        count_update(update_module(target, scan->reporter), &scan->counters);
    } else {
        ++scan->counters.modules_err;
    }
}

static bool visit_crate(const CrateVisit &crate, void *context) {
    Scan *scan = static_cast<Scan *>(context);
    if (crate.failed_step == CRATE_OPEN_FAILED) {
        fprintf(stderr, "Cannot open crate with serial = %s. Error %d: %s!",
                safe_text(crate.serial, SERIAL_SIZE).c_str(), crate.code,
                QBX_GetErrorString(crate.code));
        ++scan->counters.crates_err;
    } else if (crate.failed_step == CRATE_MODULES_FAILED) {
        fprintf(stderr, "Cannot get modules list for crate %s. Error %d: %s!",
                safe_text(crate.reached_serial, SERIAL_SIZE).c_str(), crate.code,
                QBX_GetErrorString(crate.code));
        ++scan->counters.crates_err;
    } else {
        update_crate_targets(scan, crate);
        ++scan->counters.crates_ok;
    }
    const ScanCounters &c = scan->counters;
    // Without --all the first processed module ends the walk; a deferred signal too.
    return (scan->options->all || c.modules_ok + c.modules_err == 0) && pending_signal() == 0;
}

static void print_summary(const ScanCounters &c) {
    const int modules = c.modules_ok + c.modules_err;
    if (modules == 0) {
        printf("Cannot find specified QBX-modules!\n");
        return;
    }
    printf("\nWork done!\n");
    printf("   Total crates  processed: %d, successful: %d, with error: %d\n",
           c.crates_ok + c.crates_err, c.crates_ok, c.crates_err);
    printf("   Total modules processed: %d, successful: %d, with error: %d\n", modules,
           c.modules_ok, c.modules_err);
}

// The exit status of a completed walk: a script must be able to tell that a module was
// not flashed.
static int walk_status(const ScanCounters &c) {
    if (c.crates_err != 0 || c.modules_err != 0) return ERR_INCOMPLETE;
    if (c.modules_ok == 0) return ERR_NOT_FOUND;
    return 0;
}

int scan_crates(const Options &options, const Firmware &firmware) {
    Scan scan = {&options, &firmware, run_reporter(options.verbose != 0), {}};
    const int rc = walk_crates(options.csn, visit_crate, &scan, scan.reporter);
    if (rc != 0) return rc;
    print_summary(scan.counters);
    return walk_status(scan.counters);
}
