#include "mod/status_line.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

static bool shown = false;  // standard error is a terminal, the line is wanted, a run is on
static bool drawn = false;
static int total_modules = 0;
static uint64_t total_bytes = 0;
static int modules_done = 0;
static uint64_t bytes_done = 0;
static double started = 0;

double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void status_begin(int modules, uint64_t bytes, bool wanted) {
    shown = wanted && isatty(2) == 1;
    drawn = false;
    total_modules = modules;
    total_bytes = bytes;
    modules_done = 0;
    bytes_done = 0;
    started = monotonic_seconds();
}

void status_count_module(uint64_t bytes, int busy) {
    ++modules_done;
    bytes_done += bytes;
    status_show(busy);
}

void status_show(int busy) {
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
            modules_done, total_modules, 100 * share, busy, busy == 1 ? "" : "s", seconds, left);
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
