#include "update/messages.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static char *capture = nullptr;
static uint32_t capture_size = 0;
static bool dots = true;

void module_message(const char *format, ...) {
    // Formatted once, then delivered: a message of paths fits easily.
    char text[8192];
    va_list args;
    va_start(args, format);
    // The analyzer loses the va_start of a fortified build.
    vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (capture == nullptr) {
        fputs(text, stderr);
        return;
    }
    const size_t used = strnlen(capture, capture_size);
    if (used + 1 < capture_size) snprintf(capture + used, capture_size - used, "%s", text);
}

void capture_module_messages(char *buffer, uint32_t size) {
    capture = buffer;
    capture_size = size;
    if (buffer != nullptr && size != 0) buffer[0] = '\0';
}

void show_progress_dots(bool on) { dots = on; }

bool progress_dots_shown() { return dots; }

void reset_module_messages() {
    capture_module_messages(nullptr, 0);
    show_progress_dots(true);
}
