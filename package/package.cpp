#include "package/package.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/file_access.h"
#include "core/version_word.h"

FirmwareEntryHeader FirmwareEntryHeader::Parse(const uint8_t* bytes28)
{
    FirmwareEntryHeader header;
    header.Version = LoadLe16(bytes28 + 0);
    header.Beta = LoadLe16(bytes28 + 2);
    header.Address = LoadLe32(bytes28 + 4);
    header.Size = LoadLe32(bytes28 + 8);
    header.Id = LoadLe32(bytes28 + 12);
    std::memcpy(header.Reserved, bytes28 + 16, sizeof header.Reserved);
    return header;
}

void FirmwareEntryHeader::Serialize(uint8_t* bytes28) const
{
    StoreLe16(bytes28 + 0, Version);
    StoreLe16(bytes28 + 2, Beta);
    StoreLe32(bytes28 + 4, Address);
    StoreLe32(bytes28 + 8, Size);
    StoreLe32(bytes28 + 12, Id);
    std::memcpy(bytes28 + 16, Reserved, sizeof Reserved);
}

bool CPackageFile::Open(const std::string& path)
{
    Close();
    if (path.empty())
        return false;
    m_File = OpenFileForReading(path);
    if (!m_File)
        return false;
    // Only a regular file is a package: a directory or a pipe would fail or
    // block at the first read instead of at the open.
    if (KindOfOpenFile(m_File) != FileKind::Regular) {
        Close();
        return false;
    }
    return true;
}

void CPackageFile::Close()
{
    if (m_File) {
        std::fclose(m_File);
        m_File = nullptr;
    }
}

int64_t CPackageFile::Length()
{
    if (!m_File)
        return -1;
    const int64_t here = FileTell(m_File);
    if (here < 0 || !FileSeek(m_File, 0, SEEK_END))
        return -1;
    const int64_t end = FileTell(m_File);
    if (!FileSeek(m_File, here))
        return -1;
    return end < 0 ? -1 : end;
}

bool CPackageFile::Seek(uint64_t offset)
{
    if (!m_File || offset > static_cast<uint64_t>(INT64_MAX))
        return false;
    return FileSeek(m_File, static_cast<int64_t>(offset));
}

int64_t CPackageFile::Read(uint8_t* dest, size_t count)
{
    if (!m_File)
        return -1;
    if (count == 0)
        return 0;
    const size_t got = std::fread(dest, 1, count, m_File);
    if (got < count && std::ferror(m_File)) {
        std::clearerr(m_File);
        return -1;
    }
    return static_cast<int64_t>(got);
}

const PackageEntryInfo* PackageScan::Find(uint32_t id) const
{
    for (const PackageEntryInfo& entry : entries) {
        if (entry.header.Id == id)
            return &entry;
    }
    return nullptr;
}

PackageScan ScanPackage(const std::string& path)
{
    PackageScan scan;
    errno = 0;
    const FileKind kind = KindOfFile(path);
    if (kind == FileKind::Missing) {
        scan.openError = std::strerror(errno != 0 ? errno : ENOENT);
        return scan;
    }
    if (kind != FileKind::Regular) {
        scan.openError = "not a regular file";
        return scan;
    }
    CPackageFile file;
    errno = 0;
    if (!file.Open(path)) {
        scan.openError = errno != 0 ? std::strerror(errno) : "cannot be opened";
        return scan;
    }
    scan.length = file.Length();
    if (scan.length < 0) {
        scan.openError = "its length cannot be read";
        return scan;
    }
    scan.readable = true;
    if (scan.length == 0) {
        scan.fault = PackageFault{PackageFaultKind::Empty};
        return scan;
    }
    // Offsets are 64-bit: 28 + Size always moves the walk forward, never wraps,
    // and files past 2 GiB are walked like any other.
    int64_t offset = 0;
    while (offset < scan.length) {
        const int64_t left = scan.length - offset;
        if (left < FIRMWARE_ENTRY_HEADER_SIZE) {
            scan.fault = PackageFault{PackageFaultKind::HeaderCutShort, offset, left};
            return scan;
        }
        uint8_t raw[FIRMWARE_ENTRY_HEADER_SIZE];
        if (!file.Seek(static_cast<uint64_t>(offset)) ||
            file.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
            scan.fault = PackageFault{PackageFaultKind::HeaderUnreadable, offset, left};
            return scan;
        }
        const FirmwareEntryHeader header = FirmwareEntryHeader::Parse(raw);
        const int64_t imageLeft = left - FIRMWARE_ENTRY_HEADER_SIZE;
        const bool whole = static_cast<int64_t>(header.Size) <= imageLeft;
        scan.entries.push_back({offset, header, whole});
        if (!whole) {
            scan.fault = PackageFault{PackageFaultKind::ImagePastEnd, offset, imageLeft, header.Id, header.Size};
            return scan;
        }
        offset += FIRMWARE_ENTRY_HEADER_SIZE + static_cast<int64_t>(header.Size);
    }
    return scan;
}

int64_t FindPackageEntry(const std::string& path, uint32_t id)
{
    const PackageScan scan = ScanPackage(path);
    const PackageEntryInfo* entry = scan.Find(id);
    return entry ? entry->offset : -1;
}

bool ReadEntryHeader(const std::string& path, int64_t offset, FirmwareEntryHeader* header)
{
    if (offset < 0 || header == nullptr)
        return false;
    CPackageFile file;
    if (!file.Open(path) || !file.Seek(static_cast<uint64_t>(offset)))
        return false;
    uint8_t raw[FIRMWARE_ENTRY_HEADER_SIZE];
    if (file.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw))
        return false;
    *header = FirmwareEntryHeader::Parse(raw);
    return true;
}
