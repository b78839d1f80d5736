// What qbxmod flash does or did with one module: a closed set of actions, each with the
// word the text report uses and the one the JSON document and the crates' pipes use.
#pragma once

#include <string>

// In the order the JSON document counts them.
enum class ModuleAction {
    planned,      // to be written
    flashed,      // written and verified
    current,      // holds exactly the image: not written
    refused,      // what the file, the slot or the journal forbid: nothing was erased
    failed,       // the module or its crate failed
    not_started,  // a signal or --max-failures ended the run first
    changed,      // not the module planned: nothing erased
};

// The action as the text report words it: "planned", ..., "not started".
const char *action_text(ModuleAction action);

// The action as JSON spells it, in the report and on a crate's pipe: "not_started".
const char *action_json(ModuleAction action);

// The action a JSON word spells. Returns false for a word that spells none.
bool action_from_json(const std::string &word, ModuleAction *action);

// Every action, in the order above, for a loop over all of them.
constexpr ModuleAction all_actions[] = {
    ModuleAction::planned, ModuleAction::flashed,     ModuleAction::current, ModuleAction::refused,
    ModuleAction::failed,  ModuleAction::not_started, ModuleAction::changed};
