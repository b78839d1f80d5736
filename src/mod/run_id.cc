/*
 * Joins the UTC time, in compact ISO 8601 basic form, and the process id with a hyphen.
 */
#include "mod/run_id.h"

std::string make_run_id(time_t when, pid_t pid) {
    struct tm utc;
    gmtime_r(&when, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(stamp) + "-" + std::to_string(static_cast<long>(pid));
}
