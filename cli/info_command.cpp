// info: a package's entries, its first structural fault and its signature;
// no device.
#include "cli/commands.h"
#include "cli/package_report.h"
#include "core/debug_log.h"
#include "core/version_word.h"

int RunInfo(const CliOptions& options, CliEnvironment& env)
{
    Console& console = env.console;
    // One read for the entries and the signature. (The check points into
    // the policy: it lives as long.)
    const TrustPolicy policy = InfoTrustPolicy(env);
    const PackageCheck check = CheckPackage(options.package, policy);
    PackageReport report = ReportOfScan(check.scan);
    report.openError = check.scan.openError;
    Json document;
    document["package"] = options.package;
    document["readable"] = report.readable;
    if (!report.readable) {
        console.Err("error: cannot read the package " + options.package + ": " + report.openError + "\n");
        if (options.json) {
            document["error"] = report.openError;
            document["exit_code"] = CLI_EXIT_BAD_PACKAGE;
            PrintJson(console, document);
        }
        return CLI_EXIT_BAD_PACKAGE;
    }
    document["size"] = report.length;
    document["entries"] = Json::array();

    std::string text = StringPrintf("Package %s: %lld bytes, %zu entr%s\n", options.package.c_str(),
                                    static_cast<long long>(report.length), report.entries.size(),
                                    report.entries.size() == 1 ? "y" : "ies");
    if (!report.entries.empty())
        text += "  offset      Id          version       address     size\n";
    for (const auto& entry : report.entries) {
        const FirmwareEntryHeader& h = entry.header;
        std::string line =
            StringPrintf("  0x%08llx  0x%08x  %-12s  0x%08x  %u", static_cast<unsigned long long>(entry.offset), h.Id,
                         VersionText(h.Version, h.Beta).c_str(), h.Address, h.Size);
        Json item;
        item["offset"] = entry.offset;
        item["id"] = h.Id;
        item["version"] = VersionText(h.Version, h.Beta);
        item["address"] = h.Address;
        item["size"] = h.Size;
        // Whether an update takes this entry: the first with its Id, and not
        // empty unless it is the second image, which may be empty (its stage
        // then erases and writes nothing).
        const PackageEntryInfo* first = report.Find(h.Id);
        if (h.Id == SIGNATURE_ENTRY_ID) {
            line += "  (signature)";
            item["offered"] = false;
            item["signature"] = true;
        } else if (first != &entry) {
            line += StringPrintf("  (unused: the entry at 0x%llx has the same Id)",
                                 static_cast<unsigned long long>(first->offset));
            item["offered"] = false;
            item["same_id_as"] = first->offset;
        } else if (h.Size == 0 && h.Id == SECOND_IMAGE_ID) {
            line += "  (empty second image: nothing written there)";
            item["offered"] = true;
        } else if (h.Size == 0 && h.Id == PRODUCT_ID_WITH_SECOND_IMAGE && report.Find(SECOND_IMAGE_ID) &&
                   report.Find(SECOND_IMAGE_ID)->header.Size > 0) {
            // The update writes the second image after this one's empty region.
            line += "  (empty image: offered with the second image)";
            item["offered"] = true;
        } else if (h.Size == 0) {
            line += "  (empty image: never offered)";
            item["offered"] = false;
        } else {
            item["offered"] = true;
        }
        text += line + "\n";
        document["entries"].push_back(std::move(item));
    }
    // A package changed since it was signed is refused by every build: as
    // wrong as a structural fault. Whom a signature is trusted by depends on
    // the controller, and is only said.
    const bool damaged = report.fault || check.state == SignatureState::Damaged;
    const int code = damaged ? CLI_EXIT_BAD_PACKAGE : CLI_EXIT_OK;
    text += report.fault ? "fault: " + *report.fault + "\n" : std::string("No structural fault.\n");
    text += "Signature: " + SignatureText(check) + "\n";
    for (size_t i = 0; i < check.signatures.size(); ++i)
        text += StringPrintf("  signature %zu: ", i + 1) + SignatureEntryText(check.signatures[i]) + "\n";
    if (options.json) {
        document["fault"] = report.fault ? Json(*report.fault) : Json(nullptr);
        document["signature"] = SignatureJson(check);
        document["exit_code"] = code;
        PrintJson(console, document);
    } else {
        console.Out(text);
    }
    return code;
}
