// What the fuzz targets of file readers share: a private folder made once per process, and
// the input written there as a file of a given name, since the readers read from paths.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// A folder of this process's own under the temporary folder, made at the first call.
inline const std::string &fuzz_folder() {
    static const std::string folder = [] {
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qbx-fuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) abort();
        return pattern;
    }();
    return folder;
}

// Writes the input as NAME in fuzz_folder() and returns its path.
inline std::string fuzz_file(const char *name, const uint8_t *data, size_t size) {
    const std::string path = fuzz_folder() + "/" + name;
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    fclose(file);
    return path;
}
