// update: the window's update from a terminal. One controller (the only one
// present, or the one --device names), or every controller present at once
// (--all): each through its own window logic bound to its path, with its own
// view and worker thread, so that one controller's failure ends only its own
// update.
#include <algorithm>
#include <istream>

#include "app/update_dlg.h"
#include "cli/commands.h"
#include "cli/package_report.h"
#include "cli/progress_board.h"
#include "cli/terminal_view.h"
#include "core/debug_log.h"
#include "core/version_word.h"

namespace {

// How one controller's update ended, in the terminal's words.
struct Conclusion {
    // The kind picks the stream and the "error: " prefix in Tell, and the short word RowNote puts
    // on the progress board.
    enum class Kind { Updated, Cancelled, Error };
    Kind kind = Kind::Error;
    // Together with the kind above, a Conclusion that nobody fills in reads as a failure and not
    // as a success.
    int code = CLI_EXIT_NO_CONTROLLER;
    // The line(s) that tell it, each ending in a newline; errors are printed
    // after "error: ".
    std::string text;
    // The transfer began and stopped: the controller may hold part of an image.
    bool partial = false;
};

// Leaves partial at its default of false; a caller whose transfer had already begun sets it on the
// returned value, as Conclude does for a changed package.
Conclusion Error(int code, std::string text)
{
    return {Conclusion::Kind::Error, code, std::move(text)};
}

// Why a run failed.
std::string FailureText(const RunResult& result)
{
    // Each answer is a fragment without capital, full stop or newline, because Conclude sets it in
    // the middle of a sentence, after the percentage.
    switch (result.failure) {
    case FailureReason::EraseNotAcknowledged:
        return "the controller did not confirm the erase";
    case FailureReason::PackageUnreadable:
        return "the package could not be read";
    case FailureReason::PackageChanged:
        return "the package file changed while it was being written (its bytes are no longer the ones that were "
               "checked)";
    case FailureReason::PieceNotAcknowledged:
        return "the controller stopped acknowledging the image";
    case FailureReason::ImageDiffers:
        return "the image read back from the controller differs from the package";
    case FailureReason::VersionWordNotWritten:
        return "the controller did not take the new version word";
    case FailureReason::ControllerReportedFailure:
        return StringPrintf("the controller reported failure code %u", static_cast<unsigned>(result.controllerCode));
    case FailureReason::ControllerGone:
        return "the controller is gone (unplugged?)";
    case FailureReason::ControllerSilent:
        return "the controller stopped asking for the image";
    case FailureReason::WindowClosed:
        return "interrupted";
    case FailureReason::None:
        break;
    }
    return "reason unknown";
}

// Why a package is refused for its signature, after "error: ".
std::string SignatureRefusalText(const std::string& package, const PackageCheck& check)
{
    // Tested before the signature states: when the bytes could not all be read, nothing can be
    // said about who signed them. ExplainOfferEnd relies on this for its PackageUnreadable case,
    // which comes here with the session's last check.
    if (check.damage == DamageKind::Unreadable)
        return "the package " + package + " could not be read through; nothing was sent to the controller\n";
    if (check.state == SignatureState::SimulatedOnly)
        return "the package " + package +
               " is the demo package: it is signed only by the published test key, and made for the simulated "
               "controller only (it holds no real firmware); nothing was sent to the controller. Use a package that "
               "the maker published for this controller.\n";
    if (check.state == SignatureState::Damaged)
        return "the package " + package + " was " + SignatureText(check) +
               "; nothing was sent to the controller. Get the package again from its maker.\n";
    // Whatever state is left lands here, with SignatureText supplying the words that tell one from
    // another. As in the texts above, exactly one newline ends the message; Update cuts off one
    // character to get its JSON form.
    return "the package " + package + " is " + SignatureText(check) +
           ", and this build takes only packages signed by a key it trusts; nothing was sent to the controller. "
           "Use a package that the maker published.\n";
}

// The offer ended without asking: name what the package lacks for this
// controller, or why the controller does not take its firmware.
Conclusion ExplainOfferEnd(const CUpdateDlg& dlg, const PackageReport& report, OfferEnd offer)
{
    const bool memory = dlg.m_Session.bMemoryProtocol == 1;
    // Package entries are looked up by a different number for each protocol: the product id for
    // the memory protocol, the product code for the other. Conclude makes the same choice when it
    // names the new version, so the two must change together.
    const uint32_t key = memory ? dlg.m_DeviceInfo.ProductId : dlg.m_DeviceInfo.ProductCode;
    const char* keyName = memory ? "product id" : "product code";
    // Null when the package has no entry under this key. The cases that print a version therefore
    // test it and fall back to "?".
    const PackageEntryInfo* entry = report.Find(key);
    switch (offer) {
    case OfferEnd::NoEntry: {
        std::string ids;
        // The separator depends on whether ids is still empty: entries with Id 0x10 and 0x20 give
        // "0x0010, 0x0020", with no comma at either end.
        for (const auto& e : report.entries)
            ids += StringPrintf("%s0x%04x", ids.empty() ? "" : ", ", e.header.Id);
        return Error(CLI_EXIT_BAD_PACKAGE,
                     StringPrintf("the package holds no image for this controller (%s 0x%04x); it holds Id %s\n",
                                  keyName, key, ids.c_str()));
    }
    case OfferEnd::EmptyImage:
        return Error(CLI_EXIT_BAD_PACKAGE,
                     StringPrintf("the package's image for this controller (Id 0x%04x) is empty\n", key));
    case OfferEnd::NoSecondImage:
        return Error(CLI_EXIT_BAD_PACKAGE,
                     StringPrintf("this controller (%s 0x%04x) needs a second image (Id 0x%04x), and the package "
                                  "holds none\n",
                                  keyName, key, SECOND_IMAGE_ID));
    case OfferEnd::ImageUnreadable:
        return Error(CLI_EXIT_BAD_PACKAGE,
                     StringPrintf("the package's image for this controller (Id 0x%04x) cannot be read\n", key));
    case OfferEnd::BelowMinimum: {
        const std::string offered = entry ? VersionText(entry->header.Version, entry->header.Beta) : "?";
        return Error(CLI_EXIT_OFFER_REFUSED,
                     StringPrintf("the controller (product code 0x%04x, hardware revision %u) refuses firmware %s: it "
                                  "is older than the lowest release this hardware accepts\n",
                                  key, static_cast<unsigned>(dlg.m_DeviceInfo.HardwareRevision), offered.c_str()));
    }
    // The words can speak of --yes because both UpdateOne and UpdateAll set refuseOlderFirmware
    // just when --yes is given without --allow-older.
    case OfferEnd::OlderThanController: {
        const std::string offered = entry ? VersionText(entry->header.Version, entry->header.Beta) : "?";
        return Error(CLI_EXIT_OLDER_FIRMWARE,
                     "the package's firmware " + offered + " is older than the controller's " +
                         VersionWordText(dlg.m_Session.dwDeviceVersion.load()) +
                         ", and --yes does not go back to an older firmware; nothing was sent to the controller. "
                         "Pass --allow-older to write it anyway, or leave out --yes to be asked.\n");
    }
    case OfferEnd::NoFileChosen:
        return Error(CLI_EXIT_USAGE, "no package was chosen\n");
    case OfferEnd::PackageUnsigned:
    case OfferEnd::UnknownSigner:
    case OfferEnd::PackageDamaged:
        // The session's own check of the file it opened for this controller.
        return Error(CLI_EXIT_SIGNATURE_REFUSED,
                     SignatureRefusalText(dlg.m_Session.updateJob.PackagePath, dlg.m_Session.lastCheck));
    case OfferEnd::SimulatedOnly:
        return Error(CLI_EXIT_DEMO_PACKAGE,
                     SignatureRefusalText(dlg.m_Session.updateJob.PackagePath, dlg.m_Session.lastCheck));
    case OfferEnd::PackageUnreadable:
        // A read error says nothing of a signature: the file is bad as any file.
        return Error(CLI_EXIT_BAD_PACKAGE,
                     SignatureRefusalText(dlg.m_Session.updateJob.PackagePath, dlg.m_Session.lastCheck));
    // Conclude turns Declined into a cancellation before it calls this function, so these values
    // have no explanation of their own and share the general text below.
    case OfferEnd::None:
    case OfferEnd::Confirmed:
    case OfferEnd::Declined:
        break;
    }
    return Error(CLI_EXIT_OFFER_REFUSED, "the update offer was refused\n");
}

// Another copy of the tool talks to the controller, or other programs have
// it open (holders): its version query or the update was refused before
// anything was sent.
Conclusion InUseConclusion(const std::string& path, const std::vector<NodeHolder>& holders)
{
    return Error(
        CLI_EXIT_IN_USE,
        "the controller at " + path + " is " + InUseWords(holders) + "; nothing was sent to it. " +
            (holders.empty() ? "Try again when that copy is done.\n" : "Close that program, then try again.\n"));
}
// The one place where how a run ended becomes an exit code and its words.
// cancelReason: why the confirmation was answered Cancel.
Conclusion Conclude(const RunResult& result, const CUpdateDlg& dlg, const PackageReport& report, uint32_t versionBefore,
                    uint32_t highestProgress, const std::string& cancelReason)
{
    // Expects a run that is over, or one refused before its worker was started, as when
    // UpdateAll's question is answered no. The result says how it ended; the session and the
    // package report supply the details for the words.
    switch (result.end) {
    case RunEnd::Updated: {
        const bool memory = dlg.m_Session.bMemoryProtocol == 1;
        // The new version is taken from the package's entry and not asked of the controller again.
        // Without a matching entry the text shows "?" and the outcome still counts as updated.
        std::string to = "?";
        const uint32_t key = memory ? dlg.m_DeviceInfo.ProductId : dlg.m_DeviceInfo.ProductCode;
        if (const PackageEntryInfo* entry = report.Find(key))
            to = VersionText(entry->header.Version, entry->header.Beta);
        // A blank version word means there was no firmware before, so the line reads "firmware
        // none -> ..." and no attempt is made to format the blank value as a version.
        const std::string from = versionBefore == VERSION_BLANK ? "none" : VersionWordText(versionBefore);
        return {Conclusion::Kind::Updated, CLI_EXIT_OK, "Updated: firmware " + from + " -> " + to + "\n"};
    }
    case RunEnd::NotBootMode:
        return Error(CLI_EXIT_UPDATE_FAILED, "the controller is not in its boot mode:\n" + InstructionsIndented());
    case RunEnd::OfferEnded:
        // A refusal by the user is no error: it gets its own kind and exit code. The other ways an
        // offer can end are explained as errors.
        if (result.offer == OfferEnd::Declined)
            return {Conclusion::Kind::Cancelled, CLI_EXIT_OFFER_CANCELLED, "Update cancelled: " + cancelReason + "\n"};
        return ExplainOfferEnd(dlg, report, result.offer);
    case RunEnd::Failed:
        // With no offer result the run failed before the offer was settled, so a percentage and a
        // warning about partial firmware would mislead here.
        if (result.offer == OfferEnd::None)
            return Error(CLI_EXIT_UPDATE_FAILED,
                         "the controller did not take up the update (it never identified itself)\n");
        if (result.failure == FailureReason::PackageChanged) {
            // Not the controller's failure: the file is no longer the one
            // whose signature was checked, so the rest of it was not sent.
            Conclusion changed = Error(
                CLI_EXIT_SIGNATURE_REFUSED,
                StringPrintf("the update stopped at %u%%: %s; the controller may hold a partial firmware: run the "
                             "update again from a package that nothing writes to meanwhile\n",
                             highestProgress, FailureText(result).c_str()));
            // The exit code here speaks of the signature, so this flag is what lets RowNote show
            // "FAILED" and not "not updated", although part of the image may already be on the
            // controller.
            changed.partial = true;
            return changed;
        }
        // RowNote recognises this exit code by itself, so partial stays false on this path. Code
        // that wants to know whether a transfer broke off must look at both the code and the flag.
        return Error(CLI_EXIT_UPDATE_FAILED,
                     StringPrintf("the update failed at %u%%: %s; the controller may hold a partial firmware: run the "
                                  "update again\n",
                                  highestProgress, FailureText(result).c_str()));
    case RunEnd::InUse:
        return InUseConclusion(dlg.m_Hid.m_DevicePath, dlg.m_Hid.Holders());
    case RunEnd::NotStarted:
    case RunEnd::None:
        break;
    }
    return Error(CLI_EXIT_NO_CONTROLLER,
                 "the controller at " + dlg.m_Hid.m_DevicePath + " could not be opened for the update\n");
}

// Used when start-up has finished, the version is still pending, and the last open did not fail
// because the controller was in use.
Conclusion NoVersionConclusion(const std::string& path)
{
    return Error(CLI_EXIT_NO_CONTROLLER, "the controller at " + path +
                                             " does not report its firmware version. Is it in its boot mode?\n" +
                                             InstructionsIndented());
}

// Each line of text after prefix.
std::string Prefixed(const std::string& prefix, const std::string& text)
{
    // UpdateOne passes an empty prefix, since with one controller its lines need no name in front.
    if (prefix.empty())
        return text;
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Just past the newline, so each piece keeps its own line end. With prefix "A: " and text
        // "x\ny\n", the pieces are [0, 2) and [2, 4), giving "A: x\nA: y\n". A last line without a
        // newline is taken up to the end of the text, and empty text gives no line at all.
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        out += prefix + text.substr(start, stop - start);
        start = stop;
    }
    return out;
}

