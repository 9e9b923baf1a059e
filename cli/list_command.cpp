// list: every accepted controller present, each asked for its firmware
// version through its own window logic bound to its path.
#include "app/update_dlg.h"
#include "cli/commands.h"
#include "cli/terminal_view.h"
#include "core/debug_log.h"
#include "core/version_word.h"

namespace {

enum class Listed {
    Usable,   // asked (whether it answered or not)
    InUse,    // another copy of the tool talks to it, or another program has it open: it was sent nothing
    NoAccess, // it cannot be opened: problem says why
    Gone,     // it went between the enumeration and the open: not listed
};

// One controller's line and JSON entry.
Listed DescribeController(const HidInterfaceInfo& info, const AcceptedDevice& device, CliEnvironment& env,
                          HidBackend& backend, std::string& line, Json& entry, AccessProblem& problem)
{
    line = StringPrintf("%s  %s:%s  %s", info.path.c_str(), Hex16(info.vendorId).c_str(), Hex16(info.productId).c_str(),
                        ProtocolName(device).c_str());
    entry["path"] = info.path;
    entry["usb_vendor_id"] = info.vendorId;
    entry["usb_product_id"] = info.productId;
    entry["protocol"] = ProtocolWord(device.memoryProtocol == 1);

    // The version comes from the window's own start-up: probe, open, query.
    TerminalView view(env.console, {.assumeYes = false, .quiet = true, .packagePath = std::nullopt});
    CUpdateDlg dlg(view, backend, env.clock);
    dlg.m_Hid.m_OnlyPath = info.path;
    dlg.OnInitDialog();
    if (dlg.m_Hid.m_Present == 1 && dlg.m_Hid.LastOpen() == OpenResult::InUse) {
        const std::vector<NodeHolder>& holders = dlg.m_Hid.Holders();
        line += "  " + InUseWords(holders) + " (nothing was sent to it; " +
                (holders.empty() ? "try again when that copy is done)" : "close that program, then try again)");
        entry["state"] = "in_use";
        entry["firmware"] = nullptr;
        Json programs = Json::array();
        for (const NodeHolder& holder : holders)
            programs.push_back({{"pid", holder.pid}, {"program", holder.program}});
        entry["held_by"] = std::move(programs);
        return Listed::InUse;
    }
    if (dlg.m_Hid.m_Present == 1) {
        const uint32_t version = dlg.m_Session.dwDeviceVersion.load();
        if (device.memoryProtocol && version != VERSION_PENDING) {
            line += StringPrintf("  product id 0x%04x", dlg.m_DeviceInfo.ProductId);
            entry["product_id"] = dlg.m_DeviceInfo.ProductId;
        }
        if (version == VERSION_PENDING) {
            line += "  firmware: no answer (is it in its boot mode?)";
            entry["state"] = "no_answer";
            entry["firmware"] = nullptr;
        } else if (version == VERSION_BLANK) {
            line += "  firmware: none (the controller holds no firmware version)";
            entry["state"] = "blank";
            entry["firmware"] = nullptr;
        } else {
            line += "  firmware " + VersionWordText(version);
            entry["state"] = "ready";
            entry["firmware"] = VersionWordText(version);
        }
        return Listed::Usable;
    }
    ChannelError reason;
    if (backend.Open(info.path, &reason)) {
        // Opened now, not a moment ago: it came or went meanwhile.
        line += "  firmware: not read (it did not open for the query)";
        entry["state"] = "not_read";
        entry["firmware"] = nullptr;
        return Listed::Usable;
    }
    const OpenRefusal refusal = ClassifyOpenRefusal(reason);
    // Unplugged between the enumeration and the open: no controller, and no
    // access problem either.
    if (refusal == OpenRefusal::Gone)
        return Listed::Gone;
    const std::string why = DescribeChannelError(reason);
    problem = AccessProblem{info, &device, reason};
    entry["firmware"] = nullptr;
    entry["error"] = why;
    if (refusal == OpenRefusal::InUse) {
        // The system refused the open because another program holds it (a
        // sharing violation on Windows).
        line += "  in use by another program: " + why;
        entry["state"] = "in_use";
        entry["held_by"] = Json::array();
        return Listed::InUse;
    }
    line += "  cannot be opened: " + why;
    entry["state"] = "no_access";
    return Listed::NoAccess;
}

} // namespace

int RunList(const CliOptions& options, CliEnvironment& env)
{
    Console& console = env.console;
    Json document;
    document["controllers"] = Json::array();
    auto finish = [&](int code) {
        if (options.json) {
            document["exit_code"] = code;
            PrintJson(console, document);
        }
        return code;
    };
    // The document says it all: no text besides it.
    auto text = [&](const std::string& line) {
        if (!options.json)
            console.Text(line);
    };

    auto devices = OpenDevices(options, env);
    if (!devices) {
        document["error"] = "the devices cannot be reached";
        return finish(CLI_EXIT_NO_CONTROLLER);
    }
    HidBackend& backend = *devices->backend;

    int usable = 0;
    int inUse = 0;
    int noAccess = 0;
    int others = 0;
    std::vector<AccessProblem> accessProblems;
    for (const auto& info : backend.Enumerate()) {
        const AcceptedDevice* device = FindAcceptedDevice(info.vendorId, info.productId);
        if (!device) {
            ++others;
            continue;
        }
        std::string line;
        Json entry;
        AccessProblem problem;
        switch (DescribeController(info, *device, env, backend, line, entry, problem)) {
        case Listed::Usable:
            ++usable;
            break;
        case Listed::InUse:
            ++inUse;
            if (problem.device)
                accessProblems.push_back(problem); // its fix: close the program that holds it
            break;
        case Listed::NoAccess:
            ++noAccess;
            accessProblems.push_back(problem);
            break;
        case Listed::Gone:
            continue;
        }
        text(line + "\n");
        document["controllers"].push_back(std::move(entry));
    }
    const bool accessProblem = !accessProblems.empty();
    if (accessProblem)
        text(AccessFixes(accessProblems, env));
    if (usable == 0 && inUse == 0 && !accessProblem)
        text("No controller found. Start it in its boot mode and connect it:\n" + InstructionsIndented());
    if (others > 0)
        text(StringPrintf("(%d other HID interface%s not shown)\n", others, others == 1 ? "" : "s"));
    document["other_interfaces"] = others;
    document["access_fix"] = accessProblem ? Json(AccessFixForJson(accessProblems, env)) : Json(nullptr);
    // Without a controller to use, the code says why, so that a script can
    // tell "none here" from "here but held" and "here but not this user's".
    if (usable > 0)
        return finish(CLI_EXIT_OK);
    if (noAccess > 0)
        return finish(CLI_EXIT_NO_ACCESS);
    return finish(inUse > 0 ? CLI_EXIT_IN_USE : CLI_EXIT_NO_CONTROLLER);
}
