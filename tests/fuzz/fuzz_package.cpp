// The package reader and the entry search on arbitrary files: never a crash or
// a hang, and a found entry is a real entry boundary whose Id matches.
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

    const int64_t offset = FindPackageEntry(file.Path(), id);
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
