/*
 * Connects to a controller that speaks the memory protocol and runs a whole firmware update on it.
 * Connecting settles the image base and the version slot, and the update later writes to those two
 * addresses. The update starts from the offer the user confirmed, erases, sends the image in
 * acknowledged pieces, does the same with a second image for one product, and writes the version
 * word after the images.
 */
#include <algorithm>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "memory_protocol/memory_protocol.h"

void CUpdateDlg::ConnectMemoryDevice()
{
    // Set anew on each connect, so that a controller whose id cannot be read does not inherit the
    // addresses of the one before.
    m_dwImageBase = MEMORY_MAP_DEFAULT_IMAGE_BASE;
    m_dwVersionSlot = MEMORY_MAP_DEFAULT_VERSION_SLOT;

    uint8_t id[4];
    if (ReadProductId(id, sizeof id)) {
        m_DeviceInfo.ProductId = LoadLe32(id);
        if (m_DeviceInfo.ProductId == PRODUCT_ID_3009) {
            m_dwImageBase = MEMORY_MAP_3009_IMAGE_BASE;
            m_dwVersionSlot = MEMORY_MAP_3009_VERSION_SLOT;
        } else {
            m_dwImageBase = MEMORY_MAP_OTHER_IMAGE_BASE;
            m_dwVersionSlot = MEMORY_MAP_OTHER_VERSION_SLOT;
        }
    }

    uint8_t version[4];
    // The slot depends on the product id, so this read has to come after the choice above.
    if (!ReadDeviceMemory(version, sizeof version, m_dwVersionSlot))
        return; // the version stays pending and the title as it was
    const uint32_t word = LoadLe32(version);
    g_dwDeviceVersion = word;
    ShowDeviceVersion(word);
}

// The next piece is read only after the current one was acknowledged, so Buffer still holds the
// bytes for a resend. An image of 6000 bytes goes out as 130 pieces of 46 and a last one of 20.
// BytesSent is only counted up here and has to be 0 at the start, as PlanOffer leaves it.
bool CUpdateDlg::TransferMemoryImage(ImageJob& image, uint32_t writeBase, uint32_t progressTotal)
{
    CPackageFile& file = m_UpdateJob.PackageFile;
    const uint64_t dataStart = static_cast<uint64_t>(image.EntryOffset) + FIRMWARE_ENTRY_HEADER_SIZE;
    // The second image's bar continues from where the main image left it.
    const uint64_t sentBefore = &image == &m_UpdateJob.SecondImage ? m_UpdateJob.MainImage.BytesSent : 0;
    const auto showProgress = [&] {
        const uint64_t sent = sentBefore + image.BytesSent;
        // The product is formed in 64 bits, as sent * 100 outgrows 32 bits from about 43 MB on.
        // With images of 6000 and 2000 bytes the main image ends at 75 percent and the second goes
        // on from there.
        const uint64_t percent = progressTotal == 0 ? 100 : sent * 100 / progressTotal;
        SetProgressPercent(static_cast<uint32_t>(std::min<uint64_t>(percent, 100)));
    };
    // A piece is read whole or the transfer ends: a file that ends early or a
    // read error never sends bytes from outside the image.
    const auto readPiece = [&](uint32_t offset, uint32_t count) {
        return file.Seek(dataStart + offset) && file.Read(image.Buffer, count) == static_cast<int64_t>(count);
    };

    uint32_t offset = 0;
    uint32_t pieceLength = std::min(MEMORY_MAX_DATA, image.Size);
    if (!readPiece(0, pieceLength))
        return false;
    showProgress();
    int attempts = 0;
    while (offset < image.Size) {
        if (IsClosing())
            return false;
        if (WriteDeviceMemory(image.Buffer, writeBase + offset, pieceLength, image.Size, true)) {
            // Only misses in a row count towards the limit; a piece that gets through gives the
            // next one its full number of attempts.
            attempts = 0;
            offset += pieceLength;
            image.BytesSent += pieceLength;
            // Becomes 0 behind the last piece, which skips the read and lets the loop end.
            pieceLength = std::min(MEMORY_MAX_DATA, image.Size - offset);
            if (pieceLength > 0 && !readPiece(offset, pieceLength))
                return false;
            showProgress();
        } else if (++attempts >= MEMORY_PIECE_MAX_ATTEMPTS) {
            return false; // the same piece, never acknowledged
        }
    }
    return true;
}

void CUpdateDlg::MemoryUpdateThread()
{
    // Every way out leaves no update running: package closed, g_bStop 1, and
    // the button decided by a fresh probe.
    const auto endSilently = [this] {
        StopUpdate();
        RefreshDeviceState();
    };
    const auto endWithFailure = [this] {
        if (IsClosing())
            StopUpdate();
        else
            ReportUpdateFailure();
        RefreshDeviceState();
    };

    if (!OfferUpdate()) {
        endSilently();
        return;
    }
    ImageJob& main = m_UpdateJob.MainImage;
    ImageJob& second = m_UpdateJob.SecondImage;
    const bool withSecond = m_DeviceInfo.ProductId == PRODUCT_ID_WITH_SECOND_IMAGE;

    const int erased = EraseDeviceMemory(main.Address, main.Size);
    uint64_t total = main.Size;
    if (withSecond)
        total += second.Size;
    // Two 32-bit sizes can add up to more than 32 bits; clamping keeps the total from wrapping
    // round to a small number.
    const uint32_t progressTotal = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    if (!erased || IsClosing()) {
        endSilently();
        return;
    }
    if (!m_UpdateJob.PackageFile.Open(m_UpdateJob.PackagePath)) {
        endSilently();
        return;
    }
    if (!TransferMemoryImage(main, m_dwImageBase, progressTotal)) {
        endWithFailure();
        return;
    }
    if (withSecond) {
        // The version word would claim a firmware whose second half is missing.
        if (!EraseDeviceMemory(SECOND_IMAGE_ADDRESS, second.Size) ||
            !TransferMemoryImage(second, SECOND_IMAGE_ADDRESS, progressTotal)) {
            endWithFailure();
            return;
        }
        // The result is not used: a missing acknowledgement here does not keep the version word
        // from being written.
        SendFinish();
    }
    m_UpdateJob.PackageFile.Close();

    // The word has to follow the image: for product 0x3009 the slot lies 0x34 = 52 bytes behind
    // the image base, where the second piece (bytes 46 to 91) would overwrite it. OfferUpdate put
    // version and beta into main.Version, so 1.40 beta 2 is 0x0002008C.
    if (IsClosing() || !WriteVersionWord(m_dwVersionSlot, main.Version)) {
        endSilently();
        return;
    }
    SendFinishOnce();

    g_bStop = 1;
    ShowMessage(StringPrintf("\n %s \n", LoadLocalText(4).c_str()));
    ShowDoneText(true);
    SetProgressPercent(0);
    RefreshDeviceState();
}
