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
// Reads of one piece that must agree with the package within one attempt
// when an earlier read's answer may still be waiting.
constexpr int READ_BACK_AGREEING_READS = 2;
// One read of a piece: reads in all (answers to other requests cost a read
// each) and sends of the request (a read that finds nothing sends it again).
constexpr int PIECE_READ_READS = 20;
constexpr int PIECE_READ_SENDS = 5;
// Sends of an erase that is not acknowledged before the update gives up.
constexpr int ERASE_MAX_ATTEMPTS = 2;

// count bytes of the image from offset on, as the package holds them. A piece
// is read whole or not at all: a file that ends early or a read error never
// yields bytes from outside the image.
bool ReadImageBytes(CPackageFile& file, const ImageJob& image, uint32_t offset, uint8_t* dest, uint32_t count)
{
    const uint64_t dataStart = static_cast<uint64_t>(image.EntryOffset) + FIRMWARE_ENTRY_HEADER_SIZE;
    return file.Seek(dataStart + offset) && file.Read(dest, count) == static_cast<int64_t>(count);
}

// Why a read of the package failed: its bytes are no longer the ones checked
// at the offer, or it cannot be read.
FailureReason PackageReadFailure(const CPackageFile& file)
{
    return file.Changed() ? FailureReason::PackageChanged : FailureReason::PackageUnreadable;
}

// Why a read-back found no match: the package changed under it, or the
// controller's memory differs.
FailureReason ReadBackFailure(const CPackageFile& file)
{
    return file.Changed() ? FailureReason::PackageChanged : FailureReason::ImageDiffers;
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
        return PackageReadFailure(file);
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
                return PackageReadFailure(file);
            showProgress();
        } else {
            pieceResent = true;
            if (++attempts >= MEMORY_PIECE_MAX_ATTEMPTS)
                return FailureReason::PieceNotAcknowledged; // the same piece every time
        }
    }
    return FailureReason::None;
}

// An erase sent again when its acknowledgement does not come: erasing a
// region twice before anything is written to it leaves it as once.
bool EraseWithRetry(MemoryEngine& engine, uint32_t address, uint32_t size)
{
    for (int attempt = 0; attempt < ERASE_MAX_ATTEMPTS && !engine.m_Ui.IsClosing(); ++attempt) {
        if (engine.EraseDeviceMemory(address, size))
            return true;
    }
    return false;
}

// The version word: its 32-byte region erased, then the word written, sent
// again like an image piece when its acknowledgement does not come. Any
// acknowledgement of a version-word write, late or not, says that the one
// word of this run landed: no other write of the run uses that command.
bool StoreVersionWord(MemoryEngine& engine, uint32_t versionSlot, uint32_t versionWord)
{
    if (!EraseWithRetry(engine, versionSlot, VERSION_SLOT_ERASE_SIZE))
        return false;
    uint8_t bytes[4];
    StoreLe32(bytes, versionWord);
    for (int attempt = 0; attempt < MEMORY_PIECE_MAX_ATTEMPTS && !engine.m_Ui.IsClosing(); ++attempt) {
        if (engine.WriteDeviceMemory(bytes, versionSlot, sizeof bytes, sizeof bytes, false))
            return true;
    }
    return false;
}

// Reading an image back. An answer to a read says which command it answers,
// not which read: one that comes after its own read gave up is taken for the
// answer to the next read, and it may carry the bytes of another piece that
// look exactly like these (padding, repeated tables). Two things tell a read
// its own answer:
// - A controller that repeats the request in its answer names the read: an
//   answer that names another read is passed over.
// - Reads are counted: while every read request sent has had its answer,
//   none can come late, and the next answer belongs to the next read (a
//   controller answers a request once at most). A read that found nothing in
//   time leaves an answer that may still come: the next piece then starts by
//   emptying the channel, and when answers are still missing after that
//   (lost, or later still), each piece is read twice on an emptied channel
//   and both reads must agree with the package, so that one stale answer
//   cannot make a match on its own.
// So one read per piece suffices whenever nothing went astray. Nothing erases
// while an image is read back, so bytes that once read right stay right; an
// answer that shows other bytes is the truth too, unless the piece has been
// written again since a read of it went unanswered: that read's answer,
// coming late, shows the piece as it was, so as many such answers are passed
// over as there were unanswered reads.
class ImageReader {
public:
    explicit ImageReader(MemoryEngine& engine) : m_Engine(engine) {}

