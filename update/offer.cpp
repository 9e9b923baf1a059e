#include <optional>
#include <string>

#include "update/update_session.h"

namespace {

// The lowest package release a packet controller of product code 0x0105
// accepts, by hardware revision; 0 when there is none.
uint16_t MinimumVersionFor(uint8_t hardwareRevision)
{
    switch (hardwareRevision) {
    case 0:
    case 1:
        return 137;
    case 2:
        return 502;
    default:
        return 0;
    }
}

bool RefusedByMinimum(const FirmwareEntryHeader& header, uint8_t hardwareRevision)
{
    const uint16_t minimum = MinimumVersionFor(hardwareRevision);
    if (minimum == 0)
        return false;
    // A beta of the minimum release comes before that release.
    return header.Version < minimum || (header.Version == minimum && header.Beta != 0);
}

constexpr uint16_t PRODUCT_CODE_WITH_MINIMUM = 0x0105;

// Fills image from the entry at offset; false when the header cannot be read
// or the package ends before the image does: such an image would fail half
// way, after the controller's firmware was already erased.
bool LoadImageJob(const std::string& path, int64_t offset, ImageJob& image)
{
    if (offset < 0)
        return false;
    CPackageFile file;
    const int64_t length = file.Open(path) ? file.Length() : -1;
    uint8_t raw[FIRMWARE_ENTRY_HEADER_SIZE];
    if (length < 0 || !file.Seek(static_cast<uint64_t>(offset)) ||
        file.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw))
        return false;
    const FirmwareEntryHeader header = FirmwareEntryHeader::Parse(raw);
    if (static_cast<uint64_t>(offset) + FIRMWARE_ENTRY_HEADER_SIZE + header.Size > static_cast<uint64_t>(length))
        return false;
    image.Header = header;
    image.Size = header.Size;
    image.Address = header.Address;
    image.BytesSent = 0;
    image.EntryOffset = offset;
    return true;
}

} // namespace

OfferEnd PlanOffer(UpdateSession& session, const std::string& path)
{
    UpdateJob& job = session.updateJob;
    const DeviceInfo& device = session.deviceInfo;
    job.PackagePath = path;
    const bool memoryProtocol = session.bMemoryProtocol == 1;
    // A packet controller reports no 32-bit product id: its product code is the key.
    const uint32_t key = memoryProtocol ? device.ProductId : static_cast<uint32_t>(device.ProductCode);
    const int64_t entry = FindPackageEntry(path, key);
    if (entry < 0)
        return OfferEnd::NoEntry;
    ImageJob& main = job.MainImage;
    if (!LoadImageJob(path, entry, main))
        return OfferEnd::ImageUnreadable;
    // An empty image has nothing to write and no progress to show.
    if (main.Size == 0)
        return OfferEnd::EmptyImage;

    if (!memoryProtocol && device.ProductCode == PRODUCT_CODE_WITH_MINIMUM &&
        RefusedByMinimum(main.Header, device.HardwareRevision))
        return OfferEnd::BelowMinimum;

    // Only the memory protocol carries the second image of product 0x6009.
    if (memoryProtocol && key == PRODUCT_ID_WITH_SECOND_IMAGE) {
        const int64_t second = FindPackageEntry(path, SECOND_IMAGE_ID);
        if (second < 0)
            return OfferEnd::NoSecondImage;
        ImageJob& image = job.SecondImage;
        if (!LoadImageJob(path, second, image))
            return OfferEnd::ImageUnreadable;
        if (image.Size == 0)
            return OfferEnd::NoSecondImage;
    }
    return OfferEnd::Confirmed;
}
