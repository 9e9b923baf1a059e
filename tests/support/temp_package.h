// Package files for tests: entries built from headers and image bytes,
// written into a private temporary directory that goes away with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "package/package.h"

namespace testpkg {

struct Entry {
    Entry() = default;
    Entry(uint16_t version_, uint16_t beta_, uint32_t address_, uint32_t id_, std::vector<uint8_t> image_,
          std::optional<uint32_t> declaredSize_ = std::nullopt)
        : version(version_), beta(beta_), address(address_), id(id_), image(std::move(image_)),
          declaredSize(declaredSize_)
    {
    }

    uint16_t version = 100;
    uint16_t beta = 0;
    uint32_t address = 0;
    uint32_t id = 0;
    std::vector<uint8_t> image;
    // The header's Size when it should not match the image bytes that follow.
    std::optional<uint32_t> declaredSize;
};

// Image bytes that differ from piece to piece and from image to image.
inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return bytes;
}

inline std::vector<uint8_t> HeaderBytes(uint16_t version, uint16_t beta, uint32_t address, uint32_t size, uint32_t id)
{
    FirmwareEntryHeader header;
    header.Version = version;
    header.Beta = beta;
    header.Address = address;
    header.Size = size;
    header.Id = id;
    std::vector<uint8_t> bytes(FIRMWARE_ENTRY_HEADER_SIZE);
    header.Serialize(bytes.data());
    return bytes;
}

inline std::vector<uint8_t> Build(const std::vector<Entry>& entries)
{
    std::vector<uint8_t> file;
    for (const Entry& entry : entries) {
        const uint32_t size = entry.declaredSize.value_or(static_cast<uint32_t>(entry.image.size()));
        const auto header = HeaderBytes(entry.version, entry.beta, entry.address, size, entry.id);
        file.insert(file.end(), header.begin(), header.end());
        file.insert(file.end(), entry.image.begin(), entry.image.end());
    }
    return file;
}

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "veltra-pkg-")
    {
        // A fresh name that create_directory makes ours alone (it fails on one
        // that exists): tests that run at once never share a folder.
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path path =
                std::filesystem::temp_directory_path() / (prefix + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(path)) {
                m_Path = path;
                return;
            }
        }
        throw std::runtime_error("no temporary folder could be made");
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::filesystem::path path = m_Path / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
        return path.string();
    }
    std::string Write(const std::string& name, const std::vector<Entry>& entries) const
    {
        return Write(name, Build(entries));
    }

private:
    std::filesystem::path m_Path;
};

// Writes bytes at offset, growing the file (sparse where the file system
// allows); false when it cannot.
inline bool WriteAt(const std::string& path, uint64_t offset, const void* bytes, size_t count)
{
    if (!std::filesystem::exists(path))
        std::ofstream(path, std::ios::binary);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    return static_cast<bool>(file.flush());
}

// A package past 2 GiB, sparse where the file system allows: an entry (Id
// 0xA) of 2.25 GiB of image, then one (Id 0xB) whose image is "wxyz".
// Returns the second entry's offset, or nothing when no such file can be made.
inline std::optional<int64_t> WriteLargeSparsePackage(const std::string& path)
{
    constexpr uint32_t kFirstSize = 0x90000000u;
    const auto first = HeaderBytes(1, 0, 0, kFirstSize, 0xA);
    const auto second = HeaderBytes(2, 0, 0, 4, 0xB);
    const int64_t secondOffset = FIRMWARE_ENTRY_HEADER_SIZE + static_cast<int64_t>(kFirstSize);
    const bool written = WriteAt(path, 0, first.data(), first.size()) &&
                         WriteAt(path, static_cast<uint64_t>(secondOffset), second.data(), second.size()) &&
                         WriteAt(path, static_cast<uint64_t>(secondOffset) + FIRMWARE_ENTRY_HEADER_SIZE, "wxyz", 4);
    if (!written)
        return std::nullopt;
    return secondOffset;
}

} // namespace testpkg