// Tells the conclusion: the success on the text stream, the rest on stderr.
void Tell(Console& console, const Conclusion& conclusion, const std::string& prefix)
{
    switch (conclusion.kind) {
    case Conclusion::Kind::Updated:
        console.Text(Prefixed(prefix, conclusion.text));
        break;
    case Conclusion::Kind::Cancelled:
        console.Err(Prefixed(prefix, conclusion.text));
        break;
    case Conclusion::Kind::Error:
        // "error: " joins the text before the lines are prefixed, so it appears once, on the first
        // line, while the path prefix is repeated on the lines that follow, such as the boot mode
        // instructions.
        console.Err(Prefixed(prefix, "error: " + conclusion.text));
        break;
    }
}

// One controller's record in the --json document.
Json ControllerRecord(const std::string& path, const char* protocol, std::optional<uint32_t> versionBefore,
                      const RunResult& result, const Conclusion& conclusion, uint32_t highestProgress)
{
    Json record;
    record["path"] = path;
    // A null protocol pointer becomes a JSON null, so the key is present in either case.
    record["protocol"] = protocol ? Json(protocol) : Json(nullptr);
    // null: no firmware version (blank) or none reported.
    if (versionBefore && *versionBefore != VERSION_BLANK && *versionBefore != VERSION_PENDING)
        record["version_before"] = VersionWordText(*versionBefore);
    else
        record["version_before"] = nullptr;
    record["outcome"] = {{"end", RunEndName(result.end)},
                         {"offer", OfferEndName(result.offer)},
                         {"failure", FailureReasonName(result.failure)}};
    // The key exists just for this failure; readers of the document must not expect
    // controller_code elsewhere.
    if (result.failure == FailureReason::ControllerReportedFailure)
        record["outcome"]["controller_code"] = result.controllerCode;
    record["progress"] = highestProgress;
    record["exit_code"] = conclusion.code;
    std::string message = conclusion.text;
    // The text ends in newlines meant for the terminal. Those at the end are dropped, while
    // newlines inside a message of several lines stay. The empty test must come first, as back()
    // on an empty string is undefined.
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    record["message"] = message;
    return record;
}

