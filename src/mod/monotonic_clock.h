// The monotonic clock as seconds, for the durations qbxmod flash reports: a module's write
// and the whole run, unmoved by changes of the wall clock.
#pragma once

#include <time.h>

// Seconds of the monotonic clock since an unspecified start; only differences mean anything.
inline double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
