#include "cli/package_report.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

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
    PackageReport report;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        report.openError = std::strerror(errno);
        return report;
    }
    if (!S_ISREG(info.st_mode)) {
        report.openError = "not a regular file";
        return report;
    }
    CPackageFile file;
    errno = 0;
    if (!file.Open(path)) {
        report.openError = errno != 0 ? std::strerror(errno) : "cannot be opened";
        return report;
    }
    report.length = file.Length();
    if (report.length < 0) {
        report.openError = "its length cannot be read";
        return report;
    }
    report.readable = true;
    if (report.length == 0) {
        report.fault = "the file is empty";
        return report;
    }

    int64_t offset = 0;
    while (offset < report.length) {
        const int64_t left = report.length - offset;
        uint8_t raw[FIRMWARE_ENTRY_HEADER_SIZE];
        if (left < FIRMWARE_ENTRY_HEADER_SIZE) {
            report.fault = StringPrintf("entry at offset 0x%llx: header cut short (%lld of %u bytes)",
                                        static_cast<unsigned long long>(offset), static_cast<long long>(left),
                                        FIRMWARE_ENTRY_HEADER_SIZE);
            return report;
        }
        if (!file.Seek(static_cast<uint64_t>(offset)) || file.Read(raw, sizeof raw) != sizeof raw) {
            report.fault =
                StringPrintf("entry at offset 0x%llx: the header cannot be read", static_cast<unsigned long long>(offset));
            return report;
        }
        const FirmwareEntryHeader header = FirmwareEntryHeader::Parse(raw);
        const int64_t imageLeft = left - FIRMWARE_ENTRY_HEADER_SIZE;
        if (static_cast<int64_t>(header.Size) > imageLeft) {
            report.fault = StringPrintf(
                "entry at offset 0x%llx (Id 0x%x): image of %u bytes runs past the end of the file (%lld bytes left)",
                static_cast<unsigned long long>(offset), header.Id, header.Size, static_cast<long long>(imageLeft));
            return report;
        }
        report.entries.push_back({offset, header});
        offset += FIRMWARE_ENTRY_HEADER_SIZE + static_cast<int64_t>(header.Size);
    }
    return report;
}