struct Candidate {
    std::string path;
    bool memory = false;
};

// The accepted controllers present that can be opened, in enumeration order:
// those an update could take. (The connection each opens is closed at once.)
std::vector<Candidate> OpenableControllers(HidBackend& backend)
{
    std::vector<Candidate> candidates;
    for (const auto& info : backend.Enumerate()) {
        // Looked up before the open below, so devices that are not on the accepted list are never
        // opened by this scan. When tracing is on, the trial opens show up in the trace as well.
        const AcceptedDevice* device = FindAcceptedDevice(info.vendorId, info.productId);
        if (device && backend.Open(info.path))
            candidates.push_back({info.path, device->memoryProtocol == 1});
    }
    return candidates;
}

// ---- one controller ----

int UpdateOne(const CliOptions& options, CliEnvironment& env, HidBackend& backend, const PackageReport& report,
              const std::string& onlyPath, Json& document)
{
    // Runs start-up, update and conclusion in a straight line on this thread, with the worker in
    // between. The exit code returned is also the one in the controller's record; when no
    // controller can be opened there is no record, just an "error" in the document.
    Console& console = env.console;
    TerminalView view(console, {.assumeYes = options.yes, .quiet = false, .packagePath = options.package});
    CUpdateDlg dlg(view, backend, env.clock);
    dlg.m_Session.trust = env.buildTrust(backend.Simulated());
    // With --yes there is nobody to ask about going back to an older firmware, so the session must
    // refuse by itself unless --allow-older was given. Without --yes this stays false and the user
    // is asked.
    dlg.m_Session.refuseOlderFirmware = options.yes && !options.allowOlder;
    // The path, the trust and the rule on older firmware are all set before OnInitDialog, because
    // the presence, path and version read below are what that call leaves behind.
    dlg.m_Hid.m_OnlyPath = onlyPath;
    dlg.OnInitDialog();
    if (dlg.m_Hid.m_Present != 1) {
        document["error"] = "no controller that can be opened";
        return ReportNoController(env, backend);
    }

    const std::string path = dlg.m_Hid.m_DevicePath;
    const char* protocol = ProtocolWord(dlg.m_Session.bMemoryProtocol == 1);
    console.Text("Controller " + path + " (" + protocol + " protocol)\n");
    // Copied before the update starts, so that "from" in the final message and version_before in
    // the record are the version found at start-up, whatever the session's value becomes during
    // the run.
    const uint32_t versionBefore = dlg.m_Session.dwDeviceVersion.load();
    // Still pending after start-up means that no version came back, so the update is not started.
    // The record gets no version, which ControllerRecord writes as null.
    if (versionBefore == VERSION_PENDING) {
        const bool inUse = dlg.m_Hid.LastOpen() == OpenResult::InUse;
        const Conclusion conclusion = inUse ? InUseConclusion(path, dlg.m_Hid.Holders()) : NoVersionConclusion(path);
        // No run has taken place, so a result is made up for the record: InUse shows as the way it
        // ended, and otherwise the fields keep their defaults.
        const RunResult result = inUse ? RunResult{RunEnd::InUse} : RunResult{};
        Tell(console, conclusion, "");
        document["controllers"].push_back(ControllerRecord(path, protocol, std::nullopt, result, conclusion, 0));
        return conclusion.code;
    }

    // The worker calls the view from its own thread; the terminal has nothing
    // else to do meanwhile.
    dlg.OnUsbUpdateClicked();
    // The worker must be done before lastRun and the view's progress are read. What it posted to
    // the view is then run on this thread, and the progress line is ended before Tell prints the
    // conclusion.
    dlg.WaitForWorker();
    view.RunPosted();
    view.EndProgressLine();

    const RunResult result = dlg.m_Session.lastRun;
    const Conclusion conclusion =
        Conclude(result, dlg, report, versionBefore, view.HighestProgress(), view.CancelReason());
    Tell(console, conclusion, "");
    document["controllers"].push_back(
        ControllerRecord(path, protocol, versionBefore, result, conclusion, view.HighestProgress()));
    return conclusion.code;
}

