// What the journal tells the user about a module's waiting rescue images: that they do not
// fit it and the ways out, that an update resumes from one, and where this update's own
// image lies and how to write it back. Each goes through the reporter it is given.
#pragma once

#include "update/journal.h"
#include "update/messages.h"

// Says that the waiting images do not fit the module, why, and the way on that keeps every
// module's data: the image written into the module whose data it holds (naming that module's
// crate and slot when it is another's), waiting for a run that still writes it, or more
// memory. No image is ever to be moved away.
void report_misfit(const ModuleJournal &journal, const char *why, const Reporter &reporter);

// Says "Resuming from rescue image PATH: crate C, slot N did not finish ...", naming the
// crate and slot the image was saved for when the module has moved. Prints nothing when no
// image belongs to the module.
void report_resume(const ModuleJournal &journal, const Reporter &reporter);

// When this update saved an image: says "Rescue image: PATH, restore with: qbxmod restore
// --csn CRATE --slot N PATH\n", each word quoted for the shell where it needs it.
void report_rescue_image(const ModuleJournal &journal, const Reporter &reporter);
