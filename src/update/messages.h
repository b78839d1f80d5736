// The reporter: the one path for what the module steps say. Narration goes to standard
// output as each step runs; warnings and errors go to standard error, or into a text that
// the caller keeps for one module's report (qbxmod flash prints them in its own lines). A
// Reporter is a plain value that the caller passes to each step; nothing is captured behind
// its back.
#pragma once

#include <stdint.h>

#include <string>

// How much a run says of its module steps.
enum class Narration {
    silent,     // no narration, and the crate library's errors are left to the caller
    quiet,      // no narration; warnings and errors are said
    narrating,  // each step narrated on standard output, warnings and errors said
};

struct Reporter {
    Narration mode = Narration::quiet;
    // Where warnings and errors go: appended here when set, else to standard error.
    std::string *collected = nullptr;
    bool dots = true;  // a progress dot per written block (in every mode)
    // Told, in place of the dots, the bytes of an image written so far and its size after
    // each written block; `progress_context` is its own. Null: none.
    void (*progress)(uint64_t written, uint64_t size, void *context) = nullptr;
    void *progress_context = nullptr;
};

// The reporter of a command-line run: quiet, or narrating with -v; messages to standard
// error, progress dots shown.
Reporter run_reporter(bool verbose);

// `reporter` for a step that narrates nothing (its warnings and errors still said): quiet
// in place of narrating.
Reporter without_narration(Reporter reporter);

// The reporter of one module among many (qbxmod flash): narrating with `verbose`, its
// warnings and errors appended to *messages for the module's report, no progress dots.
Reporter module_reporter(bool verbose, std::string *messages);

// Narration, printed on standard output only while narrating: `narrate` flushes at once, so
// that a label shows while its step runs; `narrate_held` leaves the text for the next flush.
void narrate(const Reporter &reporter, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void narrate_held(const Reporter &reporter, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// A warning or an error, in every mode: appended to reporter.collected, or printed on
// standard error. It is one line: control bytes in it (of a crate serial, a path) are
// written as \xHH; only a line feed that ends it stays.
void report(const Reporter &reporter, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
