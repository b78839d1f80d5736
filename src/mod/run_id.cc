#include "mod/run_id.h"

#include <stdio.h>
#include <string.h>

std::string make_run_id(time_t when, pid_t pid) {
    struct tm utc;
    gmtime_r(&when, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(stamp) + "-" + std::to_string(static_cast<long>(pid));
}

std::string run_id_time(const std::string &run_id) {
    static const char shape[] = "ddddddddTddddddZ-";  // d: a digit
    if (run_id.size() <= strlen(shape)) return "";
    for (size_t i = 0; shape[i] != '\0'; ++i) {
        const char c = run_id[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return "";
    }
    return run_id.substr(0, 16);
}
