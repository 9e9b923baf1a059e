#include <algorithm>

#include "core/debug_log.h"
#include "core/version_word.h"
#include "protocol/memory_protocol.h"
#include "update/memory_engine.h"

void MemoryEngine::ConnectMemoryDevice()
{
    m_Session.dwImageBase = MEMORY_MAP_DEFAULT_IMAGE_BASE;
    m_Session.dwVersionSlot = MEMORY_MAP_DEFAULT_VERSION_SLOT;

    uint8_t id[4];
    if (ReadProductId(id, sizeof id)) {
        m_Session.deviceInfo.ProductId = LoadLe32(id);
        if (m_Session.deviceInfo.ProductId == PRODUCT_ID_3009) {
            m_Session.dwImageBase = MEMORY_MAP_3009_IMAGE_BASE;
            m_Session.dwVersionSlot = MEMORY_MAP_3009_VERSION_SLOT;
        } else {
            m_Session.dwImageBase = MEMORY_MAP_OTHER_IMAGE_BASE;
            m_Session.dwVersionSlot = MEMORY_MAP_OTHER_VERSION_SLOT;
        }
    }

    uint8_t version[4];
    if (!ReadDeviceMemory(version, sizeof version, m_Session.dwVersionSlot))
        return; // the version stays pending and the title as it was
    const uint32_t word = LoadLe32(version);
    m_Session.dwDeviceVersion = word;
    m_Ui.ShowDeviceVersion(word);
}

namespace {

// Emptying the channel reads until a read finds nothing; a controller that
// never stops sending is read no more than this many times.
constexpr int DISCARD_READS_LIMIT = 64;
// Attempts at reading back one piece before the image counts as different.
constexpr int READ_BACK_ATTEMPTS = 2;
// Reads of one piece that must agree with the package within one attempt.
constexpr int READ_BACK_AGREEING_READS = 2;

// count bytes of the image from offset on, as the package holds them. A piece
// is read whole or not at all: a file that ends early or a read error never
// yields bytes from outside the image.
bool ReadImageBytes(CPackageFile& file, const ImageJob& image, uint32_t offset, uint8_t* dest, uint32_t count)
{
    const uint64_t dataStart = static_cast<uint64_t>(image.EntryOffset) + FIRMWARE_ENTRY_HEADER_SIZE;
    return file.Seek(dataStart + offset) && file.Read(dest, count) == static_cast<int64_t>(count);
}

// Writes one image piece by piece; FailureReason::None when every piece was
// acknowledged. pieceResent is set once any piece had to be sent again; it is
// never cleared, so that it stays set across images.
FailureReason TransferImage(MemoryEngine& engine, ImageJob& image, uint32_t writeBase, uint32_t progressTotal,
                            bool& pieceResent)
{
    UpdateJob& job = engine.m_Session.updateJob;
    CPackageFile& file = job.PackageFile;
    // The second image's bar continues from where the main image left it.
    const uint64_t sentBefore = &image == &job.SecondImage ? job.MainImage.BytesSent : 0;
    const auto showProgress = [&] {
        const uint64_t sent = sentBefore + image.BytesSent;
        const uint64_t percent = progressTotal == 0 ? 100 : sent * 100 / progressTotal;
        engine.m_Ui.SetProgressPercent(static_cast<uint32_t>(std::min<uint64_t>(percent, 100)));
    };

    uint32_t offset = 0;
    uint32_t pieceLength = std::min(MEMORY_MAX_DATA, image.Size);
    if (!ReadImageBytes(file, image, 0, image.Buffer, pieceLength))
        return FailureReason::PackageUnreadable;
    showProgress();
    int attempts = 0;
    while (offset < image.Size) {
        if (engine.m_Ui.IsClosing())
            return FailureReason::WindowClosed;
        if (engine.WriteDeviceMemory(image.Buffer, writeBase + offset, pieceLength, image.Size, true)) {
            attempts = 0;
            offset += pieceLength;
            image.BytesSent += pieceLength;
            pieceLength = std::min(MEMORY_MAX_DATA, image.Size - offset);
            if (pieceLength > 0 && !ReadImageBytes(file, image, offset, image.Buffer, pieceLength))
                return FailureReason::PackageUnreadable;
            showProgress();
        } else {
            pieceResent = true;
            if (++attempts >= MEMORY_PIECE_MAX_ATTEMPTS)
                return FailureReason::PieceNotAcknowledged; // the same piece every time
        }
    }
    return FailureReason::None;
}

// Empties the channel of answers that came too late for the request they
// answer, so that the next request is not taken as answered by one of them.
void DiscardWaitingReports(MemoryEngine& engine)
{
    for (int read = 0; read < DISCARD_READS_LIMIT; ++read) {
        if (engine.m_Hid.ReadReport(engine.m_Hid.m_byInputReport, 64) != WAIT_OBJECT_0)
            return;
    }
}

// True when the controller holds expected at address. An answer to a read
// does not say which read it answers: one that comes after its own read gave
// up is taken for the answer to the next read, and it may carry the bytes of
// another piece that look exactly like these (padding, repeated tables). So
// every read starts on an empty channel, and a piece matches only when two
// reads in a row return it: one stale answer cannot make a match on its own.
// A piece that does not match is read once more before the image counts as
// different: a false failure costs the user another try, a false match leaves
// a broken firmware marked as new.
bool PieceReadsBack(MemoryEngine& engine, uint32_t address, const uint8_t* expected, uint32_t length)
{
    for (int attempt = 0; attempt < READ_BACK_ATTEMPTS; ++attempt) {
        int agreeing = 0;
        while (agreeing < READ_BACK_AGREEING_READS && !engine.m_Ui.IsClosing()) {
            DiscardWaitingReports(engine);
            uint8_t held[MEMORY_MAX_DATA];
            if (!engine.ReadDeviceMemory(held, length, address) || !std::equal(held, held + length, expected))
                break;
            ++agreeing;
        }
        if (agreeing == READ_BACK_AGREEING_READS)
            return true;
    }
    return false;
}

// Reads the image back from the controller, piece by piece from writeBase, and
// compares it with the package's bytes.
bool ImageReadsBack(MemoryEngine& engine, const ImageJob& image, uint32_t writeBase)
{
    for (uint32_t offset = 0; offset < image.Size; offset += MEMORY_MAX_DATA) {
        const uint32_t length = std::min(MEMORY_MAX_DATA, image.Size - offset);
        uint8_t expected[MEMORY_MAX_DATA];
        CPackageFile& file = engine.m_Session.updateJob.PackageFile;
        if (engine.m_Ui.IsClosing() || !ReadImageBytes(file, image, offset, expected, length) ||
            !PieceReadsBack(engine, writeBase + offset, expected, length))
            return false;
    }
    return true;
}

} // namespace

