/*
 * Keeps one progress line on standard error, in file-level state that status_begin resets for each
 * run. status_count_module and status_in_hand feed the counts. status_show formats the line and
 * redraws it over itself with a carriage return and erase-to-end-of-line. status_clear wipes it,
 * so that status_say can print a line above it and draw it again. The counts and busy_now are kept
 * even when the line is not shown.
 */
#include "mod/status_line.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

static bool shown = false;  // standard error is a terminal, the line is wanted, a run is on
// Whether a line now stands on the terminal; status_clear erases only then, so nothing is erased
// twice.
static bool drawn = false;
static int total_modules = 0;
static uint64_t total_bytes = 0;
static int modules_done = 0;
static uint64_t bytes_done = 0;
// Bytes of the modules still in progress; it is reset when a module is counted, as that module's
// bytes move into bytes_done.
static uint64_t bytes_in_hand = 0;
static double started = 0;
static double drawn_at = 0;
static int busy_now = 0;
static bool stopping_said = false;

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
    bytes_in_hand = 0;
    started = monotonic_seconds();
    drawn_at = 0;
    busy_now = 0;
    stopping_said = false;
}

void status_count_module(uint64_t bytes, int busy) {
    ++modules_done;
    bytes_done += bytes;
    bytes_in_hand = 0;
    status_show(busy);
}

void status_in_hand(uint64_t bytes, int busy) {
    bytes_in_hand = bytes;
    // Write progress redraws at most about five times a second, while a module's end always
    // redraws.
    if (monotonic_seconds() - drawn_at >= 0.2) status_show(busy);
}

void status_say(const std::string &line) {
    status_clear();
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    status_show(busy_now);
}

void status_stopping(const std::string &what) {
    if (stopping_said) return;
    stopping_said = true;
    status_say(what.empty() ? "stopping: no further module is started" : "stopping after " + what);
}

// The columns of the terminal, so that the line never wraps (a wrapped line is not redrawn
// in place); 80 when unknown.
static int terminal_columns() {
    struct winsize size = {};
    // A reported width under 20 is treated as unknown.
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

void status_show(int busy) {
    busy_now = busy;
    if (!shown) return;
    const double now = monotonic_seconds();
    const double seconds = now - started;
    // The cap at total_bytes keeps share at 1 or below, even if the bytes in hand overshoot.
    const uint64_t bytes = std::min(bytes_done + bytes_in_hand, total_bytes);
    const double share =
        total_bytes != 0 ? static_cast<double>(bytes) / static_cast<double>(total_bytes) : 1.0;
    char left[32] = "?";
    // The time left is extrapolated linearly: 30 s at 25 % gives 30 / 0.25 − 30 = 90 s. At zero
    // share it stays "?".
    if (share > 0 && share < 1)
        snprintf(left, sizeof left, "%.0f s", seconds / share - seconds);
    else if (share >= 1)
        snprintf(left, sizeof left, "0 s");
    char line[160];
    snprintf(line, sizeof line,
             "%d of %d modules, %.0f %% written, %d crate%s busy, %.0f s, about %s left",
             modules_done, total_modules, 100 * share, busy, busy == 1 ? "" : "s", seconds, left);
    // The line is cut to one column less than the width, so the cursor never wraps, and the next
    // carriage return lands on this same line.
    fprintf(stderr, "\r\033[K%.*s", terminal_columns() - 1, line);
    fflush(stderr);
    drawn = true;
    drawn_at = now;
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
