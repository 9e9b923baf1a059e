// A controller that is plugged in but cannot be opened leaves nothing to
// update: the user must be told why and what gives them access. Both front
// ends take the fix from here; the window also words it in the user's language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/chid.h"

constexpr const char* UDEV_RULE_FILE_NAME = "70-veltra-update.rules";

// Where udev reads rules from, and the rule file this build made. Where
// neither can be looked at (the page in a browser) both are empty, and the
// fix writes the rule itself.
struct UdevRulePlaces {
    std::vector<std::string> ruleDirs;
    std::string builtRule;
};
// The machine's own places (a desktop build).
UdevRulePlaces DefaultUdevRulePlaces();

// The shell command that gives the logged-in user access to the controller:
// install the rule, or, when one of the rule folders already holds it, put it
// in force (a udev trigger re-reads the node, no replug needed).
struct AccessFix {
    std::optional<std::string> installedRule;
    std::string command;
};
AccessFix FindAccessFix(const UdevRulePlaces& places);

// The system under the browser, for a refusal that the browser does not
// explain (the page): on Linux the browser opens the hidraw node itself, so a
// refused open is the missing access rule, as it is for the desktop tool;
// elsewhere another program holds the controller.
// The page asks its browser; a desktop build is its own host (Linux: a refusal
// there is never the browser's).
enum class BrowserHost { Linux, Other };

// What the user is told to do about a controller that cannot be used. It
// follows from the reason as a value: the system that refused the open (a
// Windows code gets Windows advice, never udev commands) and the kind of
// refusal; or the reports that do not fit.
enum class AccessAdvice {
    UdevRule,            // refused by Linux (or with no system): the udev rule gives the user access
    CloseOtherProgram,   // another program has it open (EBUSY, a Windows sharing violation)
    WindowsAccessDenied, // Windows refused access itself
    Replug,              // Windows: it went away while being opened, or another failure
    PlugInAgain,         // elsewhere: it went away while being opened
    BootMode,            // the right ids, but no collection whose reports fit: not in its boot mode
};
AccessAdvice AdviceFor(const AccessProblem& problem, BrowserHost host = BrowserHost::Linux);

// The window's message for one controller that cannot be used, in the
// user's language (Simplified Chinese exactly when the texts are): what is
// wrong, the system's reason, and what to do. fix is used for UdevRule only.
std::string AccessHintText(const AccessProblem& problem, const AccessFix& fix, BrowserHost host = BrowserHost::Linux);

// The terminal's line for what to do, in English, for every advice but
// UdevRule (the terminal shows the udev command itself).
std::string AccessAdviceLine(AccessAdvice advice);
