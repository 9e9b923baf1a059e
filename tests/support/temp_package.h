// Package files for tests: entries built from headers and image bytes,
// written into a private temporary directory that goes away with the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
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
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltra-pkg-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_Path = pattern;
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

} // namespace testpkg
