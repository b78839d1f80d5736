#include "update/module_file_names.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char IMAGE_SUFFIX[] = ".bin";

ListedCrates listed_crates_of(const char list[MAX_CRATES][SERIAL_SIZE]) {
    ListedCrates listed;
    for (int i = 0; i < MAX_CRATES; ++i) memcpy(listed.serials[i], list[i], SERIAL_SIZE);
    return listed;
}

static bool plain_name_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.';
}

bool module_file_name(const char *crate_serial, int slot, const char *rest, char *name,
                      uint32_t size) {
    char crate[3 * SERIAL_SIZE + 1];
    size_t n = 0;
    for (size_t i = 0; i < SERIAL_SIZE && crate_serial[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(crate_serial[i]);
        // A leading '.' would hide the file: written %2E like any other such byte.
        if (plain_name_byte(c) && !(i == 0 && c == '.'))
            crate[n++] = static_cast<char>(c);
        else
            n += static_cast<size_t>(snprintf(crate + n, sizeof crate - n, "%%%02X", c));
    }
    crate[n] = '\0';
    const int length = snprintf(name, size, "%s_slot%d_%s", crate, slot, rest);
    return length > 0 && static_cast<uint32_t>(length) < size;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "CRATE_slotN_": fills crate and slot, and returns where the rest begins, or null.
static const char *parse_module_prefix(const char *name, char *crate_serial, uint32_t size,
                                       int *slot) {
    uint32_t n = 0;
    const char *p = name;
    for (; *p != '\0' && *p != '_'; ++p) {
        int c = static_cast<unsigned char>(*p);
        if (*p == '%') {
            const int high = hex_digit(p[1]);
            const int low = high < 0 ? -1 : hex_digit(p[2]);
            if (low < 0) return nullptr;
            c = high * 16 + low;
            p += 2;
            if ((plain_name_byte(static_cast<unsigned char>(c)) && !(n == 0 && c == '.')) || c == 0)
                return nullptr;
        } else if (!plain_name_byte(static_cast<unsigned char>(c))) {
            return nullptr;
        }
        if (n + 1 >= size || n >= SERIAL_SIZE) return nullptr;
        crate_serial[n++] = static_cast<char>(c);
    }
    crate_serial[n] = '\0';
    if (strncmp(p, "_slot", 5) != 0) return nullptr;
    p += 5;
    int number = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 3) number = number * 10 + (*p++ - '0');
    if (p == digits || *p != '_' || number < 1 || number > SLOT_COUNT || digits[0] == '0')
        return nullptr;
    *slot = number;
    return p + 1;
}

void utc_time_stamp(char *stamp, uint32_t size) {
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, size, "%Y%m%dT%H%M%SZ", &utc);
}

bool module_of_file_name(const char *name, char *crate_serial, uint32_t size, int *slot) {
    return parse_module_prefix(name, crate_serial, size, slot) != nullptr;
}

bool rescue_image_name(const char *crate_serial, int slot, char *name, uint32_t size) {
    char rest[48];
    utc_time_stamp(rest, sizeof rest);
    strncat(rest, IMAGE_SUFFIX, sizeof rest - strlen(rest) - 1);
    return module_file_name(crate_serial, slot, rest, name, size);
}

// The name that earlier versions gave a module's files: every byte of the serial other than
// a letter, a digit, '-' and '.' as '_'. Distinct crates may share it.
static void old_module_prefix(const char *crate_serial, int slot, char *prefix, uint32_t size) {
    char crate[SERIAL_SIZE + 1];
    size_t i = 0;
    for (; i < SERIAL_SIZE && crate_serial[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(crate_serial[i]);
        crate[i] = plain_name_byte(c) ? static_cast<char>(c) : '_';
    }
    crate[i] = '\0';
    snprintf(prefix, size, "%s_slot%d_", crate, slot);
}

// Where the rest of `entry` begins when it is the name an earlier version gave a file of
// this crate's slot; else null. `shared` gets another crate of `listed` that maps to the same
// name, or is emptied.
static const char *old_name_rest(const char *entry, const char *crate_serial, int slot,
                                 const ListedCrates &listed, char *shared, uint32_t shared_size) {
    shared[0] = '\0';
    char prefix[96];
    old_module_prefix(crate_serial, slot, prefix, sizeof prefix);
    const size_t length = strlen(prefix);
    if (strncmp(entry, prefix, length) != 0) return nullptr;
    for (int i = 0; i < MAX_CRATES; ++i) {
        const char *other = listed.serials[i];
        if (other[0] == '\0' || strcmp(other, crate_serial) == 0) continue;
        char other_prefix[96];
        old_module_prefix(other, slot, other_prefix, sizeof other_prefix);
        if (strcmp(other_prefix, prefix) == 0)
            snprintf(shared, shared_size, "%.*s", static_cast<int>(SERIAL_SIZE), other);
    }
    return entry + length;
}

// True for the rest of a rescue image's name: "YYYYMMDDTHHMMSSZ.bin" or with "-N" before
// ".bin". A backup's name (its kind before the time) is no rescue image's.
static bool rescue_image_rest(const char *rest) {
    for (int i = 0; i < 16; ++i) {
        const char c = rest[i];
        const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : c >= '0' && c <= '9';
        if (!ok) return false;
    }
    const char *p = rest + 16;
    if (*p == '-') {
        const char *digits = ++p;
        while (*p >= '0' && *p <= '9' && p - digits < 3) ++p;
        if (p == digits) return false;
    }
    return strcmp(p, IMAGE_SUFFIX) == 0;
}

RescueImageName read_rescue_image_name(const char *entry, const char *crate_serial, int slot,
                                       const ListedCrates &listed) {
    RescueImageName name;
    const char *rest = parse_module_prefix(entry, name.crate, sizeof name.crate, &name.slot);
    if (rest == nullptr) {
        rest =
            old_name_rest(entry, crate_serial, slot, listed, name.ambiguous, sizeof name.ambiguous);
        if (rest == nullptr) return name;
        snprintf(name.crate, sizeof name.crate, "%.*s", static_cast<int>(SERIAL_SIZE),
                 crate_serial);
        name.slot = slot;
    }
    name.is_image = rescue_image_rest(rest);
    return name;
}

// The "N" of an image name's "_YYYYMMDDTHHMMSSZ-N.bin" (1 without it).
static long image_sequence(const char *stamp) {
    if (strnlen(stamp, 18) < 18 || stamp[17] != '-') return 1;
    return strtol(stamp + 18, nullptr, 10);
}

RescueImageAge rescue_image_age(const char *name) {
    const char *stamp = strrchr(name, '_');
    return {name, stamp, stamp != nullptr ? image_sequence(stamp) : 1};
}

bool older_rescue_age(const RescueImageAge &a, const RescueImageAge &b) {
    if (a.stamp == nullptr || b.stamp == nullptr) return strcmp(a.name, b.name) < 0;
    const int by_time = strncmp(a.stamp, b.stamp, 17);
    if (by_time != 0) return by_time < 0;
    return a.sequence < b.sequence;
}

bool older_rescue_image(const char *a, const char *b) {
    return older_rescue_age(rescue_image_age(a), rescue_image_age(b));
}
