#include "update/messages.h"

#include <stdarg.h>
#include <stdio.h>

#include "firmware/safe_text.h"

Reporter run_reporter(bool verbose) {
    Reporter reporter;
    reporter.mode = verbose ? Narration::narrating : Narration::quiet;
    return reporter;
}

Reporter without_narration(Reporter reporter) {
    if (reporter.mode == Narration::narrating) reporter.mode = Narration::quiet;
    return reporter;
}

Reporter module_reporter(bool verbose, std::string *messages) {
    Reporter reporter = run_reporter(verbose);
    reporter.collected = messages;
    reporter.dots = false;
    return reporter;
}

void narrate(const Reporter &reporter, const char *format, ...) {
    if (reporter.mode != Narration::narrating) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    fflush(stdout);
}

void narrate_held(const Reporter &reporter, const char *format, ...) {
    if (reporter.mode != Narration::narrating) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
}

// The text of a printf format and its arguments, whatever its length.
static std::string formatted(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    // The analyzer loses the va_start of a fortified build.
    const int length =
        vsnprintf(nullptr, 0, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void report(const Reporter &reporter, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    // A message is one line: the serials, paths and module data it names are shown with
    // their control bytes escaped, and only its own ending line feed stays.
    const bool line_end = !text.empty() && text.back() == '\n';
    if (line_end) text.pop_back();
    text = safe_text(text) + (line_end ? "\n" : "");
    if (reporter.collected != nullptr)
        *reporter.collected += text;
    else
        fputs(text.c_str(), stderr);
}