// ---- every controller at once ----

struct Target {
    Candidate candidate;
    // Declared before dlg on purpose: members are destroyed in reverse order, so the dialog that
    // was built on this view goes first.
    std::unique_ptr<TerminalView> view;
    std::unique_ptr<CUpdateDlg> dlg;
    // Set for the controllers that go into ready and empty for the rest. ConfirmAll and the calls
    // of Conclude dereference it without a test, so nothing may enter ready without a version.
    std::optional<uint32_t> versionBefore;
    RunResult result;
    std::optional<Conclusion> conclusion; // set once it has ended (or never started)
    bool told = false;                    // its conclusion was already said
};

std::string RowNote(const Conclusion& conclusion)
{
    switch (conclusion.kind) {
    case Conclusion::Kind::Updated:
        return "updated";
    case Conclusion::Kind::Cancelled:
        return "cancelled";
    case Conclusion::Kind::Error:
        break;
    }
    // "FAILED" is kept for updates that went wrong once under way. A package without an image for
    // the controller gives "not updated", whereas a package that changed during the transfer gives
    // "FAILED" through partial, despite its signature exit code.
    return conclusion.code == CLI_EXIT_UPDATE_FAILED || conclusion.partial ? "FAILED" : "not updated";
}

// Asks once for all the controllers ready to update; "" when confirmed,
// else why not.
std::string ConfirmAll(Console& console, const std::vector<Target*>& ready, const std::string& package)
{
    // Checked before anything is printed, so a script without --yes gets a reason at once and no
    // question that would wait for input.
    if (!console.inputIsTerminal)
        return "standard input is not a terminal, so nobody can confirm: pass --yes to update without asking";
    std::string question = "The package " + package + " is about to be written to:\n";
    for (const Target* target : ready) {
        const uint32_t version = *target->versionBefore;
        question += "  " + target->candidate.path + "  " + ProtocolWord(target->candidate.memory) +
                    " protocol  firmware " + (version == VERSION_BLANK ? "none" : VersionWordText(version)) + "\n";
    }
    question += StringPrintf("Update %s now? [y/N] ", ready.size() == 1 ? "this controller" : "these controllers");
    console.Text(question);
    std::string line;
    // An answer that ends at end of input without a newline, such as a bare "y", still counts as
    // read; getline fails only when there was nothing to extract.
    const bool got = static_cast<bool>(std::getline(console.in, line));
    // At end of input nobody pressed Enter, so the cursor is still behind the question; the
    // newline keeps the cancellation message off that line.
    if (!got)
        console.Text("\n");
    if (got && TerminalView::IsYes(line))
        return {};
    return got ? "the update was not confirmed" : "no answer (end of input)";
}

