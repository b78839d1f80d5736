// Fuzzes the reader of the identity records beside saved module images: the input is the
// record file of an image.
#include <stdint.h>

#include "fuzz_files.h"
#include "update/image_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_file("image.bin.json", data, size);
    ImageRecord record;
    if (read_image_record((fuzz_folder() + "/image.bin").c_str(), &record) && record.state.empty())
        __builtin_trap();  // a record is taken only with its state
    return 0;
}