void MemoryEngine::MemoryUpdateThread()
{
    RunResult& result = m_Session.lastRun;
    result = RunResult{};
    // Every way out leaves no update running: package closed, bStop 1, and
    // the button decided by a fresh probe.
    const auto endSilently = [this, &result](RunEnd end, FailureReason why) {
        result.end = end;
        result.failure = why;
        m_Ui.StopUpdate();
        m_Ui.RefreshDeviceState();
    };
    const auto endWithFailure = [this, &result](FailureReason why) {
        result.end = RunEnd::Failed;
        result.failure = m_Ui.IsClosing() ? FailureReason::WindowClosed : why;
        if (m_Ui.IsClosing())
            m_Ui.StopUpdate();
        else
            m_Ui.ReportUpdateFailure();
        m_Ui.RefreshDeviceState();
    };

    const int offered = m_Ui.OfferUpdate();
    result.offer = m_Session.lastOffer;
    if (!offered) {
        endSilently(RunEnd::OfferEnded, FailureReason::None);
        return;
    }
    ImageJob& main = m_Session.updateJob.MainImage;
    ImageJob& second = m_Session.updateJob.SecondImage;
    const bool withSecond = m_Session.deviceInfo.ProductId == PRODUCT_ID_WITH_SECOND_IMAGE;

    const int erased = EraseDeviceMemory(main.Address, main.Size);
    uint64_t total = main.Size;
    if (withSecond)
        total += second.Size;
    const uint32_t progressTotal = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    if (!erased || m_Ui.IsClosing()) {
        endSilently(RunEnd::Failed,
                    m_Ui.IsClosing() ? FailureReason::WindowClosed : FailureReason::EraseNotAcknowledged);
        return;
    }
    if (!m_Session.updateJob.PackageFile.Open(m_Session.updateJob.PackagePath)) {
        endSilently(RunEnd::Failed, FailureReason::PackageUnreadable);
        return;
    }
    // An acknowledgement names the command, not the piece. Once a piece has
    // been sent again, the answer to its first send may still come and be
    // taken for the answer to a later piece that never landed: from then on
    // an acknowledgement proves nothing, in this image or the next. So the
    // image that needed the second send, and every image after it, is read
    // back and must match the package before the version word may claim it.
    // An image finished before any second send was acknowledged piece by
    // piece in step and is not read; without a second send nothing is read.
    bool pieceResent = false;
    if (const FailureReason why = TransferImage(*this, main, m_Session.dwImageBase, progressTotal, pieceResent);
        why != FailureReason::None) {
        endWithFailure(why);
        return;
    }
    if (pieceResent && !ImageReadsBack(*this, main, m_Session.dwImageBase)) {
        endWithFailure(FailureReason::ImageDiffers);
        return;
    }
    if (withSecond) {
        // The version word would claim a firmware whose second half is missing.
        if (!EraseDeviceMemory(SECOND_IMAGE_ADDRESS, second.Size)) {
            endWithFailure(FailureReason::EraseNotAcknowledged);
            return;
        }
        if (const FailureReason why = TransferImage(*this, second, SECOND_IMAGE_ADDRESS, progressTotal, pieceResent);
            why != FailureReason::None) {
            endWithFailure(why);
            return;
        }
        if (pieceResent && !ImageReadsBack(*this, second, SECOND_IMAGE_ADDRESS)) {
            endWithFailure(FailureReason::ImageDiffers);
            return;
        }
        SendFinish();
    }
    m_Session.updateJob.PackageFile.Close();

    if (m_Ui.IsClosing() || !WriteVersionWord(m_Session.dwVersionSlot, main.Version)) {
        endSilently(RunEnd::Failed,
                    m_Ui.IsClosing() ? FailureReason::WindowClosed : FailureReason::VersionWordNotWritten);
        return;
    }
    SendFinishOnce();

    m_Session.bStop = 1;
    result.end = RunEnd::Updated;
    m_Ui.ShowUpdateSucceeded();
    m_Ui.ShowDoneText(true);
    m_Ui.SetProgressPercent(0);
    m_Ui.RefreshDeviceState();
}
