// veltra-update-cli: the update window's logic driven from a terminal.
// RunCli is the whole program; main only supplies the real terminal and the
// machine's HID devices, so tests run it with streams and simulated devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/access_hint.h"
#include "cli/console.h"
#include "core/clock.h"
#include "device/hid_backend.h"
#include "package/signature.h"

enum CliExitCode : int {
    CLI_EXIT_OK = 0,              // updated; list and info: nothing wrong
    CLI_EXIT_UPDATE_FAILED = 1,   // the transfer failed, or the controller reported a failure or went quiet
    CLI_EXIT_USAGE = 2,           // the command line could not be understood, or names no one controller of several
    CLI_EXIT_NO_CONTROLLER = 3,   // none found, or none that answers
    CLI_EXIT_BAD_PACKAGE = 4,     // unreadable, damaged, or without an image for the controller
    CLI_EXIT_OFFER_REFUSED = 5,   // the controller does not take the package's firmware
    CLI_EXIT_OFFER_CANCELLED = 6, // not confirmed (answered no, or no terminal and no --yes)
    // update: refused for its signature (unsigned or signed by a key this
    // build does not trust, where it requires one; changed since signing;
    // changed while it was being written).
    CLI_EXIT_SIGNATURE_REFUSED = 7,
    // package verify: why the package is not whole and signed by a trusted key.
    CLI_EXIT_UNSIGNED = 8,           // it carries no signature
    CLI_EXIT_UNKNOWN_SIGNER = 9,     // signed, by no key this build (or --key) trusts
    CLI_EXIT_SIGNATURE_DAMAGED = 10, // changed or damaged since it was signed
    // update: refused, the package is signed only by the published test key
    // (the demo package), which is for simulated controllers only: nothing
    // was sent. package verify: the same package.
    CLI_EXIT_DEMO_PACKAGE = 11,
    // update --yes: the package's firmware is older than the controller's
    // (--allow-older takes it); nothing was sent.
    CLI_EXIT_OLDER_FIRMWARE = 12,
    // The controller is in use: another copy of the tool on this computer
    // talks to it, or another program has it open; nothing was sent.
    CLI_EXIT_IN_USE = 13,
    // A controller is connected but this user may not open it (no access
    // rule in force): the fix is printed. No controller that can be used is present.
    CLI_EXIT_NO_ACCESS = 14,
};
// update --all: the most severe of the controllers' codes (see WorstExitCode).

struct CliEnvironment {
    CliEnvironment(Console& console, Clock& clock);

    Console& console;
    // Every wait of the update logic and of the simulated controller.
    Clock& clock;
    // The machine's HID devices; nullptr when they cannot be reached.
    std::function<std::unique_ptr<HidBackend>()> openHardware;
    // Folders udev reads rules from: the fix for a controller that cannot be
    // opened depends on whether the rule is already there.
    std::vector<std::string> udevRuleDirs;
    // The rule file of the build tree, named in the install command.
    std::string builtUdevRule;
    // The trust of this build, for a simulated controller or a real one:
    // BuildTrustPolicy. Tests put a build that requires signatures in its place.
    std::function<TrustPolicy(bool simulatedController)> buildTrust = BuildTrustPolicy;
};

int RunCli(int argc, const char* const* argv, CliEnvironment& env);
