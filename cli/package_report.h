// A firmware package as the terminal front end shows it: the package scan's
// entries whose image lies wholly inside the file, and its first structural
// fault in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package.h"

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

