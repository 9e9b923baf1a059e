// A controller that is plugged in but cannot be opened leaves nothing to
// update: the user must be told why and what gives them access. Both front
// ends take the fix from here; the window also words it in the user's language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/chid.h"

constexpr const char* UDEV_RULE_FILE_NAME = "70-veltra-update.rules";

// Where udev reads rules from, and the rule file this build made.
struct UdevRulePlaces {
    std::vector<std::string> ruleDirs;
    std::string builtRule;
};
UdevRulePlaces DefaultUdevRulePlaces();

// The shell command that gives the logged-in user access to the controller:
// install the rule, or, when one of the rule folders already holds it, put it
// in force (a udev trigger re-reads the node, no replug needed).
struct AccessFix {
    std::optional<std::string> installedRule;
    std::string command;
};
AccessFix FindAccessFix(const UdevRulePlaces& places);

// The window's message for one controller that cannot be opened, in the
// user's language (Simplified Chinese exactly when the texts are).
std::string AccessHintText(const AccessProblem& problem, const AccessFix& fix);