    // True when the controller holds image as the package has it, from
    // writeBase on. A piece found missing (counted as written on an answer
    // that belonged to another piece) is written again and read again: the
    // controller takes bytes into memory left erased, and the same bytes
    // over themselves.
    bool Matches(const ImageJob& image, uint32_t writeBase)
    {
        for (uint32_t offset = 0; offset < image.Size; offset += MEMORY_MAX_DATA) {
            const uint32_t length = std::min(MEMORY_MAX_DATA, image.Size - offset);
            const uint32_t address = writeBase + offset;
            uint8_t expected[MEMORY_MAX_DATA];
            CPackageFile& file = m_Engine.m_Session.updateJob.PackageFile;
            if (m_Engine.m_Ui.IsClosing() || !ReadImageBytes(file, image, offset, expected, length))
                return false;
            m_Unanswered = 0;
            m_FromBeforeWrite = 0;
            if (PieceMatches(address, expected, length))
                continue;
            if (!WritePiece(address, expected, length, image.Size))
                return false;
            m_FromBeforeWrite = m_Unanswered;
            if (!PieceMatches(address, expected, length))
                return false;
        }
        return true;
    }

private:
    enum class Naming { Unknown, Named, Unnamed };
    enum class PieceRead { Matches, Differs, NotRead, Ambiguous };

    // A piece that cannot be read is read once more before the image counts
    // as different: a false failure costs the user another try, a false match
    // leaves a broken firmware marked as new.
    bool PieceMatches(uint32_t address, const uint8_t* expected, uint32_t length)
    {
        for (int attempt = 0; attempt < READ_BACK_ATTEMPTS && !m_Engine.m_Ui.IsClosing(); ++attempt) {
            if (m_Outstanding > 0 && m_Naming != Naming::Named)
                DiscardWaitingReports();
            const PieceRead read = ReadPiece(address, expected, length, m_Outstanding == 0);
            if (read == PieceRead::Matches)
                return true;
            if (read == PieceRead::Differs)
                return false;
            if (read == PieceRead::Ambiguous && TwoReadsAgree(address, expected, length))
                return true;
        }
        return false;
    }

    bool WritePiece(uint32_t address, const uint8_t* bytes, uint32_t length, uint32_t imageSize)
    {
        for (int attempt = 0; attempt < MEMORY_PIECE_MAX_ATTEMPTS && !m_Engine.m_Ui.IsClosing(); ++attempt) {
            if (m_Engine.WriteDeviceMemory(bytes, address, length, imageSize, true))
                return true;
        }
        return false;
    }

    void SendRead(uint32_t address, uint32_t length)
    {
        m_Engine.SendMemoryCommand(CMD_READ_MEMORY, address, length, nullptr, length, false);
        ++m_Outstanding;
        ++m_Unanswered;
    }

    // Reads one report; true when it is an answer to a read (then counted).
    bool ReadAnswer(uint32_t& result)
    {
        CHid& hid = m_Engine.m_Hid;
        result = hid.ReadReport(hid.m_byInputReport, 64);
        if (!m_Engine.IsMemoryAck(result, CMD_READ_MEMORY))
            return false;
        m_Outstanding = std::max(m_Outstanding - 1, 0);
        return true;
    }

    // Empties the channel of answers that came too late for their read.
    void DiscardWaitingReports()
    {
        for (int read = 0; read < DISCARD_READS_LIMIT; ++read) {
            uint32_t result = 0;
            ReadAnswer(result);
            if (result != WAIT_OBJECT_0)
                return;
        }
    }

