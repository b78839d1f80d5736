#include "mod/flash_action.h"

const char *action_text(ModuleAction action) {
    // No default: a new action that is not named here fails the build.
    switch (action) {
    case ModuleAction::planned:
        return "planned";
    case ModuleAction::flashed:
        return "flashed";
    case ModuleAction::current:
        return "current";
    case ModuleAction::refused:
        return "refused";
    case ModuleAction::failed:
        return "failed";
    case ModuleAction::not_started:
        return "not started";
    case ModuleAction::changed:
        return "changed";
    }
    return "unknown";
}

const char *action_json(ModuleAction action) {
    // JSON keys and words have no blanks; the one action of two words is joined.
    return action == ModuleAction::not_started ? "not_started" : action_text(action);
}

bool action_from_json(const std::string &word, ModuleAction *action) {
    for (const ModuleAction each : all_actions)
        if (word == action_json(each)) {
            *action = each;
            return true;
        }
    return false;
}
