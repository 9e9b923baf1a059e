/*
 * Holds what the subcommands share: opening the devices, explaining why a controller cannot be
 * used, and turning results into words, JSON and exit codes. OpenDevices comes first in a run and
 * yields either simulated or real devices behind one tracing layer. When no controller can be
 * used, ReportNoController collects the access problems, and the same list then gives the
 * description, the fixes and the exit code. The remaining functions keep no state: they map enum
 * values to fixed words, pick one exit code out of several, and lay out a signature check as JSON.
 */
#include <algorithm>
#include <iterator>

#include "app/access_hint.h"
#include "app/local_text.h"
#include "cli/commands.h"
#include "cli/package_report.h"
#include "cli/terminal_view.h"
#include "core/debug_log.h"

// Returns the devices ready for use, or nullopt once the reason has been written to stderr, so the
// caller has only to choose its exit code.
std::optional<Devices> OpenDevices(const CliOptions& options, CliEnvironment& env)
{
    Devices devices;
    if (!options.simulated.empty()) {
        std::string error;
        devices.owned = MakeSimulation(options.simulated, env.clock, &error);
        if (!devices.owned) {
            env.console.Err("error: " + error + "\n");
            return std::nullopt;
        }
    } else {
        // An unset openHardware is treated like one that returned null; calling an empty
        // std::function would throw.
        devices.owned = env.openHardware ? env.openHardware() : nullptr;
        if (!devices.owned) {
            env.console.Err("error: the machine's HID devices cannot be reached\n");
            return std::nullopt;
        }
    }
    // The tracing layer works on the object that owned points to, so owned has to live as long as
    // backend. Moving Devices out is fine, as the object on the heap stays where it is. The layer
    // is there without --trace too, just with no console to write to, which leaves callers one
    // path.
    devices.backend =
        std::make_unique<TracingBackend>(*devices.owned, env.clock, options.trace ? &env.console : nullptr);
    return devices;
}

// Pads to four digits but does not cut: 0x5 gives "0005", 0x3009 gives "3009", and 0x12345 would
// give all five digits.
std::string Hex16(uint32_t value)
{
    return StringPrintf("%04x", value);
}

const char* ProtocolWord(bool memoryProtocol)
{
    return memoryProtocol ? "memory" : "packet";
}

std::string ProtocolName(const AcceptedDevice& device)
{
    return std::string(ProtocolWord(device.memoryProtocol == 1)) + " protocol";
}

// Indents each line that has text and leaves blank ones bare: "a\n\nb" becomes "  a\n\n  b\n".
std::string InstructionsIndented()
{
    std::string text = TerminalView::CleanText(LoadLocalText(TextId::Instructions));
    std::string indented;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c != '\n')
            indented += "  ";
        indented += c;
        lineStart = c == '\n';
    }
    return indented + "\n";
}

std::string UdevFixCommand(const CliEnvironment& env)
{
    return FindAccessFix({env.udevRuleDirs, env.builtUdevRule}).command;
}

std::string UdevFix(const CliEnvironment& env)
{
    const AccessFix fix = FindAccessFix({env.udevRuleDirs, env.builtUdevRule});
    // A rule file that is present although the node stays closed calls for a reload, not for
    // another install, so the advice differs. Both end in a replug, because udev applies its rules
    // when the device appears.
    if (fix.installedRule) {
        return "  fix: the udev rule " + *fix.installedRule +
               " is installed but not in force for this node; reload it, then unplug and replug the controller:\n"
               "    " +
               fix.command + "\n";
    }
    return "  fix: install the udev rule that gives the logged-in user access to the controller, then unplug and "
           "replug it:\n"
           "    " +
           fix.command + "\n";
}

// Gives each kind of advice once, in the order of the problems: two controllers that both lack the
// udev rule produce a single fix, while a different cause adds its own line.
std::string AccessFixes(const std::vector<AccessProblem>& problems, const CliEnvironment& env)
{
    std::vector<AccessAdvice> given;
    std::string text;
    for (const AccessProblem& problem : problems) {
        const AccessAdvice advice = AdviceFor(problem);
        if (std::find(given.begin(), given.end(), advice) != given.end())
            continue;
        given.push_back(advice);
        text += advice == AccessAdvice::UdevRule ? UdevFix(env) : "  fix: " + AccessAdviceLine(advice) + "\n";
    }
    return text;
}

// One string for one JSON field, so only the first problem's advice is given. For the udev case it
// is the bare command without the explanation around it; with no problems it is empty.
std::string AccessFixForJson(const std::vector<AccessProblem>& problems, const CliEnvironment& env)
{
    if (problems.empty())
        return {};
    const AccessAdvice advice = AdviceFor(problems.front());
    return advice == AccessAdvice::UdevRule ? UdevFixCommand(env) : AccessAdviceLine(advice);
}

