#include <unistd.h>

#include <optional>
#include <string>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"

namespace {

// The current directory as the file dialog's starting folder; "" when it does
// not fit the 256-character buffer the dialog is given.
std::string InitialFolder()
{
    char buffer[256];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        return {};
    return buffer;
}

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

int CUpdateDlg::OfferUpdate()
{
    m_Session.lastOffer = OfferEnd::None;
    const std::string filter = LoadLocalText(3) + "(*.dat)|*.dat||";
    const std::optional<std::string> chosen = m_View.ChoosePackageFile(filter, InitialFolder());
    if (!chosen) {
        m_Session.lastOffer = OfferEnd::NoFileChosen;
        return 0;
    }
    if (const OfferEnd planned = PlanOffer(m_Session, *chosen); planned != OfferEnd::Confirmed) {
        m_Session.lastOffer = planned;
        return 0;
    }
    ImageJob& main = m_UpdateJob.MainImage;

    // "New firmware 1.40 and current is 1.30", betas included. A controller
    // whose version is unknown (the query gave up, or it holds none) has no
    // current version to set beside the new one: the box then names only the
    // package's, as the title then shows no version at all.
    const uint32_t deviceWord = m_Session.dwDeviceVersion.load();
    std::string text = LoadLocalText(5) + " " + VersionText(main.Header.Version, main.Header.Beta);
    if (deviceWord != VERSION_PENDING && deviceWord != VERSION_BLANK)
        text += " " + LoadLocalText(15) + " " + VersionWordText(deviceWord);
    text += "\n";

    if (ShowMessage(text, MessageButtons::OkCancel) == MessageAnswer::Cancel) {
        DebugOutput("MessageBox == IDCANCEL\n");
        m_Session.lastOffer = OfferEnd::Declined;
        return 0;
    }
    m_Hid.SetReadTimeout(10);
    main.Version = main.Header.VersionWord();
    m_Session.lastOffer = OfferEnd::Confirmed;
    return 1;
}
