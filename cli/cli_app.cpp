#include "cli/cli_app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "cli/package_report.h"
#include "cli/simulation.h"
#include "cli/terminal_view.h"
#include "cli/tracing_backend.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "device/chid.h"
#include "package/package.h"

#ifndef VELTRA_VERSION
#define VELTRA_VERSION "unknown"
#endif

namespace {

constexpr const char* kExitCodes = R"(Exit codes:
  0  updated (list, info: nothing wrong)
  1  update failed (transfer failed, controller reported a failure or went quiet)
  2  command-line error
  3  no controller (none found, none that can be opened, or none that answers)
  4  bad package (cannot be read, damaged, or holds no image for the controller)
  5  offer refused (the controller does not take the package's firmware)
  6  offer cancelled (not confirmed; without a terminal, pass --yes))";

struct Options {
    bool trace = false;
    bool verbose = false;
    std::string lang;
    bool simulate = false;
    SimulationOptions sim;
    std::string simProductId;
    std::string package;
    bool yes = false;
};

// The device set a command works on, wrapped so that reports can be traced.
struct Devices {
    std::unique_ptr<HidBackend> owned;
    std::unique_ptr<TracingBackend> backend;
};

class LanguageScope {
public:
    explicit LanguageScope(const std::string& lang)
    {
        if (lang == "zh")
            SetUiLanguageOverride(LANG_ZH_CN);
        else if (lang == "en")
            SetUiLanguageOverride(LANG_EN_US);
    }
    ~LanguageScope() { SetUiLanguageOverride(std::nullopt); }
};

class DebugSinkScope {
public:
    DebugSinkScope(Console& console, bool verbose)
    {
        if (verbose)
            m_Previous = SetDebugSink([&console](std::string_view line) { console.Err(line); });
        else
            m_Previous = SetDebugSink([](std::string_view) {});
    }
    ~DebugSinkScope() { SetDebugSink(m_Previous); }

private:
    DebugSink m_Previous;
};

std::string Hex16(uint32_t value)
{
    return StringPrintf("%04x", value);
}

std::string ProtocolName(const AcceptedDevice& device)
{
    return device.memoryProtocol ? "memory protocol" : "packet protocol";
}

// Why a run failed, in the terminal's words.
std::string FailureText(const RunResult& result)
{
    switch (result.failure) {
    case FailureReason::EraseNotAcknowledged:
        return "the controller did not confirm the erase";
    case FailureReason::PackageUnreadable:
        return "the package could not be read";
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

std::string InstructionsIndented()
{
    std::string text = TerminalView::CleanText(LoadLocalText(14));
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

// ---- access to the controller's node ----

std::string UdevFix(const CliEnvironment& env)
{
    const AccessFix fix = FindAccessFix({env.udevRuleDirs, env.builtUdevRule});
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

std::string DescribeAccessProblem(const AccessProblem& problem)
{
    return StringPrintf("%s  %s:%s  %s  cannot be opened: %s\n", problem.info.path.c_str(),
                        Hex16(problem.info.vendorId).c_str(), Hex16(problem.info.productId).c_str(),
                        ProtocolName(*problem.device).c_str(), problem.reason.c_str());
}

// ---- commands ----

std::optional<Devices> OpenDevices(const Options& options, CliEnvironment& env)
{
    Devices devices;
    if (options.simulate) {
        std::string error;
        devices.owned = MakeSimulation(options.sim, env.clock, &error);
        if (!devices.owned) {
            env.console.Err("error: " + error + "\n");
            return std::nullopt;
        }
    } else {
        devices.owned = env.openHardware ? env.openHardware() : nullptr;
        if (!devices.owned) {
            env.console.Err("error: the machine's HID devices cannot be reached\n");
            return std::nullopt;
        }
    }
    devices.backend = std::make_unique<TracingBackend>(*devices.owned, env.clock,
                                                       options.trace ? &env.console : nullptr);
    return devices;
}

int ReportNoController(CliEnvironment& env, HidBackend& backend)
{
    Console& console = env.console;
    const auto problems = FindAccessProblems(backend);
    if (problems.empty()) {
        console.Err("error: no controller found. Start it in its boot mode and connect it:\n" +
                    InstructionsIndented());
        return CLI_EXIT_NO_CONTROLLER;
    }
    console.Err("error: a controller is connected but cannot be opened:\n");
    for (const auto& problem : problems)
        console.Err("  " + DescribeAccessProblem(problem));
    console.Err(UdevFix(env));
    return CLI_EXIT_NO_CONTROLLER;
}

int RunList(const Options& options, CliEnvironment& env)
{
    Console& console = env.console;
    auto devices = OpenDevices(options, env);
    if (!devices)
        return CLI_EXIT_NO_CONTROLLER;
    HidBackend& backend = *devices->backend;

    // The version comes from the window's own start-up: probe, open, query.
    TerminalView view(console, {.assumeYes = false, .quiet = true, .packagePath = std::nullopt});
    CUpdateDlg dlg(view, backend, env.clock);
    dlg.OnInitDialog();
    const std::string queried = dlg.m_Hid.m_Present == 1 ? dlg.m_Hid.m_DevicePath : std::string();
    const uint32_t version = dlg.m_Session.dwDeviceVersion.load();

    int usable = 0;
    int others = 0;
    bool accessProblem = false;
    for (const auto& info : backend.Enumerate()) {
        const AcceptedDevice* device = FindAcceptedDevice(info.vendorId, info.productId);
        if (!device) {
            ++others;
            continue;
        }
        std::string line = StringPrintf("%s  %s:%s  %s", info.path.c_str(), Hex16(info.vendorId).c_str(),
                                        Hex16(info.productId).c_str(), ProtocolName(*device).c_str());
        if (info.path == queried) {
            ++usable;
            if (device->memoryProtocol && version != VERSION_PENDING)
                line += StringPrintf("  product id 0x%04x", dlg.m_DeviceInfo.ProductId);
            if (version == VERSION_PENDING)
                line += "  firmware: no answer (is it in its boot mode?)";
            else if (version == VERSION_BLANK)
                line += "  firmware: none (the controller holds no firmware version)";
            else
                line += "  firmware " + VersionWordText(version);
            console.Out(line + "\n");
            continue;
        }
        std::string reason;
        if (backend.Open(info.path, &reason)) {
            ++usable;
            console.Out(line + "  firmware: not read (only the first controller is queried)\n");
        } else {
            accessProblem = true;
            console.Out(line + "  cannot be opened: " + (reason.empty() ? "reason unknown" : reason) + "\n");
        }
    }
    if (accessProblem)
        console.Out(UdevFix(env));
    if (usable == 0 && !accessProblem)
        console.Out("No controller found. Start it in its boot mode and connect it:\n" + InstructionsIndented());
    if (others > 0)
        console.Out(StringPrintf("(%d other HID interface%s not shown)\n", others, others == 1 ? "" : "s"));
    return usable > 0 ? CLI_EXIT_OK : CLI_EXIT_NO_CONTROLLER;
}

int RunInfo(const Options& options, CliEnvironment& env)
{
    Console& console = env.console;
    const PackageReport report = InspectPackage(options.package);
    if (!report.readable) {
        console.Err("error: cannot read the package " + options.package + ": " + report.openError + "\n");
        return CLI_EXIT_BAD_PACKAGE;
    }
    console.Out(StringPrintf("Package %s: %lld bytes, %zu entr%s\n", options.package.c_str(),
                             static_cast<long long>(report.length), report.entries.size(),
                             report.entries.size() == 1 ? "y" : "ies"));
    if (!report.entries.empty())
        console.Out("  offset      Id          version       address     size\n");
    for (const auto& entry : report.entries) {
        const FirmwareEntryHeader& h = entry.header;
        std::string line = StringPrintf("  0x%08llx  0x%08x  %-12s  0x%08x  %u", static_cast<unsigned long long>(entry.offset),
                                        h.Id, VersionText(h.Version, h.Beta).c_str(), h.Address, h.Size);
        const PackageEntryInfo* first = report.Find(h.Id);
        if (first != &entry)
            line += StringPrintf("  (unused: the entry at 0x%llx has the same Id)",
                                 static_cast<unsigned long long>(first->offset));
        else if (h.Size == 0)
            line += "  (empty image: never offered)";
        console.Out(line + "\n");
    }
    if (report.fault) {
        console.Out("fault: " + *report.fault + "\n");
        return CLI_EXIT_BAD_PACKAGE;
    }
    console.Out("No structural fault.\n");
    return CLI_EXIT_OK;
}

// The offer ended without asking: name what the package lacks for this
// controller, or why the controller does not take its firmware.
int ExplainOfferEnd(CliEnvironment& env, const CUpdateDlg& dlg, const PackageReport& report, OfferEnd offer)
{
    Console& console = env.console;
    const bool memory = dlg.m_Session.bMemoryProtocol == 1;
    const uint32_t key = memory ? dlg.m_DeviceInfo.ProductId : dlg.m_DeviceInfo.ProductCode;
    const char* keyName = memory ? "product id" : "product code";
    const PackageEntryInfo* entry = report.Find(key);
    switch (offer) {
    case OfferEnd::NoEntry: {
        std::string ids;
        for (const auto& e : report.entries)
            ids += StringPrintf("%s0x%04x", ids.empty() ? "" : ", ", e.header.Id);
        console.Err(StringPrintf("error: the package holds no image for this controller (%s 0x%04x); it holds Id %s\n",
                                 keyName, key, ids.c_str()));
        return CLI_EXIT_BAD_PACKAGE;
    }
    case OfferEnd::EmptyImage:
        console.Err(StringPrintf("error: the package's image for this controller (Id 0x%04x) is empty\n", key));
        return CLI_EXIT_BAD_PACKAGE;
    case OfferEnd::NoSecondImage: {
        const PackageEntryInfo* second = report.Find(SECOND_IMAGE_ID);
        console.Err(StringPrintf("error: this controller (%s 0x%04x) needs a second image (Id 0x%04x), and the "
                                 "package holds %s\n",
                                 keyName, key, SECOND_IMAGE_ID, second ? "an empty one" : "none"));
        return CLI_EXIT_BAD_PACKAGE;
    }
    case OfferEnd::ImageUnreadable:
        console.Err(StringPrintf("error: the package's image for this controller (Id 0x%04x) cannot be read\n", key));
        return CLI_EXIT_BAD_PACKAGE;
    case OfferEnd::BelowMinimum: {
        const std::string offered = entry ? VersionText(entry->header.Version, entry->header.Beta) : "?";
        console.Err(StringPrintf("error: the controller (product code 0x%04x, hardware revision %u) refuses firmware "
                                 "%s: it is older than the lowest release this hardware accepts\n",
                                 key, static_cast<unsigned>(dlg.m_DeviceInfo.HardwareRevision), offered.c_str()));
        return CLI_EXIT_OFFER_REFUSED;
    }
    case OfferEnd::NoFileChosen:
        console.Err("error: no package was chosen\n");
        return CLI_EXIT_USAGE;
    case OfferEnd::None:
    case OfferEnd::Confirmed:
    case OfferEnd::Declined:
        break;
    }
    console.Err("error: the update offer was refused\n");
    return CLI_EXIT_OFFER_REFUSED;
}

int RunUpdate(const Options& options, CliEnvironment& env)
{
    Console& console = env.console;
    // A damaged package is refused before any device is touched.
    const PackageReport report = InspectPackage(options.package);
    if (!report.readable) {
        console.Err("error: cannot read the package " + options.package + ": " + report.openError + "\n");
        return CLI_EXIT_BAD_PACKAGE;
    }
    if (report.fault) {
        console.Err("error: the package " + options.package + " is damaged: " + *report.fault + "\n");
        return CLI_EXIT_BAD_PACKAGE;
    }

    auto devices = OpenDevices(options, env);
    if (!devices)
        return CLI_EXIT_NO_CONTROLLER;
    TracingBackend& backend = *devices->backend;

    TerminalView view(console, {.assumeYes = options.yes, .quiet = false, .packagePath = options.package});
    CUpdateDlg dlg(view, backend, env.clock);
    dlg.OnInitDialog();
    if (dlg.m_Hid.m_Present != 1)
        return ReportNoController(env, backend);

    const bool memory = dlg.m_Session.bMemoryProtocol == 1;
    console.Out("Controller " + dlg.m_Hid.m_DevicePath + " (" + (memory ? "memory" : "packet") + " protocol)\n");
    if (dlg.m_Session.dwDeviceVersion == VERSION_PENDING) {
        console.Err("error: the controller at " + dlg.m_Hid.m_DevicePath +
                    " does not report its firmware version. Is it in its boot mode?\n" + InstructionsIndented());
        return CLI_EXIT_NO_CONTROLLER;
    }
    const uint32_t versionBefore = dlg.m_Session.dwDeviceVersion.load();

    // The worker calls the view from its own thread; the terminal has nothing
    // else to do meanwhile.
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();
    view.RunPosted();
    view.EndProgressLine();

    const RunResult result = dlg.m_Session.lastRun;
    switch (result.end) {
    case RunEnd::Updated: {
        std::string to = "?";
        const uint32_t key = memory ? dlg.m_DeviceInfo.ProductId : dlg.m_DeviceInfo.ProductCode;
        if (const PackageEntryInfo* entry = report.Find(key))
            to = VersionText(entry->header.Version, entry->header.Beta);
        const std::string from = versionBefore == VERSION_BLANK ? "none" : VersionWordText(versionBefore);
        console.Out("Updated: firmware " + from + " -> " + to + "\n");
        return CLI_EXIT_OK;
    }
    case RunEnd::NotBootMode:
        console.Err("error: the controller is not in its boot mode:\n" + InstructionsIndented());
        return CLI_EXIT_UPDATE_FAILED;
    case RunEnd::OfferEnded:
        if (result.offer == OfferEnd::Declined) {
            console.Err("Update cancelled: " + view.CancelReason() + "\n");
            return CLI_EXIT_OFFER_CANCELLED;
        }
        return ExplainOfferEnd(env, dlg, report, result.offer);
    case RunEnd::Failed:
        if (result.offer == OfferEnd::None) {
            console.Err("error: the controller did not take up the update (it never identified itself)\n");
            return CLI_EXIT_UPDATE_FAILED;
        }
        console.Err(StringPrintf("error: the update failed at %u%%: %s; the controller may hold a partial firmware: "
                                 "run the update again\n",
                                 view.HighestProgress(), FailureText(result).c_str()));
        return CLI_EXIT_UPDATE_FAILED;
    case RunEnd::NotStarted:
    case RunEnd::None:
        break;
    }
    console.Err("error: the controller at " + dlg.m_Hid.m_DevicePath + " could not be opened for the update\n");
    return CLI_EXIT_NO_CONTROLLER;
}

} // namespace

CliEnvironment::CliEnvironment(Console& console, Clock& clock)
    : console(console),
      clock(clock),
      udevRuleDirs(DefaultUdevRulePlaces().ruleDirs),
      builtUdevRule(DefaultUdevRulePlaces().builtRule)
{
}

int RunCli(int argc, const char* const* argv, CliEnvironment& env)
{
    Console& console = env.console;
    Options options;

    CLI::App app{"Updates the firmware of a USB game controller over HID, from a terminal.",
                 "veltra-update-cli"};
    app.set_version_flag("--version", std::string("veltra-update-cli ") + VELTRA_VERSION);
    app.footer(kExitCodes);
    app.require_subcommand(1);
    app.fallthrough();

    auto* simulate = app.add_option("--simulate", options.sim.protocol,
                                    "Use a built-in simulated controller instead of the machine's devices")
                         ->check(CLI::IsMember({"memory", "packet"}))
                         ->option_text("memory|packet");
    app.add_option("--sim-product-id", options.simProductId,
                   "Simulated controller: memory protocol: the product id it reports (default 0x3009); packet "
                   "protocol: its product code (default 0x0105)")
        ->option_text("ID")
        ->needs(simulate);
    app.add_option("--sim-version", options.sim.version,
                   "Simulated controller: the firmware version it holds: 1.30 (default), 1.30beta2, or blank")
        ->option_text("VERSION")
        ->needs(simulate);
    app.add_option("--sim-hw-revision", options.sim.hardwareRevision,
                   "Simulated packet controller: its hardware revision (default 0)")
        ->option_text("N")
        ->needs(simulate);
    app.add_option("--sim-fault", options.sim.fault,
                   "Simulated controller: none (default); unplug: the cable is pulled during the transfer; reject: "
                   "it refuses an image piece; silent: it answers nothing; no-access: its node cannot be opened")
        ->check(CLI::IsMember({"none", "unplug", "reject", "silent", "no-access"}))
        ->option_text("FAULT")
        ->needs(simulate);
    app.add_flag("--trace", options.trace, "Write every report written and read, in hex with a timestamp, to stderr");
    app.add_flag("--verbose", options.verbose, "Write the update logic's debug lines to stderr");
    app.add_option("--lang", options.lang, "Language of the controller texts (default: from the locale)")
        ->check(CLI::IsMember({"zh", "en"}))
        ->option_text("zh|en");

    auto* list = app.add_subcommand("list", "List the controllers present, with their firmware version");
    auto* info = app.add_subcommand("info", "Show the entries of a firmware package and any structural fault");
    info->add_option("PACKAGE", options.package, "Firmware package (*.dat)")->required();
    auto* update = app.add_subcommand("update", "Update the controller's firmware from a package");
    update->add_option("PACKAGE", options.package, "Firmware package (*.dat)")->required();
    update->add_flag("-y,--yes", options.yes, "Confirm the update without asking");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error, console.out, console.err);
        return code == 0 ? CLI_EXIT_OK : CLI_EXIT_USAGE;
    }
    options.simulate = !options.sim.protocol.empty();
    if (!options.simProductId.empty()) {
        try {
            size_t used = 0;
            const unsigned long value = std::stoul(options.simProductId, &used, 0);
            if (used != options.simProductId.size() || value > 0xFFFFFFFFul)
                throw std::out_of_range("product id");
            options.sim.productId = static_cast<uint32_t>(value);
        } catch (const std::exception&) {
            console.Err("error: --sim-product-id takes a number such as 0x3009\n");
            return CLI_EXIT_USAGE;
        }
    }

    if (options.simulate) {
        if (const std::string why = CheckSimulationOptions(options.sim); !why.empty()) {
            console.Err("error: " + why + "\n");
            return CLI_EXIT_USAGE;
        }
    }

    LanguageScope language(options.lang);
    DebugSinkScope debug(console, options.verbose);
    if (*list)
        return RunList(options, env);
    if (*info)
        return RunInfo(options, env);
    return RunUpdate(options, env);
}
