// Fuzzes the names of files in the state folder: the input, split at its first zero byte,
// is a crate serial and a file name. The name is read as the journal reads a folder's
// entries, beside a crate list that holds the serial and a crate whose earlier version's names
// are the serial's too; compared as rescue images are ordered; and a name made for the serial
// must give crate and slot back.
#include <ctype.h>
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

    // Earlier versions wrote '_' for every byte but a letter, a digit, '-' and '.': a serial
    // with such a byte in it shares its old names with the serial of another such byte there.
    std::string alike = serial;
    for (char &c : alike)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            c = c == '_' ? '/' : '_';
    char list[MAX_CRATES][SERIAL_SIZE] = {};
    memcpy(list[0], serial.data(), serial.size());
    memcpy(list[1], alike.data(), alike.size());
    const ListedCrates listed = listed_crates_of(list);

    const RescueImageName read =
        read_rescue_image_name(entry.c_str(), serial.c_str(), slot, listed);
    if (read.is_image && (read.slot < 1 || read.slot > SLOT_COUNT)) __builtin_trap();
    // Only another crate of the list can share a name.
    if (read.ambiguous[0] != '\0' && (alike == serial || alike != read.ambiguous)) __builtin_trap();
    char crate[SERIAL_SIZE + 1];
    int named_slot = 0;
    module_of_file_name(entry.c_str(), crate, sizeof crate, &named_slot);
    older_rescue_image(entry.c_str(), serial.c_str());

    char name[FILE_NAME_SIZE];
    if (serial.empty() || !rescue_image_name(serial.c_str(), slot, name, sizeof name)) return 0;
    if (!module_of_file_name(name, crate, sizeof crate, &named_slot) || named_slot != slot ||
        serial != crate)
        __builtin_trap();
    const RescueImageName again = read_rescue_image_name(name, serial.c_str(), slot, listed);
    if (!again.is_image || again.slot != slot || serial != again.crate) __builtin_trap();
    return 0;
}