std::string DescribeAccessProblem(const AccessProblem& problem)
{
    const std::string why =
        problem.unfitReports
            ? StringPrintf("its reports do not fit (input %u, output %u bytes, not 65)",
                           unsigned{problem.info.inputReportLength}, unsigned{problem.info.outputReportLength})
            : "cannot be opened: " + DescribeChannelError(problem.error);
    // The device pointer is dereferenced here, so a problem passed in must carry the accepted
    // device it matched.
    return StringPrintf("%s  %s:%s  %s  %s\n", problem.info.path.c_str(), Hex16(problem.info.vendorId).c_str(),
                        Hex16(problem.info.productId).c_str(), ProtocolName(*problem.device).c_str(), why.c_str());
}

// An empty list means that another copy of this tool has the controller; entries name other
// programs that hold the node. Two holders, the second without a known name, read "open in another
// program: foo (pid 12), ? (pid 34)".
std::string InUseWords(const std::vector<NodeHolder>& holders)
{
    if (holders.empty())
        return "in use by another copy of the tool on this computer (a window or another terminal)";
    std::string names;
    for (const NodeHolder& holder : holders)
        names += StringPrintf("%s%s (pid %d)", names.empty() ? "" : ", ",
                              holder.program.empty() ? "?" : holder.program.c_str(), holder.pid);
    return "open in another program: " + names;
}

int ProblemsExitCode(const std::vector<AccessProblem>& problems)
{
    // An open refused for another reason than a holder keeps this user out;
    // one that other programs hold (as Windows says at the open) is in use;
    // a controller whose reports do not fit is none to use.
    bool held = false;
    // One refusal that is not InUse decides the result at once, whatever its place in the list.
    // Held nodes alone give 13; unfit reports alone, or an empty list, give 3; a held node and a
    // refused one together give 14.
    for (const AccessProblem& problem : problems) {
        if (problem.unfitReports)
            continue;
        if (ClassifyOpenRefusal(problem.error) != OpenRefusal::InUse)
            return CLI_EXIT_NO_ACCESS;
        held = true;
    }
    return held ? CLI_EXIT_IN_USE : CLI_EXIT_NO_CONTROLLER;
}

