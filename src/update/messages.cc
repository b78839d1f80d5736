#include "update/messages.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static char *capture = nullptr;
static uint32_t capture_size = 0;
static bool dots = true;

void module_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (capture == nullptr) {
        vfprintf(stderr, format, args);
    } else {
        const size_t used = strnlen(capture, capture_size);
        if (used + 1 < capture_size) vsnprintf(capture + used, capture_size - used, format, args);
    }
    va_end(args);
}

void capture_module_messages(char *buffer, uint32_t size) {
    capture = buffer;
    capture_size = size;
    if (buffer != nullptr && size != 0) buffer[0] = '\0';
}

void show_progress_dots(bool on) { dots = on; }

bool progress_dots_shown() { return dots; }
