#include "mod/flash_run.h"

#include <sys/mman.h>

#include <new>

#include "mod/flash_crate.h"
#include "mod/flash_jobs.h"
#include "mod/status_line.h"
#include "update/run_guard.h"

void execute_flash(FlashRun *run) {
    int modules = 0;
    uint64_t bytes = 0;
    for (const FlashCrate &crate : run->crates)
        for (const FlashTarget &target : crate.targets)
            if (target.action == ModuleAction::planned) {
                ++modules;
                bytes += 2 * target.plan.image_length;  // written, then read back
            }
    status_begin(modules, bytes, !run->options->json && !run->options->verbose);
    // Each module is a window of its own (erase to close), so that Ctrl-Z stops the run
    // between two modules; between them an ending signal is recorded, not obeyed at once:
    // no further module starts and the summary still lists every module.
    defer_ending_signals();
    // The failures are counted where every crate's process sees them; without shared
    // memory each process counts its own.
    std::atomic<int> own_count{0};
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    run->failures = shared != MAP_FAILED ? new (shared) std::atomic<int>(0) : &own_count;
    // A module that failed in the plan failed all the same.
    for (const FlashCrate &crate : run->crates)
        for (const FlashTarget &target : crate.targets)
            if (target.action == ModuleAction::failed) run->failures->fetch_add(1);
    if (run->options->jobs > 1)
        flash_crates_in_parallel(run, run->options->jobs);
    else
        for (FlashCrate &crate : run->crates) flash_crate(*run, &crate, -1);
    status_clear();
    run->interrupted = pending_signal() != 0;
    run->failures = nullptr;
    if (shared != MAP_FAILED) munmap(shared, sizeof(std::atomic<int>));
}
