#include <optional>
#include <string>

#include "core/version_word.h"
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

constexpr uint16_t PRODUCT_CODE_WITH_MINIMUM = 0x0105;

// Fills image from a scanned entry; false when its image runs past the end of
// the package: such an image would fail half way, after the controller's
// firmware was already erased.
bool LoadImageJob(const PackageEntryInfo& entry, ImageJob& image)
{
    if (!entry.imageWhole)
        return false;
    image.Header = entry.header;
    image.Size = entry.header.Size;
    image.Address = entry.header.Address;
    image.BytesSent = 0;
    image.EntryOffset = entry.offset;
    return true;
}

OfferEnd PlanChecked(UpdateSession& session, uint32_t key)
{
    UpdateJob& job = session.updateJob;
    const bool memoryProtocol = session.bMemoryProtocol == 1;
    const PackageCheck& check = session.lastCheck;
    // A read error says nothing of what the bytes are: it is not damage.
    if (check.damage == DamageKind::Unreadable)
        return OfferEnd::PackageUnreadable;
    if (check.state == SignatureState::Damaged)
        return OfferEnd::PackageDamaged;
    if (!check.Admitted(session.trust)) {
        switch (check.state) {
        case SignatureState::Unsigned:
            return OfferEnd::PackageUnsigned;
        case SignatureState::SimulatedOnly:
            return OfferEnd::SimulatedOnly;
        default:
            return OfferEnd::UnknownSigner;
        }
    }
    const PackageScan& scan = check.scan;
    const PackageEntryInfo* entry = OfferedEntry(scan, key);
    if (!entry)
        return OfferEnd::NoEntry;
    ImageJob& main = job.MainImage;
    if (!LoadImageJob(*entry, main))
        return OfferEnd::ImageUnreadable;
    // Only the memory protocol carries the second image of product 0x6009.
    const bool withSecond = memoryProtocol && key == PRODUCT_ID_WITH_SECOND_IMAGE;
    // An update with nothing to write has no progress to show: an empty image
    // is refused, unless a second image follows it (see below).
    if (main.Size == 0 && !withSecond)
        return OfferEnd::EmptyImage;

    if (OfferRefusesVersion(session, main.Header.Version, main.Header.Beta))
        return OfferEnd::BelowMinimum;

    if (withSecond) {
        const PackageEntryInfo* second = scan.Find(SECOND_IMAGE_ID);
        if (!second)
            return OfferEnd::NoSecondImage;
        // An empty second image is taken: the run erases its region with size
        // 0, writes nothing there and ends that stage with its finish. So is
        // an empty main image before a second one that is not empty: its
        // region is erased with size 0, and the second image is written.
        if (!LoadImageJob(*second, job.SecondImage))
            return OfferEnd::ImageUnreadable;
        if (main.Size == 0 && job.SecondImage.Size == 0)
            return OfferEnd::EmptyImage;
    }
    // Going back to an older firmware is a choice the user makes where both
    // versions are shown; a front end that confirms on the user's behalf
    // does not make it for them.
    if (session.refuseOlderFirmware &&
        FirmwareIsOlder(main.Header.Version, main.Header.Beta, session.dwDeviceVersion.load()))
        return OfferEnd::OlderThanController;
    return OfferEnd::Confirmed;
}

} // namespace

uint32_t OfferKey(const UpdateSession& session)
{
    // A packet controller reports no 32-bit product id: its product code is the key.
    return session.bMemoryProtocol == 1 ? session.deviceInfo.ProductId
                                        : static_cast<uint32_t>(session.deviceInfo.ProductCode);
}

const PackageEntryInfo* OfferedEntry(const PackageScan& scan, uint32_t key)
{
    // Signature entries are never an image, whatever a controller reports.
    return key == SIGNATURE_ENTRY_ID ? nullptr : scan.Find(key);
}

bool OfferRefusesVersion(const UpdateSession& session, uint16_t version, uint16_t beta)
{
    const DeviceInfo& device = session.deviceInfo;
    if (session.bMemoryProtocol == 1 || device.ProductCode != PRODUCT_CODE_WITH_MINIMUM)
        return false;
    const uint16_t minimum = MinimumVersionFor(device.HardwareRevision);
    if (minimum == 0)
        return false;
    // A beta of the minimum release comes before that release.
    return version < minimum || (version == minimum && beta != 0);
}

OfferEnd PlanOffer(UpdateSession& session, const std::string& path)
{
    UpdateJob& job = session.updateJob;
    job.PackagePath = path;
    const uint32_t key = OfferKey(session);
    // One read of the package serves every question the offer asks of it,
    // from the file that the transfer will read.
    job.PackageFile.Close();
    if (!job.PackageFile.Open(path)) {
        session.lastCheck = PackageCheck{};
        return OfferEnd::NoEntry;
    }
    session.lastCheck = CheckPackage(job.PackageFile, session.trust);
    const OfferEnd planned = PlanChecked(session, key);
    if (planned != OfferEnd::Confirmed)
        job.PackageFile.Close();
    return planned;
}
