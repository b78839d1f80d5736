// Fuzzes the simulator's configuration reader: the input is the configuration's text, its
// firmware files looked for in a folder of this process's own.
#include <stdint.h>

#include <string>

#include "fuzz_files.h"
#include "server/crate_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    CrateSystem system;
    std::string error;
    if (!load_crate_system_text(text, "fuzz.json", fuzz_folder(), &system, &error) && error.empty())
        __builtin_trap();  // every refusal says why
    return 0;
}
