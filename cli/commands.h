// The commands of the terminal front end (list, info, update) and what they
// share: the options of one run, the device set they work on, the words for
// controllers and outcomes, and the JSON document a --json run prints.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/package_report.h"
#include "cli/simulation.h"
#include "cli/tracing_backend.h"
#include "device/chid.h"
#include "update/outcomes.h"

// Keys in the order they were set: the documents read as the manual shows them.
using Json = nlohmann::ordered_json;

struct CliOptions {
    bool trace = false;
    bool verbose = false;
    bool json = false;
    std::string lang;
    // The simulated controllers, in plug order; empty: the machine's devices.
    std::vector<SimulationOptions> simulated;
    std::string package;
    // update: confirm without asking; the one controller to update (its
    // path); every controller present.
    bool yes = false;
    // update --yes: write a firmware older than the controller's too.
    bool allowOlder = false;
    std::string device;
    bool all = false;
    // package sign: the maker's private key (PEM) and where the signed
    // package goes ("": in place); package verify: the public key(s) to
    // trust instead of this build's.
    std::string key;
    std::string output;
};

// The device set a command works on, wrapped so that reports can be traced.
struct Devices {
    std::unique_ptr<HidBackend> owned;
    std::unique_ptr<TracingBackend> backend;
};

std::optional<Devices> OpenDevices(const CliOptions& options, CliEnvironment& env);

// Says that no controller can be updated (none there, or none that opens,
// with the fix) on stderr; returns CLI_EXIT_NO_CONTROLLER.
int ReportNoController(CliEnvironment& env, HidBackend& backend);
// The lines that tell how to give the user access to the controllers' nodes.
std::string UdevFix(const CliEnvironment& env);
// The shell command of that fix.
std::string UdevFixCommand(const CliEnvironment& env);
// What to do about controllers that cannot be used, each kind of fix once:
// the udev lines where Linux refused the open, the system's own advice
// otherwise (never udev commands for a Windows error).
std::string AccessFixes(const std::vector<AccessProblem>& problems, const CliEnvironment& env);
// The first of those fixes for --json: the udev command, or the advice; "" when none.
std::string AccessFixForJson(const std::vector<AccessProblem>& problems, const CliEnvironment& env);
// The window's instructions (how to start the boot mode), indented.
std::string InstructionsIndented();

std::string Hex16(uint32_t value);
// "memory" or "packet".
const char* ProtocolWord(bool memoryProtocol);
// "memory protocol" or "packet protocol".
std::string ProtocolName(const AcceptedDevice& device);
std::string DescribeAccessProblem(const AccessProblem& problem);
// What holds a controller that is in use, after "is ": another copy of the
// tool on this computer (no holders), or the programs that have it open.
std::string InUseWords(const std::vector<NodeHolder>& holders);
// The exit code for controllers present of which none can be used: 14 when
// one of them refused this user, else 13 when other programs hold them, else
// 3 (their reports do not fit).
int ProblemsExitCode(const std::vector<AccessProblem>& problems);

// Stable lowercase names of how a run ended, for --json.
const char* RunEndName(RunEnd end);
const char* OfferEndName(OfferEnd offer);
const char* FailureReasonName(FailureReason failure);

// The exit code of a command that worked on several controllers: the most
// severe of theirs, in the order 1 > 7 > 2 > 3 > 4 > 5 > 12 > 6 > 0 (0 only when
// every one is 0). A failed transfer may have left a controller without
// working firmware, so it outweighs everything that touched nothing; next a
// package refused for its signature (which may also have been changed in the
// middle of a transfer).
int WorstExitCode(const std::vector<int>& codes);

// The policy info judges a package by: it has no controller, so the build's
// for a real one (which knows the test key too: a demo package reads as the
// demo, for simulated controllers only).
TrustPolicy InfoTrustPolicy(const CliEnvironment& env);
// A checked package's signature for --json: state, key id(s), damage.
Json SignatureJson(const PackageCheck& check, const TrustWords& words = {});

// The one document of a --json run, on stdout.
void PrintJson(Console& console, const Json& document);

int RunList(const CliOptions& options, CliEnvironment& env);
int RunInfo(const CliOptions& options, CliEnvironment& env);
int RunUpdate(const CliOptions& options, CliEnvironment& env);
int RunPackageSign(const CliOptions& options, CliEnvironment& env);
int RunPackageVerify(const CliOptions& options, CliEnvironment& env);
