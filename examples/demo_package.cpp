#include "examples/demo_package.h"

#include "protocol/memory_protocol.h"
#include "package/package.h"

namespace {

constexpr uint16_t DEMO_VERSION = 140; // 1.40
constexpr uint32_t DEMO_PACKET_PRODUCT_CODE = 0x0105;
constexpr uint32_t DEMO_PACKET_IMAGE_ADDRESS = 0x08004000;

// Image bytes that look like firmware and never repeat within an image:
// xorshift32 seeded by the entry's Id.
std::vector<uint8_t> ImageBytes(uint32_t id, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = 0x9E3779B9u ^ (id * 0x01000193u);
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

} // namespace

const std::vector<DemoEntry>& DemoEntries()
{
    // Sizes that are not multiples of the protocols' pieces (46 and 32 bytes),
    // so that every update ends on a short piece.
    static const std::vector<DemoEntry> entries = {
        {PRODUCT_ID_3009, DEMO_VERSION, MEMORY_MAP_3009_IMAGE_BASE, 5000},
        {PRODUCT_ID_WITH_SECOND_IMAGE, DEMO_VERSION, MEMORY_MAP_OTHER_IMAGE_BASE, 6000},
        {SECOND_IMAGE_ID, DEMO_VERSION, SECOND_IMAGE_ADDRESS, 2000},
        {DEMO_PACKET_PRODUCT_CODE, DEMO_VERSION, DEMO_PACKET_IMAGE_ADDRESS, 4000},
    };
    return entries;
}

std::vector<uint8_t> BuildDemoPackage()
{
    std::vector<uint8_t> package;
    for (const DemoEntry& entry : DemoEntries()) {
        FirmwareEntryHeader header;
        header.Version = entry.version;
        header.Beta = 0;
        header.Address = entry.address;
        header.Size = entry.size;
        header.Id = entry.id;
        uint8_t raw[FIRMWARE_ENTRY_HEADER_SIZE];
        header.Serialize(raw);
        package.insert(package.end(), raw, raw + sizeof raw);
        const auto image = ImageBytes(entry.id, entry.size);
        package.insert(package.end(), image.begin(), image.end());
    }
    return package;
}
