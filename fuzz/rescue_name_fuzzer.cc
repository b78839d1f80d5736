// Fuzzes the names of files in the state folder: the input, split at its first zero byte,
// is a crate serial and a file name. The name is read as the journal reads a folder's
// entries, compared as rescue images are ordered, and a name made for the serial must give
// crate and slot back.
#include <stdint.h>
#include <string.h>

#include <string>

#include "platform/crate_system.h"
#include "update/module_file_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t zero = input.find('\0');
    const std::string serial = input.substr(0, std::min<size_t>(zero, SERIAL_SIZE));
    const std::string entry = zero == std::string::npos ? input : input.substr(zero + 1);
    // The journal reading the folder is always a real slot's.
    const int slot = size > 0 ? 1 + data[size - 1] % SLOT_COUNT : 1;

    const RescueImageName read = read_rescue_image_name(entry.c_str(), serial.c_str(), slot);
    if (read.is_image && (read.slot < 1 || read.slot > SLOT_COUNT)) __builtin_trap();
    char crate[SERIAL_SIZE + 1];
    int named_slot = 0;
    module_of_file_name(entry.c_str(), crate, sizeof crate, &named_slot);
    older_rescue_image(entry.c_str(), serial.c_str());

    char name[FILE_NAME_SIZE];
    if (serial.empty() || !rescue_image_name(serial.c_str(), slot, name, sizeof name)) return 0;
    if (!module_of_file_name(name, crate, sizeof crate, &named_slot) || named_slot != slot ||
        serial != crate)
        __builtin_trap();
    const RescueImageName again = read_rescue_image_name(name, serial.c_str(), slot);
    if (!again.is_image || again.slot != slot || serial != again.crate) __builtin_trap();
    return 0;
}