// Tells "nothing connected" from "connected but not usable", since the first needs the boot mode
// instructions and the second a fix for access. Writes to stderr only and returns the exit code to
// end with.
int ReportNoController(CliEnvironment& env, HidBackend& backend)
{
    Console& console = env.console;
    const auto problems = FindAccessProblems(backend);
    if (problems.empty()) {
        console.Err("error: no controller found. Start it in its boot mode and connect it:\n" + InstructionsIndented());
        return CLI_EXIT_NO_CONTROLLER;
    }
    console.Err("error: a controller is connected but cannot be opened:\n");
    for (const auto& problem : problems)
        console.Err("  " + DescribeAccessProblem(problem));
    console.Err(AccessFixes(problems, env));
    return ProblemsExitCode(problems);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// RunEnd grows. The return after it covers a value outside the enum. The two functions below are
// built the same way.
const char* RunEndName(RunEnd end)
{
    switch (end) {
    case RunEnd::None:
        return "none";
    case RunEnd::Updated:
        return "updated";
    case RunEnd::OfferEnded:
        return "offer_ended";
    case RunEnd::NotBootMode:
        return "not_boot_mode";
    case RunEnd::NotStarted:
        return "not_started";
    case RunEnd::InUse:
        return "in_use";
    case RunEnd::Failed:
        return "failed";
    }
    return "unknown";
}

const char* OfferEndName(OfferEnd offer)
{
    switch (offer) {
    case OfferEnd::None:
        return "none";
    case OfferEnd::Confirmed:
        return "confirmed";
    case OfferEnd::NoFileChosen:
        return "no_file_chosen";
    case OfferEnd::NoEntry:
        return "no_entry";
    case OfferEnd::ImageUnreadable:
        return "image_unreadable";
    case OfferEnd::EmptyImage:
        return "empty_image";
    case OfferEnd::NoSecondImage:
        return "no_second_image";
    case OfferEnd::BelowMinimum:
        return "below_minimum";
    case OfferEnd::Declined:
        return "declined";
    case OfferEnd::PackageUnsigned:
        return "package_unsigned";
    case OfferEnd::UnknownSigner:
        return "unknown_signer";
    case OfferEnd::PackageDamaged:
        return "package_damaged";
    case OfferEnd::SimulatedOnly:
        return "simulated_only";
    case OfferEnd::PackageUnreadable:
        return "package_unreadable";
    case OfferEnd::OlderThanController:
        return "older_than_controller";
    }
    return "unknown";
}

const char* FailureReasonName(FailureReason failure)
{
    switch (failure) {
    case FailureReason::None:
        return "none";
    case FailureReason::EraseNotAcknowledged:
        return "erase_not_acknowledged";
    case FailureReason::PackageUnreadable:
        return "package_unreadable";
    case FailureReason::PackageChanged:
        return "package_changed";
    case FailureReason::PieceNotAcknowledged:
        return "piece_not_acknowledged";
    case FailureReason::ImageDiffers:
        return "image_differs";
    case FailureReason::VersionWordNotWritten:
        return "version_word_not_written";
    case FailureReason::ControllerReportedFailure:
        return "controller_reported_failure";
    case FailureReason::ControllerGone:
        return "controller_gone";
    case FailureReason::ControllerSilent:
        return "controller_silent";
    // The one word here that does not follow its enumerator: on the command line there is no
    // window to close.
    case FailureReason::WindowClosed:
        return "interrupted";
    }
    return "unknown";
}

// Picks the code that ranks first in kOrder. An empty list, or one of nothing but successes, gives
// CLI_EXIT_OK.
int WorstExitCode(const std::vector<int>& codes)
{
    // The most severe first: a failed transfer, then the refusals of a
    // package no controller may take (its signature, the demo), a command
    // line that names no one controller, a controller in use (it is there
    // and will be free later), then the outcomes that left their controller
    // as it was; an older firmware refused under --yes ranks just above a
    // cancel.
    static constexpr int kOrder[] = {
        CLI_EXIT_UPDATE_FAILED, CLI_EXIT_SIGNATURE_REFUSED, CLI_EXIT_DEMO_PACKAGE,   CLI_EXIT_USAGE,
        CLI_EXIT_IN_USE,        CLI_EXIT_NO_ACCESS,         CLI_EXIT_NO_CONTROLLER,  CLI_EXIT_BAD_PACKAGE,
        CLI_EXIT_OFFER_REFUSED, CLI_EXIT_OLDER_FIRMWARE,    CLI_EXIT_OFFER_CANCELLED};
    const auto rank = [](int code) {
        const auto at = std::find(std::begin(kOrder), std::end(kOrder), code);
        // A lower rank is more severe. A code missing from the table is put behind the 11 listed
        // ones: 8 gets 8 + 11 = 19, after the cancel at rank 10.
        return at == std::end(kOrder) ? code + static_cast<int>(std::size(kOrder)) : static_cast<int>(at - kOrder);
    };
    int worst = CLI_EXIT_OK;
    for (int code : codes) {
        // Success has no place in kOrder, so it is skipped here and replaced by the first real
        // failure. For 6, 0, 5: 6 is taken (rank 10), 0 is passed over, then 5 (rank 8) wins.
        if (code != CLI_EXIT_OK && (worst == CLI_EXIT_OK || rank(code) < rank(worst)))
            worst = code;
    }
    return worst;
}

// Uses the policy for real controllers, the same one the --version text is based on.
TrustPolicy InfoTrustPolicy(const CliEnvironment& env)
{
    return env.buildTrust(false);
}

// Lays out the check with the same fields whatever the result: a value that does not apply is
// null, and the lists are set to empty arrays first, so a package without signatures shows [] and
// not null.
Json SignatureJson(const PackageCheck& check, const TrustWords& words)
{
    Json signature;
    signature["state"] = SignatureStateName(check.state);
    const std::string keyId = ShownKeyId(check);
    signature["key_id"] = keyId.empty() ? Json(nullptr) : Json(keyId);
    // Whether a key of this build verified key_id; else it is only claimed.
    signature["key_id_verified"] = check.TrustedSigner() != nullptr;
    // The emptiness test must come first, because front() on an empty list is undefined. The
    // trusted signer's key decides if there is one; otherwise the id claimed by the first entry
    // does.
    signature["test_key"] =
        !check.signatures.empty() &&
        IsTestKey(check.TrustedSigner() ? check.TrustedSigner()->keyId : check.signatures.front().keyId);
    // Every signature entry: the key id it names (a claim unless verified),
    // or the format version this build cannot read.
    signature["key_ids"] = Json::array();
    signature["entries"] = Json::array();
    for (const SignatureFinding& finding : check.signatures) {
        Json entry;
        entry["format_version"] = finding.formatVersion;
        // The key id is read only from an entry in the known format; others appear with a null id.
        // So key_ids can be shorter than entries: one readable and one unknown entry give one id
        // and two entries.
        if (finding.formatVersion == SIGNATURE_FORMAT_VERSION) {
            signature["key_ids"].push_back(KeyIdText(finding.keyId));
            entry["key_id"] = KeyIdText(finding.keyId);
            entry["key_known"] = finding.known != nullptr;
            entry["verified"] = finding.verified;
        } else {
            entry["key_id"] = nullptr;
            entry["key_known"] = false;
            entry["verified"] = false;
        }
        signature["entries"].push_back(std::move(entry));
    }
    // The kind of damage is reported only in the Damaged state; in the others the field is null,
    // whatever check.damage holds.
    signature["damage"] = check.state == SignatureState::Damaged ? Json(DamageKindName(check.damage)) : Json(nullptr);
    signature["text"] = SignatureText(check, words);
    return signature;
}

void PrintJson(Console& console, const Json& document)
{
    // Replace, do not throw, on a byte sequence that is not UTF-8 (a path).
    console.Out(document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}