    // One read request for a piece, sent again after a read that finds
    // nothing; answers to other commands are passed over, and so are answers
    // that name another read. An answer that does not name its read is taken
    // only when no other read's answer can be waiting (clean); otherwise it
    // is Ambiguous.
    PieceRead ReadPiece(uint32_t address, const uint8_t* expected, uint32_t length, bool clean)
    {
        const uint8_t* held = m_Engine.m_Hid.m_byInputReport + MemoryResponse::DATA_OFFSET;
        SendRead(address, length);
        int sends = 1;
        for (int read = 0; read < PIECE_READ_READS && !m_Engine.m_Ui.IsClosing(); ++read) {
            uint32_t result = 0;
            if (!ReadAnswer(result)) {
                if (result != WAIT_OBJECT_0 && sends < PIECE_READ_SENDS) {
                    SendRead(address, length);
                    ++sends;
                }
                continue;
            }
            if (MemoryResponse::NamesRead(m_Engine.m_Hid.m_byInputReport, address, length)) {
                m_Naming = Naming::Named;
            } else if (m_Naming == Naming::Named) {
                continue; // the answer to an earlier read
            } else {
                m_Naming = Naming::Unnamed;
                if (!clean)
                    return PieceRead::Ambiguous;
            }
            m_Unanswered = std::max(m_Unanswered - 1, 0);
            if (std::equal(held, held + length, expected))
                return PieceRead::Matches;
            if (m_FromBeforeWrite > 0) {
                --m_FromBeforeWrite; // perhaps the piece as it was before it was written again
                continue;
            }
            return PieceRead::Differs;
        }
        return PieceRead::NotRead;
    }

    bool TwoReadsAgree(uint32_t address, const uint8_t* expected, uint32_t length)
    {
        for (int agreeing = 0; agreeing < READ_BACK_AGREEING_READS; ++agreeing) {
            if (m_Engine.m_Ui.IsClosing())
                return false;
            DiscardWaitingReports();
            if (ReadPiece(address, expected, length, true) != PieceRead::Matches)
                return false;
        }
        return true;
    }

    MemoryEngine& m_Engine;
    Naming m_Naming = Naming::Unknown;
    // Read requests of the whole read-back whose answers have not been read.
    int m_Outstanding = 0;
    // The same for the current piece's reads.
    int m_Unanswered = 0;
    // Answers still to come that may show the current piece as it was
    // before it was written again.
    int m_FromBeforeWrite = 0;
};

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

    const bool erased = EraseWithRetry(*this, main.Address, main.Size);
    uint64_t total = main.Size;
    if (withSecond)
        total += second.Size;
    const uint32_t progressTotal = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    if (!erased || m_Ui.IsClosing()) {
        endSilently(RunEnd::Failed,
                    m_Ui.IsClosing() ? FailureReason::WindowClosed : FailureReason::EraseNotAcknowledged);
        return;
    }
    // The file the offer checked, still open: what is written is what was checked.
    if (!m_Session.updateJob.PackageFile.IsOpen()) {
        endSilently(RunEnd::Failed, FailureReason::PackageUnreadable);
        return;
    }
    // An acknowledgement names the command, not the piece. Once a piece has
    // been sent again, the answer to its first send may still come and be
    // taken for the answer to a later piece that never landed: from then on
    // an acknowledgement proves nothing, in this image or the next. So the
    // image that needed the second send, and every image after it, is read
    // back (a piece found missing is written again) and must match the
    // package before the version word may claim it. An image finished
    // before any second send was acknowledged piece by piece in step and is
    // not read; without a second send nothing is read.
    bool pieceResent = false;
    ImageReader reader(*this);
    if (const FailureReason why = TransferImage(*this, main, m_Session.dwImageBase, progressTotal, pieceResent);
        why != FailureReason::None) {
        endWithFailure(why);
        return;
    }
    if (pieceResent && !reader.Matches(main, m_Session.dwImageBase)) {
        endWithFailure(ReadBackFailure(m_Session.updateJob.PackageFile));
        return;
    }
    if (withSecond) {
        // The second image's region is erased whatever its size: an empty
        // second image gets its erase with size 0, and once that is
        // acknowledged nothing is written or read back there, and the stage
        // ends with its finish as for any second image.
        if (!EraseWithRetry(*this, SECOND_IMAGE_ADDRESS, second.Size)) {
            // The version word would claim a firmware whose second half is missing.
            endWithFailure(FailureReason::EraseNotAcknowledged);
            return;
        }
        if (second.Size > 0) {
            if (const FailureReason why =
                    TransferImage(*this, second, SECOND_IMAGE_ADDRESS, progressTotal, pieceResent);
                why != FailureReason::None) {
                endWithFailure(why);
                return;
            }
            if (pieceResent && !reader.Matches(second, SECOND_IMAGE_ADDRESS)) {
                endWithFailure(ReadBackFailure(m_Session.updateJob.PackageFile));
                return;
            }
        }
        SendFinish();
    }
    m_Session.updateJob.PackageFile.Close();

    if (m_Ui.IsClosing() || !StoreVersionWord(*this, m_Session.dwVersionSlot, main.Version)) {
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
