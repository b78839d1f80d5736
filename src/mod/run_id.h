// The id of a run of qbxmod flash or qbxmod rollback that writes: the UTC time it began and
// the process, so that two runs on one computer never share one, and every history line of
// the run carries it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>

// "YYYYMMDDTHHMMSSZ-PID" of `when` (UTC) and `pid`.
std::string make_run_id(time_t when, pid_t pid);
