// A walk over a firmware package's entries for the terminal front end: every
// header with its offset, and the first structural fault that ends the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package.h"

struct PackageEntryInfo {
    int64_t offset = 0;
    FirmwareEntryHeader header;
};

struct PackageReport {
    // False when the file cannot be read at all; openError says why.
    bool readable = false;
    std::string openError;
    int64_t length = 0;
    // The entries whose header and image lie wholly inside the file.
    std::vector<PackageEntryInfo> entries;
    // The first structural fault (empty file, short header, image past the end, ...).
    std::optional<std::string> fault;

    bool Sound() const { return readable && !fault; }
    // The first entry with that Id (the one the update would take), or nullptr.
    const PackageEntryInfo* Find(uint32_t id) const;
};

PackageReport InspectPackage(const std::string& path);