// Works in phases: start up the controllers one after another, ask once, start all the workers,
// wait for them, then report in enumeration order. A controller that drops out in an early phase
// gets its conclusion there and is skipped by the later ones, but still counts in the report and
// the exit code.
int UpdateAll(const CliOptions& options, CliEnvironment& env, HidBackend& backend, const PackageReport& report,
              const std::vector<Candidate>& candidates, Json& document)
{
    Console& console = env.console;
    std::vector<std::string> paths;
    // Index i means the same controller in candidates, in the board's rows and in targets. The
    // notes set on the board below depend on that.
    for (const Candidate& candidate : candidates)
        paths.push_back(candidate.path);
    ProgressBoard board(console, paths);

    // Each controller: its own view (a row of the board) and its own window
    // logic, bound to its path; start-up asks it for its version.
    std::vector<Target> targets(candidates.size());
    // Holds pointers into targets, which is created at its full size and must not grow or be
    // reordered afterwards: that would leave these pointers dangling and spoil the row computed
    // from them further down.
    std::vector<Target*> ready;
    for (size_t i = 0; i < candidates.size(); ++i) {
        Target& target = targets[i];
        target.candidate = candidates[i];
        // assumeYes is false even under --yes. The consent reaches the view later through
        // AssumeConfirmed, with a note that tells whether --yes or the shared question gave it.
        target.view = std::make_unique<TerminalView>(
            console,
            TerminalView::Options{
                .assumeYes = false, .quiet = false, .packagePath = options.package, .board = &board, .row = i});
        target.dlg = std::make_unique<CUpdateDlg>(*target.view, backend, env.clock);
        target.dlg->m_Session.trust = env.buildTrust(backend.Simulated());
        // Only --yes confirms on the user's behalf; the question of --all
        // shows each controller's version beside the package.
        target.dlg->m_Session.refuseOlderFirmware = options.yes && !options.allowOlder;
        target.dlg->m_Hid.m_OnlyPath = target.candidate.path;
        target.dlg->OnInitDialog();
        // The controller could be opened when the candidates were listed, but may have been
        // unplugged or taken since then, so presence is checked again for this one path.
        if (target.dlg->m_Hid.m_Present != 1) {
            target.conclusion = Error(CLI_EXIT_NO_CONTROLLER, "the controller at " + target.candidate.path +
                                                                  " could not be opened for the update\n");
        } else if (target.dlg->m_Session.dwDeviceVersion == VERSION_PENDING) {
            const bool inUse = target.dlg->m_Hid.LastOpen() == OpenResult::InUse;
            target.conclusion = inUse ? InUseConclusion(target.candidate.path, target.dlg->m_Hid.Holders())
                                      : NoVersionConclusion(target.candidate.path);
            if (inUse)
                target.result = RunResult{RunEnd::InUse};
        } else {
            target.versionBefore = target.dlg->m_Session.dwDeviceVersion.load();
            ready.push_back(&target);
        }
        // Controllers that are already out get their note before the board starts; the ready ones
        // get theirs when their run has been concluded.
        if (target.conclusion)
            board.SetNote(i, RowNote(*target.conclusion));
    }

    // One confirmation for all: several workers cannot each ask on one terminal.
    std::string note = "Confirmed by --yes.";
    if (!ready.empty() && !options.yes) {
        const std::string refusal = ConfirmAll(console, ready, options.package);
        if (!refusal.empty()) {
            console.Err("Update cancelled: " + refusal + "\n");
            // The refusal is printed once, above, for all of them. Each controller still gets a
            // declined result and a conclusion, so that its record and exit code are right, and
            // told keeps the report below from repeating the message.
            for (Target* target : ready) {
                target->result = RunResult{RunEnd::OfferEnded, OfferEnd::Declined};
                target->conclusion = Conclude(target->result, *target->dlg, report, *target->versionBefore, 0, refusal);
                target->told = true;
            }
            // With ready empty, the block that starts the workers is skipped and control goes
            // straight to the report.
            ready.clear();
        }
        note = "Confirmed for all.";
    }

    if (!ready.empty()) {
        // Done for all the views before the first worker starts, because a worker that reached its
        // offer in an unconfirmed view would have to ask on the shared terminal.
        for (Target* target : ready)
            target->view->AssumeConfirmed(note);
        board.Start();
        // A loop of its own, separate from the waiting below: this is what makes the updates run
        // side by side. Waiting inside this loop would turn them into one after another.
        for (Target* target : ready)
            target->dlg->OnUsbUpdateClicked();
        // Waits in list order, so a controller that finishes early gets its final note only after
        // those before it are done. One that failed does not stop the loop, and the others run to
        // their own end.
        for (Target* target : ready) {
            target->dlg->WaitForWorker();
            target->view->RunPosted();
            target->result = target->dlg->m_Session.lastRun;
            target->conclusion = Conclude(target->result, *target->dlg, report, *target->versionBefore,
                                          target->view->HighestProgress(), target->view->CancelReason());
            // The distance from the start of targets is the board row. If controllers 0 and 1
            // dropped out, the first entry of ready points at targets[2] and its note goes to row
            // 2, not row 0.
            board.SetNote(static_cast<size_t>(target - targets.data()), RowNote(*target->conclusion));
        }
        // Stopped before the conclusions are told, so that the board is no longer being drawn when
        // those lines are printed.
        board.Stop();
    }

    std::vector<int> codes;
    int updated = 0;
    for (const Target& target : targets) {
        // By now every target has a conclusion: from start-up if it was not ready, otherwise from
        // the refusal or from its finished run. A new path through this function must keep that
        // true, as the optional is dereferenced untested.
        const Conclusion& conclusion = *target.conclusion;
        if (!target.told)
            Tell(console, conclusion, target.candidate.path + ": ");
        codes.push_back(conclusion.code);
        // The comparison adds 1 for an updated controller and 0 for any other.
        updated += conclusion.kind == Conclusion::Kind::Updated;
        document["controllers"].push_back(ControllerRecord(target.candidate.path, ProtocolWord(target.candidate.memory),
                                                           target.versionBefore, target.result, conclusion,
                                                           target.view->HighestProgress()));
    }
    console.Text(
        StringPrintf("Updated %d of %zu controller%s.\n", updated, targets.size(), targets.size() == 1 ? "" : "s"));
    // Holds one code per controller and is never empty, since Update returns before calling here
    // when there are no candidates.
    return WorstExitCode(codes);
}

