// qbxmod's command line as plain values: the exit statuses of every subcommand, and the one
// options record that the parser fills and each subcommand's handler reads.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Exit statuses of qbxmod.
constexpr int EXIT_DONE = 0;     // everything asked for was done (and verified)
constexpr int EXIT_FAILED = 1;   // something failed; the messages say what
constexpr int EXIT_USAGE = 2;    // the command line is wrong
constexpr int EXIT_REFUSED = 3;  // restore refused before touching the module

constexpr int MAX_JOBS = 16;  // crates updated at once by qbxmod flash --jobs

// A slot of a crate named with --target CRATE:N.
struct SlotTarget {
    std::string crate;
    int slot;
};

// The options of every subcommand in one record; each subcommand allows its own.
struct CommandOptions {
    const char *csn = "";               // -c: a crate serial ("" = none)
    int slot = 0;                       // -s: 1 to 16, 0 = none (the last one given)
    uint32_t slot_mask = 0;             // bit N for every --slot N given
    int all = 0;                        // --all
    int force = 0;                      // -f
    int verbose = 0;                    // -v
    int modules = 0;                    // -m
    int json = 0;                       // --json (-j where --jobs is not allowed)
    const char *output = nullptr;       // -o
    int dry_run = 0;                    // -n
    int yes = 0;                        // -y
    int reinstall = 0;                  // --reinstall
    int jobs = 1;                       // -j: crates at once
    std::vector<const char *> serials;  // --serial, each
    std::vector<SlotTarget> targets;    // --target CRATE:N, each
    int max_failures = 0;  // --max-failures: failed modules that end a run (0 = no limit)
    const char *backup_dir = nullptr;  // --backup-dir: each module saved here before its erase
    std::vector<const char *> expect_sha256;  // --expect-sha256, each: one per file, in order
    int allow_older = 0;                      // --allow-older: a downgrade may be written
    const char *run = nullptr;                // --run: one rollout's id
    int html = 0;                             // --html (list): the map as a page
    const char *html_file = nullptr;          // --html FILE (flash, rollback): the run's page
};
