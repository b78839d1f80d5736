#include "mod/status_line.h"

#include <stdio.h>
#include <unistd.h>

#include "mod/monotonic_clock.h"

static bool shown = false;  // standard error is a terminal, the line is wanted, a run is on
static bool drawn = false;
static int total_modules = 0;
static uint64_t total_bytes = 0;
static double started = 0;  // monotonic_seconds() as the run began

void status_begin(int modules, uint64_t bytes, bool wanted) {
    shown = wanted && isatty(2) == 1;
    total_modules = modules;
    total_bytes = bytes;
    started = monotonic_seconds();
}

void status_show(int done, uint64_t bytes_done, int busy) {
    if (!shown) return;
    const double seconds = monotonic_seconds() - started;
    const double share =
        total_bytes != 0 ? static_cast<double>(bytes_done) / static_cast<double>(total_bytes) : 1.0;
    char left[32] = "?";
    if (share > 0 && share < 1)
        snprintf(left, sizeof left, "%.0f s", seconds / share - seconds);
    else if (share >= 1)
        snprintf(left, sizeof left, "0 s");
    fprintf(stderr,
            "\r\033[K%d of %d modules, %.0f %% written, %d crate%s busy, %.0f s, about %s left",
            done, total_modules, 100 * share, busy, busy == 1 ? "" : "s", seconds, left);
    fflush(stderr);
    drawn = true;
}

void status_clear() {
    if (!shown || !drawn) return;
    // The module lines on standard output may go to the same terminal: the ones before
    // reach it first.
    fflush(stdout);
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    drawn = false;
}
