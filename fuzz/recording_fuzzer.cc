// Fuzzes the simulator's replay of a recorded session: the input is the recording, turned
// into a configuration, which is then loaded as qbxd-sim --replay loads it.
#include <stdint.h>

#include <string>

#include "fuzz_files.h"
#include "server/crate_model.h"
#include "server/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz_file("recording.jsonl", data, size);
    std::string config, error;
    if (!replay_configuration(path, &config, &error)) return 0;
    CrateSystem system;
    load_crate_system_text(config, path, fuzz_folder(), &system, &error);
    return 0;
}