// Judges the package first and chooses the controllers second, so a refused package ends the
// command before any controller is opened. Refusals made here leave "controllers" an empty array
// and put the reason under "error".
int Update(const CliOptions& options, CliEnvironment& env, Json& document)
{
    Console& console = env.console;
    auto devices = OpenDevices(options, env);
    if (!devices) {
        document["error"] = "the devices cannot be reached";
        return CLI_EXIT_NO_CONTROLLER;
    }
    TracingBackend& backend = *devices->backend;

    // A damaged package, and one this build does not take, are refused
    // before any device is touched: judged by the trust the controllers'
    // sessions hold (each session checks its own open file again at its
    // offer).
    const TrustPolicy trust = env.buildTrust(backend.Simulated());
    const PackageCheck check = CheckPackage(options.package, trust);
    const PackageReport report = ReportOfScan(check.scan);
    // Two ways of being unreadable share one exit code: the scan did not get through and carries
    // its own reason, or it did and the check then met a read error.
    if (!check.scan.readable || check.damage == DamageKind::Unreadable) {
        // A read error says nothing of a signature: the file is bad as any file.
        const std::string why = check.scan.readable ? "it cannot be read through" : check.scan.openError;
        console.Err("error: cannot read the package " + options.package + ": " + why + "\n");
        document["error"] = "cannot read the package: " + why;
        return CLI_EXIT_BAD_PACKAGE;
    }
    document["signature"] = SignatureJson(check);
    // The demo, and no simulated controller to take it: refused before any
    // device is touched, in every build, with a code of its own.
    const bool demo = check.state == SignatureState::SimulatedOnly && !check.Admitted(trust);
    // A structural fault takes precedence over a missing or unknown signature: an unsigned package
    // with a fault goes on to the next test and is reported as damaged, while an unsigned one
    // without a fault is refused here. The demo package and a damaged signature are refused here
    // whether or not there is a fault.
    if (demo || check.state == SignatureState::Damaged || (!report.fault && !check.Admitted(trust))) {
        const std::string text = SignatureRefusalText(options.package, check);
        console.Err("error: " + text);
        // Drops the single newline that ends each refusal text, as the JSON string should not
        // carry it.
        document["error"] = text.substr(0, text.size() - 1);
        return demo ? CLI_EXIT_DEMO_PACKAGE : CLI_EXIT_SIGNATURE_REFUSED;
    }
    if (report.fault) {
        console.Err("error: the package " + options.package + " is damaged: " + *report.fault + "\n");
        document["error"] = "the package is damaged: " + *report.fault;
        return CLI_EXIT_BAD_PACKAGE;
    }
    console.Text("Package " + options.package + ": " + SignatureText(check) + "\n");

    if (!options.device.empty()) {
        const auto present = backend.Enumerate();
        // Both conditions must hold for the same device: a path that exists but belongs to
        // something other than an accepted controller counts as unknown, and the message then
        // lists the accepted ones that are present.
        const bool known = std::any_of(present.begin(), present.end(), [&](const HidInterfaceInfo& info) {
            return SameInterfacePath(info.path, options.device) && FindAcceptedDevice(info.vendorId, info.productId);
        });
        if (!known) {
            std::string text = "error: no controller at " + options.device;
            std::string names;
            for (const auto& info : present) {
                if (FindAcceptedDevice(info.vendorId, info.productId))
                    names += (names.empty() ? "" : ", ") + info.path;
            }
            console.Err(text + (names.empty() ? "; none is present\n" : "; present: " + names + "\n"));
            document["error"] = "no controller at " + options.device;
            return CLI_EXIT_NO_CONTROLLER;
        }
        return UpdateOne(options, env, backend, report, options.device, document);
    }

    const std::vector<Candidate> candidates = OpenableControllers(backend);
    // Tested before the count below, so that several controllers are an error only when the user
    // has neither named one nor asked for all.
    if (options.all) {
        if (candidates.empty()) {
            document["error"] = "no controller that can be opened";
            return ReportNoController(env, backend);
        }
        return UpdateAll(options, env, backend, report, candidates, document);
    }
    if (candidates.size() > 1) {
        std::string text = StringPrintf("error: %zu controllers are present; name one with --device PATH, or "
                                        "update them all with --all:\n",
                                        candidates.size());
        // The same list as in the message, with path and protocol as separate fields, so a script
        // can pick a path for --device without parsing the text.
        Json names = Json::array();
        for (const Candidate& candidate : candidates) {
            text += "  " + candidate.path + "  " + ProtocolWord(candidate.memory) + " protocol\n";
            names.push_back({{"path", candidate.path}, {"protocol", ProtocolWord(candidate.memory)}});
        }
        console.Err(text);
        document["error"] = "several controllers are present: name one with --device, or pass --all";
        document["candidates"] = std::move(names);
        return CLI_EXIT_USAGE;
    }
    // One (or none): the window's own choice, the first that opens.
    return UpdateOne(options, env, backend, report, std::string(), document);
}

} // namespace

int RunUpdate(const CliOptions& options, CliEnvironment& env)
{
    Json document;
    document["package"] = options.package;
    // Created up front, so a command that ends before reaching any controller still prints an
    // empty array and not a missing key.
    document["controllers"] = Json::array();
    const int code = Update(options, env, document);
    if (options.json) {
        // Added last, when the code is known; it is the same value the function returns, so
        // document and process agree.
        document["exit_code"] = code;
        PrintJson(env.console, document);
    }
    return code;
}
