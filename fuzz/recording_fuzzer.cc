// Fuzzes the simulator's replay of a recorded session: the input is the recording, turned
// into the crate system that qbxd-sim --replay serves.
#include <stdint.h>

#include <string>

#include "fuzz_files.h"
#include "server/crate_model.h"
#include "server/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz_file("recording.jsonl", data, size);
    std::string error;
    CrateSystem system;
    replay_crate_system(path, &system, &error);
    return 0;
}
