/*
 * Reads firmware packages, from single headers up to a walk over all entries. CPackageFile gives
 * access to the bytes in two modes: plain reads from the file, or, once sealed, reads from one
 * block held in memory that must match its recorded hash. ScanPackage walks the headers through
 * such a file and returns entries and the first fault as values, and the lookups by Id work on
 * that result. Offsets are signed 64-bit numbers, with -1 for failure or no match.
 */
#include "package/package.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/file_access.h"
#include "core/version_word.h"

// Fields are put together from single bytes, so neither the host's byte order nor struct padding
// matters; the bytes 8C 00 at the start give version 140. The caller has to supply 28 readable
// bytes, as nothing is checked here.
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
    // An object can be opened again for another file: the old handle, the seal and the changed
    // mark go first, even if this open then fails.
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
    // No stdio buffer: a sealed file's reads must reach the file each time a
    // block is loaded (a buffer would answer a seek back into it with the
    // bytes it read before), and sealed reads keep their own block anyway.
    std::setvbuf(m_File, nullptr, _IONBF, 0);
    return true;
}

void CPackageFile::Close()
{
    if (m_File) {
        std::fclose(m_File);
        m_File = nullptr;
    }
    m_SealBlocks.clear();
    // The value -1 is what Sealed() tests; a length of 0 would still count as sealed.
    m_SealedLength = -1;
    m_Position = 0;
    m_Block.clear();
    m_BlockIndex = -1;
    m_Changed = false;
}

// Entry i of blocks must be the hash of the bytes from i * 65536 on, the last block being as short
// as the length leaves it. Reading starts again at 0, and no block counts as loaded.
void CPackageFile::Seal(std::vector<crypto::Sha256Digest> blocks, int64_t length)
{
    m_SealBlocks = std::move(blocks);
    m_SealedLength = length;
    m_Position = 0;
    m_BlockIndex = -1;
    m_Changed = false;
}

// The index must lie below the sealed length, which Read ensures, or the size computed here would
// go negative. With 150000 sealed bytes, block 2 starts at 131072 and holds 18928.
bool CPackageFile::LoadSealedBlock(int64_t index)
{
    if (index == m_BlockIndex)
        return true;
    const int64_t start = index * SEAL_BLOCK;
    const size_t want = static_cast<size_t>(std::min<int64_t>(SEAL_BLOCK, m_SealedLength - start));
    m_Block.resize(want);
    // The buffer is about to be overwritten, so it must not pass for the old block if the load
    // fails.
    m_BlockIndex = -1;
    if (static_cast<size_t>(index) >= m_SealBlocks.size() || !FileSeek(m_File, start))
        return false;
    const size_t got = std::fread(m_Block.data(), 1, want, m_File);
    // A short read without a stream error means the file has ended early and counts as a change; a
    // read error fails the load without that mark.
    if (got < want) {
        // Shorter than when it was checked: cut since.
        m_Changed = !std::ferror(m_File);
        std::clearerr(m_File);
        return false;
    }
    // The whole block is hashed before Read copies a single byte out of it.
    if (crypto::Sha256Of(m_Block.data(), want) != m_SealBlocks[static_cast<size_t>(index)]) {
        m_Changed = true;
        return false;
    }
    m_BlockIndex = index;
    return true;
}

// The length is found by seeking to the end, so the old position is restored afterwards and a
// caller can ask between two reads.
int64_t CPackageFile::Length()
{
    if (!m_File)
        return -1;
    if (Sealed())
        return m_SealedLength;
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
    // Only the position is noted, even one past the end; the next Read then returns 0.
    if (Sealed()) {
        m_Position = static_cast<int64_t>(offset);
        return true;
    }
    return FileSeek(m_File, static_cast<int64_t>(offset));
}

int64_t CPackageFile::Read(uint8_t* dest, size_t count)
{
    if (!m_File)
        return -1;
    if (count == 0)
        return 0;
    if (Sealed()) {
        size_t done = 0;
        // A read may cross blocks: 10 bytes from position 65530 take 6 from block 0 and 4 from
        // block 1. If a later block fails, the result is -1 although dest already holds the
        // earlier bytes.
        while (done < count && m_Position < m_SealedLength) {
            const int64_t index = m_Position / SEAL_BLOCK;
            if (!LoadSealedBlock(index))
                return -1;
            const size_t at = static_cast<size_t>(m_Position - index * SEAL_BLOCK);
            const size_t take = std::min(count - done, m_Block.size() - at);
            std::memcpy(dest + done, m_Block.data() + at, take);
            done += take;
            m_Position += static_cast<int64_t>(take);
        }
        return static_cast<int64_t>(done);
    }
    const size_t got = std::fread(dest, 1, count, m_File);
    // A short count alone is just the end of the file and is returned as it is, possibly 0.
    if (got < count && std::ferror(m_File)) {
        std::clearerr(m_File);
        return -1;
    }
    return static_cast<int64_t>(got);
}

// The pointer leads into the caller's vector and is valid only as long as that stays unchanged.
const PackageEntryInfo* FindEntry(const std::vector<PackageEntryInfo>& entries, uint32_t id)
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
    // Cleared so that a failed open does not report an error left by an earlier call; Open can
    // also fail without setting errno, hence the fixed text below.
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
    // Each header's Size leads to the next header: images of 5000, 6000, 2000 and 4000 bytes put
    // the entries at 0, 5028, 11056 and 13084, and the walk ends at 17112.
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
        // An image may end exactly at the end of the file: with 100 bytes left, 72 remain behind
        // the header, so a Size of 72 is whole and 73 is not.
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

// A fault further on does not hide entries listed before it, and the entry with the cut image can
// be found too, so a caller has to check the image's extent itself.
int64_t FindPackageEntry(const std::string& path, uint32_t id)
{
    const PackageScan scan = ScanPackage(path);
    const PackageEntryInfo* entry = scan.Find(id);
    return entry ? entry->offset : -1;
}

// The offset is taken on trust as the start of an entry; *header is written only after all 28
// bytes were read.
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
