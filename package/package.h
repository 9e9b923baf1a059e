// The firmware package (*.dat): entries of a 28-byte header followed by the
// image bytes, from offset 0 to the end of the file, little-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"

constexpr uint32_t FIRMWARE_ENTRY_HEADER_SIZE = 28;
constexpr uint32_t PRODUCT_ID_WITH_SECOND_IMAGE = 0x6009;
constexpr uint32_t SECOND_IMAGE_ID = 0x600E;

struct FirmwareEntryHeader {
    uint16_t Version = 0; // version times 100
    uint16_t Beta = 0;    // 0 for a release
    uint32_t Address = 0;
    uint32_t Size = 0; // image bytes behind the header
    uint32_t Id = 0;
    uint8_t Reserved[12] = {};

    static FirmwareEntryHeader Parse(const uint8_t* bytes28);
    void Serialize(uint8_t* bytes28) const;
    // Bytes 0..3 as one version word (version in the low half, beta in the high).
    uint32_t VersionWord() const { return static_cast<uint32_t>(Version) | (static_cast<uint32_t>(Beta) << 16); }
};

// A package file opened for reading, with 64-bit offsets throughout.
class CPackageFile {
public:
    CPackageFile() = default;
    ~CPackageFile() { Close(); }
    CPackageFile(const CPackageFile&) = delete;
    CPackageFile& operator=(const CPackageFile&) = delete;

    bool Open(const std::string& path);
    bool IsOpen() const { return m_File != nullptr; }
    // Closing a file that is not open does nothing.
    void Close();
    // Length in bytes, or -1 on failure.
    int64_t Length();
    bool Seek(uint64_t offset);
    // Reads up to count bytes; returns the count read, or -1 on a read error.
    int64_t Read(uint8_t* dest, size_t count);

    // The check of a package (CheckPackage) seals the file with what it read:
    // the SHA-256 of each block of SEAL_BLOCK bytes, and the length. From then
    // on reads are served block by block, each block hashed as it is read; a
    // block that no longer hashes as it did (another program wrote the file),
    // or a file that ends early, fails the read and Changed() says why. So the
    // bytes that reach a controller are the bytes that were checked, and the
    // check holds no more than one block. Close ends the seal.
    static constexpr uint32_t SEAL_BLOCK = 64 * 1024;
    void Seal(std::vector<crypto::Sha256Digest> blocks, int64_t length);
    bool Sealed() const { return m_SealedLength >= 0; }
    bool Changed() const { return m_Changed; }

private:
    bool LoadSealedBlock(int64_t index);

    std::FILE* m_File = nullptr;
    std::vector<crypto::Sha256Digest> m_SealBlocks;
    int64_t m_SealedLength = -1;
    int64_t m_Position = 0; // while sealed: where the next read starts
    std::vector<uint8_t> m_Block;
    int64_t m_BlockIndex = -1; // the block in m_Block, checked
    bool m_Changed = false;
};

struct ImageJob {
    uint8_t Buffer[128] = {};
    uint32_t Version = 0;
    uint32_t Size = 0;
    uint32_t Address = 0;
    uint32_t BytesSent = 0;
    int64_t EntryOffset = 0;
    FirmwareEntryHeader Header;
};

struct UpdateJob {
    std::string PackagePath;
    CPackageFile PackageFile;
    ImageJob MainImage;
    ImageJob SecondImage;
};

// One entry as the scan found it: its offset, its header, and whether its
// image lies wholly inside the file.
struct PackageEntryInfo {
    int64_t offset = 0;
    FirmwareEntryHeader header;
    bool imageWhole = true;
};

// The first fault in a package's structure, as a value (texts are the front
// ends' business).
enum class PackageFaultKind {
    Empty,            // the file holds no byte
    HeaderCutShort,   // fewer than 28 bytes left where a header begins (bytesLeft)
    HeaderUnreadable, // the header could not be read
    ImagePastEnd,     // the image runs past the end of the file (bytesLeft for the image)
};
struct PackageFault {
    PackageFaultKind kind = PackageFaultKind::Empty;
    int64_t offset = 0; // where the entry begins
    int64_t bytesLeft = 0;
    uint32_t id = 0; // ImagePastEnd: the entry's Id and Size
    uint32_t size = 0;
};

// The first of the entries with that Id (the one an update takes), or nullptr.
const PackageEntryInfo* FindEntry(const std::vector<PackageEntryInfo>& entries, uint32_t id);

// One walk over a package, the file opened once: the entries from offset 0
// on, each behind the one before, until the end of the file or the first
// fault. The walk stops at the fault; an entry whose header was read but
// whose image runs past the end is listed (imageWhole false) and is the fault.
struct PackageScan {
    bool readable = false; // the file could be opened and its length read
    std::string openError; // why not, when it could not
    int64_t length = -1;
    std::vector<PackageEntryInfo> entries;
    std::optional<PackageFault> fault;

    bool Sound() const { return readable && !fault; }
    // The first entry with that Id (the one an update takes), or nullptr.
    const PackageEntryInfo* Find(uint32_t id) const { return FindEntry(entries, id); }
};
PackageScan ScanPackage(const std::string& path);

// File offset of the first entry whose Id equals id, or -1 (no match, or a
// package whose structure ends the search: short header, a size that moves
// the search backwards, past the file or not at all, a failed seek or read).
int64_t FindPackageEntry(const std::string& path, uint32_t id);

// Reads the header at offset into *header; false when it cannot be read whole.
bool ReadEntryHeader(const std::string& path, int64_t offset, FirmwareEntryHeader* header);
