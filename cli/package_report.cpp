#include "cli/package_report.h"

#include "core/debug_log.h"
#include "core/version_word.h"

const PackageEntryInfo* PackageReport::Find(uint32_t id) const
{
    for (const auto& entry : entries) {
        if (entry.header.Id == id)
            return &entry;
    }
    return nullptr;
}

PackageReport InspectPackage(const std::string& path)
{
    const PackageScan scan = ScanPackage(path);
    PackageReport report;
    report.readable = scan.readable;
    report.openError = scan.openError;
    report.length = scan.length;
    for (const PackageEntryInfo& entry : scan.entries) {
        if (entry.imageWhole)
            report.entries.push_back(entry);
    }
    if (scan.fault) {
        const PackageFault& fault = *scan.fault;
        const auto at = static_cast<unsigned long long>(fault.offset);
        switch (fault.kind) {
        case PackageFaultKind::Empty:
            report.fault = "the file is empty";
            break;
        case PackageFaultKind::HeaderCutShort:
            report.fault = StringPrintf("entry at offset 0x%llx: header cut short (%lld of %u bytes)", at,
                                        static_cast<long long>(fault.bytesLeft), FIRMWARE_ENTRY_HEADER_SIZE);
            break;
        case PackageFaultKind::HeaderUnreadable:
            report.fault = StringPrintf("entry at offset 0x%llx: the header cannot be read", at);
            break;
        case PackageFaultKind::ImagePastEnd:
            report.fault = StringPrintf(
                "entry at offset 0x%llx (Id 0x%x): image of %u bytes runs past the end of the file (%lld bytes left)",
                at, fault.id, fault.size, static_cast<long long>(fault.bytesLeft));
            break;
        }
    }
    return report;
}
