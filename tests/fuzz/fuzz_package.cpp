// The package scan and the entry search on arbitrary files: never a crash or
// a hang; the scan walks entry after entry from offset 0 and ends at the end
// of the file or at its fault; a found entry is a real entry boundary whose
// Id matches.
#include <cstdlib>
#include <cstring>

#include "core/version_word.h"
#include "package/package.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t id = LoadLe32(data);
    MemoryFile file(data + 4, size - 4);
    const uint8_t* package = data + 4;
    const size_t length = size - 4;

    const PackageScan scan = ScanPackage(file.Path());
    if (!scan.readable || scan.length != static_cast<int64_t>(length))
        std::abort();
    uint64_t next = 0;
    for (size_t i = 0; i < scan.entries.size(); ++i) {
        const PackageEntryInfo& entry = scan.entries[i];
        if (static_cast<uint64_t>(entry.offset) != next || FirmwareEntryHeader::Parse(package + next).Id != entry.header.Id)
            std::abort();
        next += uint64_t{FIRMWARE_ENTRY_HEADER_SIZE} + entry.header.Size;
        const bool last = i + 1 == scan.entries.size();
        if (entry.imageWhole != (next <= length) || (!entry.imageWhole && !last))
            std::abort();
    }
    // Without a fault the walk ends exactly at the end of the file.
    if (!scan.fault && next != length)
        std::abort();
    const int64_t offset = FindPackageEntry(file.Path(), id);
    const PackageEntryInfo* found = scan.Find(id);
    if ((found ? found->offset : -1) != offset)
        std::abort();
    if (offset < 0)
        return 0;
    // The entry must lie inside the file, header whole, with the searched Id...
    if (static_cast<uint64_t>(offset) + FIRMWARE_ENTRY_HEADER_SIZE > length)
        std::abort();
    if (FirmwareEntryHeader::Parse(package + offset).Id != id)
        std::abort();
    // ...and be reached by walking the sizes from offset 0.
    uint64_t walk = 0;
    while (walk < static_cast<uint64_t>(offset)) {
        walk += FIRMWARE_ENTRY_HEADER_SIZE + FirmwareEntryHeader::Parse(package + walk).Size;
        if (walk + FIRMWARE_ENTRY_HEADER_SIZE > length && walk != static_cast<uint64_t>(offset))
            std::abort();
    }
    if (walk != static_cast<uint64_t>(offset))
        std::abort();
    FirmwareEntryHeader header;
    if (!ReadEntryHeader(file.Path(), offset, &header) || header.Id != id)
        std::abort();
    return 0;
}
