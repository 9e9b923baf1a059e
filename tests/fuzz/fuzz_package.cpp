// The package scan and the entry search on arbitrary files: never a crash or
// a hang; the scan walks entry after entry from offset 0 and ends at the end
// of the file or at its fault; a found entry is a real entry boundary whose
// Id matches. The check of a package (one streaming read, signatures
// judged) walks to the same entries and the same fault as the scan, and
// never takes a package whose signature it could not verify.
//
// An input is the Id searched (4 bytes), a shift (2 bytes, little-endian)
// and the package's bytes. A shift with its top bit set puts a filler entry
// in front of those bytes so that they begin (shift & 0x0FFF) bytes before
// the first 64 KiB block boundary: the headers, images and signatures the
// fuzzer writes then lie across a block of the check's streaming walk, while
// the inputs stay small.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/version_word.h"
#include "package/package.h"
#include "package/signature.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    const uint32_t id = LoadLe32(data);
    const uint16_t shift = LoadLe16(data + 4);
    std::vector<uint8_t> bytes;
    if (shift & 0x8000) {
        const uint32_t lead = CPackageFile::SEAL_BLOCK - (shift & 0x0FFF);
        FirmwareEntryHeader filler;
        filler.Id = 0xF111E4;
        filler.Size = lead - FIRMWARE_ENTRY_HEADER_SIZE;
        bytes.resize(lead);
        filler.Serialize(bytes.data());
    }
    bytes.insert(bytes.end(), data + 6, data + size);
    MemoryFile file(bytes.data(), bytes.size());
    const uint8_t* package = bytes.data();
    const size_t length = bytes.size();

    const PackageScan scan = ScanPackage(file.Path());
    if (!scan.readable || scan.length != static_cast<int64_t>(length))
        std::abort();
    uint64_t next = 0;
    for (size_t i = 0; i < scan.entries.size(); ++i) {
        const PackageEntryInfo& entry = scan.entries[i];
        if (static_cast<uint64_t>(entry.offset) != next ||
            FirmwareEntryHeader::Parse(package + next).Id != entry.header.Id)
            std::abort();
        next += uint64_t{FIRMWARE_ENTRY_HEADER_SIZE} + entry.header.Size;
        const bool last = i + 1 == scan.entries.size();
        if (entry.imageWhole != (next <= length) || (!entry.imageWhole && !last))
            std::abort();
    }
    // Without a fault the walk ends exactly at the end of the file.
    if (!scan.fault && next != length)
        std::abort();
    // The streaming walk of the check finds the same structure.
    const PackageCheck check = CheckPackage(file.Path(), TrustPolicy{});
    if (check.scan.entries.size() != scan.entries.size() || check.scan.fault.has_value() != scan.fault.has_value())
        std::abort();
    for (size_t i = 0; i < scan.entries.size(); ++i) {
        const PackageEntryInfo& a = scan.entries[i];
        const PackageEntryInfo& b = check.scan.entries[i];
        if (a.offset != b.offset || a.header.Id != b.header.Id || a.header.Size != b.header.Size ||
            a.imageWhole != b.imageWhole)
            std::abort();
    }
    if (scan.fault && (scan.fault->kind != check.scan.fault->kind || scan.fault->offset != check.scan.fault->offset ||
                       scan.fault->bytesLeft != check.scan.fault->bytesLeft))
        std::abort();
    // No key is known: nothing can be trusted, and a signature entry decides
    // between a signed package and an unsigned one.
    if (check.state == SignatureState::Trusted ||
        (check.state == SignatureState::Unsigned) != (scan.Find(SIGNATURE_ENTRY_ID) == nullptr))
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
