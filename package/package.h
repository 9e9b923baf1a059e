// The firmware package (*.dat): entries of a 28-byte header followed by the
// image bytes, from offset 0 to the end of the file, little-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr uint32_t FIRMWARE_ENTRY_HEADER_SIZE = 28;
constexpr uint32_t PRODUCT_ID_WITH_SECOND_IMAGE = 0x6009;
constexpr uint32_t SECOND_IMAGE_ID = 0x600E;

struct FirmwareEntryHeader {
    uint16_t Version = 0; // version times 100
    uint16_t Beta = 0;    // 0 for a release
    uint32_t Address = 0;
    uint32_t Size = 0;    // image bytes behind the header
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

private:
    std::FILE* m_File = nullptr;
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

// File offset of the first entry whose Id equals id, or -1 (no match, or a
// package whose structure ends the search: short header, a size that moves
// the search backwards, past the file or not at all, a failed seek or read).
int64_t FindPackageEntry(const std::string& path, uint32_t id);

// Reads the header at offset into *header; false when it cannot be read whole.
bool ReadEntryHeader(const std::string& path, int64_t offset, FirmwareEntryHeader* header);
