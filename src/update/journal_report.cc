/*
 * Turns a module's journal into the lines the user sees about its rescue images: why the waiting
 * images cannot be used and which restore command keeps each module's data, which image an update
 * resumes from, and where this update saved its own image. Each function picks one image from the
 * journal, builds its path with waiting_image_path or saved_image_path, and says a single line
 * through report. None of them changes the journal.
 */
#include "update/journal_report.h"

#include <limits.h>
#include <string.h>

#include <string>

#include "update/messages.h"
#include "update/shell_words.h"

void report_misfit(const ModuleJournal &journal, const char *why, const Reporter &reporter) {
    // Every image that concerns the module is named, joined by ", ", and count chooses the
    // singular or plural wording of the final message.
    int count = 0;
    std::string names;
    for (const WaitingImage &image : journal.images)
        if (image_concerns_module(image)) names += (count++ > 0 ? ", " : "") + image.name;
    // The image the advice is about is the journal's misfit_image when set, else the first image
    // that concerns the module, else the last image. For example, misfit_image -1 with images A
    // (not concerning) and B (concerning) gives 1.
    int named = journal.misfit_image;
    for (size_t i = 0; named < 0 && i < journal.images.size(); ++i)
        if (image_concerns_module(journal.images[i])) named = static_cast<int>(i);
    if (named < 0) named = static_cast<int>(journal.images.size()) - 1;
    // With no concerning image, the message names only the chosen image, so journal.images must
    // not be empty here.
    if (count == 0) {
        names = journal.images[static_cast<size_t>(named)].name;
        count = 1;
    }
    char path[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, named, path, sizeof path);
    const WaitingImage &image = journal.images[static_cast<size_t>(named)];
    // An image that is no whole image cannot be written back: a backup can.
    const bool whole = named != journal.misfit_image || journal.misfit_image_whole;
    const std::string here =
        restore_command_text(journal.crate, journal.slot, whole ? path : "BACKUP");
    std::string forced = here;
    // Relies on the restore text beginning with "qbxmod restore": the flag goes right after those
    // words and the rest is kept.
    forced.replace(0, strlen("qbxmod restore"), "qbxmod restore --force");
    // Every way on keeps each module's data with its module: an image is written only into
    // the module whose data it holds, and none is moved away.
    std::string advice;
    // This is a prefix match, so any reason that begins with these words gets the memory advice
    // ahead of every other case.
    if (strncmp(why, "not enough memory", strlen("not enough memory")) == 0) {
        advice = "Run again with more memory free.";
    } else if (image.writer != 0) {
        advice = "Wait until that run ends, then run again.";
    } else if (!image.same_slot) {
        // The command names the crate and slot the image was saved for, not this module's.
        const std::string there = restore_command_text(image.crate.c_str(), image.slot, path);
        advice =
            "The image holds the data (serial, keep region, preserved region) of the module "
            "saved in crate " +
            image.crate + ", slot " + std::to_string(image.slot) +
            ": finish that module first, by running its update again or with '" + there +
            "'. Only if this module is that very module, moved here, write the image here "
            "with '" +
            forced + "'.";
    } else if (whole) {
        advice = "If the image holds this module's data, write it with '" + here +
                 "' (or another waiting image or backup of the module). If it is another "
                 "module's, put that module back in this slot, or write the image into it where "
                 "it sits now with 'qbxmod restore --force --csn CRATE --slot N " +
                 std::string(path) + "', then run again.";
    } else {
        advice = "Write a backup of the module with '" + here +
                 "' (or another waiting image of it), then run again.";
    }
    // A count of 1 reads "1 rescue image waits", and a count of 2 reads "2 rescue images wait".
    report(reporter,
           "Error! Crate %s, slot %d: %d rescue image%s wait%s for the module in %s (%s), "
           "but %s. Nothing was erased. %s\n",
           journal.crate, journal.slot, count, count == 1 ? "" : "s", count == 1 ? "s" : "",
           journal.folder, names.c_str(), why, advice.c_str());
}

void report_resume(const ModuleJournal &journal, const Reporter &reporter) {
    // Uses resume_from when set, else the first image marked as belonging. With neither, nothing
    // is printed.
    int from = journal.resume_from;
    for (size_t i = 0; from < 0 && i < journal.images.size(); ++i)
        if (journal.images[i].belongs) from = static_cast<int>(i);
    if (from < 0) return;
    const WaitingImage &image = journal.images[static_cast<size_t>(from)];
    char path[PATH_MAX + FILE_NAME_SIZE];
    waiting_image_path(journal, from, path, sizeof path);
    // same_slot chooses between the two wordings; the moved case also names where the image was
    // saved.
    if (image.same_slot)
        report(reporter,
               "Resuming from rescue image %s: crate %s, slot %d did not finish its last update; "
               "its serial, keep region and preserved region are taken from the image\n",
               path, journal.crate, journal.slot);
    else
        report(reporter,
               "Resuming from rescue image %s, saved in crate %s, slot %d: the module now in crate "
               "%s, slot %d did not finish its last update there; its serial, keep region and "
               "preserved region are taken from the image\n",
               path, image.crate.c_str(), image.slot, journal.crate, journal.slot);
}

void report_rescue_image(const ModuleJournal &journal, const Reporter &reporter) {
    // An empty saved name means this update saved no image, and nothing is said.
    if (journal.saved[0] == '\0') return;
    char path[PATH_MAX + FILE_NAME_SIZE];
    saved_image_path(journal, path, sizeof path);
    std::string line = "Rescue image: ";
    // Only the displayed path is shell-quoted here; the restore command gets the raw path and
    // forms its own text.
    append_shell_word(&line, path);
    report(reporter, "%s, restore with: %s\n", line.c_str(),
           restore_command_text(journal.crate, journal.slot, path).c_str());
}
