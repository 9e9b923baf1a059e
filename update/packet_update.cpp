// The packet-protocol conversation: the version query on the window's thread,
// and the update run in the worker, where the controller asks for each piece
// of the image and the host answers with the next step of nUpdateStage.
#include <algorithm>
#include <cstring>

#include "core/debug_log.h"
#include "core/version_word.h"
#include "protocol/packet_protocol.h"
#include "update/packet_engine.h"

namespace {

bool IsChannelFailure(uint32_t readResult)
{
    return readResult == WAIT_FAILED || readResult == WAIT_ABANDONED;
}

} // namespace

void PacketEngine::ReceiveFrame()
{
    const uint32_t result = m_Hid.ReadReport(m_Hid.m_byInputReport, sizeof m_Hid.m_byInputReport);
    if (result == WAIT_OBJECT_0) {
        m_PacketChannelFailures = 0;
        // The shared input buffer is read again by the next receive step:
        // dispatch works on its own copy of the frame.
        uint8_t report[sizeof m_Hid.m_byInputReport];
        std::memcpy(report, m_Hid.m_byInputReport, sizeof report);
        DebugPrintf(" %d Bytes received from sender\n", report[0]);
        DispatchFrame(report + 1);
        return;
    }
    if (IsChannelFailure(result))
        ++m_PacketChannelFailures;
    DebugPrintf("recv() failed with error code 0x%x\n", result);
    SendControlMessage(m_Hid, RECEIVE_TIMEOUT, 0);
}

void PacketEngine::DispatchFrame(const uint8_t* frame)
{
    if (frame[0] != 0)
        return;
    switch (frame[1]) {
    case DEVICE_IDENTIFICATION: {
        ParseIdentification(frame + FRAME_BODY_OFFSET);
        DebugPrintf("verification id OK\n");
        // Outside an update run (a version query) an identification starts
        // nothing: no file dialog, no message.
        if (!m_InPacketWorker)
            return;
        ++m_RunProgress;
        const uint8_t firmwareType = m_Session.deviceInfo.FirmwareType;
        if (firmwareType == 1 || firmwareType == 200) {
            const int offered = m_Ui.OfferUpdate();
            m_Session.lastRun.offer = m_Session.lastOffer;
            if (offered) {
                m_Session.nUpdateStage = 1;
                m_PacketRunActive = true;
                SendFirmwareInfo(m_Session.updateJob.MainImage);
                DebugPrintf("desVersion is %d\n", static_cast<int>(m_Session.updateJob.MainImage.Version));
            } else {
                // The run ends here. A controller that identifies itself again
                // in the middle of a transfer may have left the package open:
                // closing it is what ending a run means (bStop becomes 1).
                m_PacketRunActive = false;
                m_Session.lastRun.end = RunEnd::OfferEnded;
                m_Ui.StopUpdate();
            }
        } else {
            // The controller is not in its boot mode.
            m_Session.lastRun.end = RunEnd::NotBootMode;
            m_Ui.StopUpdate();
            m_Ui.ShowNotInBootMode();
        }
        return;
    }
    case FIRMWARE_PACKET:
        HandleFirmwareReply(frame + FRAME_BODY_OFFSET);
        return;
    default:
        return;
    }
}

void PacketEngine::HandleFirmwareReply(const uint8_t* body)
{
    switch (body[0]) {
    case FIRMWARE_VERSION: {
        const uint32_t version = DecodeFirmwareVersion(body);
        m_Session.dwDeviceVersion = version;
        DebugPrintf("cur_devVersion 0x%x\n", version);
        m_Ui.ShowDeviceVersion(version);
        // In a run the controller has spoken, and the box this may have shown
        // waited for the user, not for the controller: the silence limit
        // starts again (the request queued meanwhile is still answered).
        if (m_InPacketWorker)
            ++m_RunProgress;
        return;
    }
    case FIRMWARE_DATA_REQUEST:
        HandleDataRequest();
        return;
    case FIRMWARE_FAILURE_21:
    case FIRMWARE_FAILURE_24:
        // A failure ends the update run it belongs to; outside one (a version
        // query) there is no update to report on.
        if (!m_InPacketWorker)
            return;
        m_PacketRunActive = false;
        m_Session.lastRun.end = RunEnd::Failed;
        m_Session.lastRun.failure = FailureReason::ControllerReportedFailure;
        m_Session.lastRun.controllerCode = body[0];
        m_Ui.ReportUpdateFailure();
        return;
    default:
        return;
    }
}

void PacketEngine::HandleDataRequest()
{
    // Requests outside a confirmed run (a version query, a run that ended)
    // start nothing and show nothing.
    if (!m_PacketRunActive)
        return;
    ImageJob& image = m_Session.updateJob.MainImage;
    CPackageFile& file = m_Session.updateJob.PackageFile;

    // Reads the next piece of the image into image.Buffer: never more than
    // what is left of the image. -1 when the package cannot give it.
    auto readPiece = [&]() -> int {
        const uint32_t left = image.Size - std::min(image.BytesSent, image.Size);
        const size_t want = std::min<size_t>(left, FIRMWARE_DATA_PIECE);
        const int64_t got = file.Read(image.Buffer, want);
        if (got < 0 || (got == 0 && want > 0))
            return -1;
        return static_cast<int>(got);
    };
    auto failRun = [&] {
        m_PacketRunActive = false;
        m_Session.lastRun.end = RunEnd::Failed;
        m_Session.lastRun.failure = file.Changed() ? FailureReason::PackageChanged : FailureReason::PackageUnreadable;
        m_Ui.ReportUpdateFailure();
    };
    // Sends the next piece and returns its size; -1 (the run failed) when the
    // package cannot give it.
    auto sendNextPiece = [&]() -> int {
        const int n = readPiece();
        if (n < 0) {
            failRun();
            return -1;
        }
        SendFirmwareData(image.Buffer, n);
        if (m_InPacketWorker)
            ++m_RunProgress; // a step of the run: the silence limit starts again
        return n;
    };

    switch (m_Session.nUpdateStage.load()) {
    case 1: {
        // The file the offer checked, still open: what is sent is what was checked.
        if (!file.IsOpen()) {
            failRun();
            return;
        }
        m_Session.nUpdateStage = 2;
        // The image of the chosen entry starts right behind its own header.
        const bool placed =
            image.EntryOffset >= 0 && file.Seek(static_cast<uint64_t>(image.EntryOffset) + FIRMWARE_ENTRY_HEADER_SIZE);
        if (!placed) {
            failRun();
            return;
        }
        const int n = sendNextPiece();
        if (n < 0)
            return;
        DebugPrintf("update file is 0x%x\n", image.Size);
        image.BytesSent += static_cast<uint32_t>(n);
        return;
    }
    case 2: {
        if (!file.IsOpen()) {
            failRun();
            return;
        }
        const int n = sendNextPiece();
        if (n < 0)
            return;
        image.BytesSent += static_cast<uint32_t>(n);
        DebugPrintf("\nSET_FIRMWARE_DATA read_pos %d offset 0x%x\n\n", n, image.BytesSent);
        const uint32_t percent =
            image.Size == 0 ? 100 : static_cast<uint32_t>(uint64_t{image.BytesSent} * 100 / image.Size);
        m_Ui.SetProgressPercent(percent);
        if (image.BytesSent < image.Size)
            return;
        file.Close();
        DebugPrintf("update successful\n");
        m_Session.nUpdateStage = 3;
        m_Ui.EnableUpdateButton(true);
        return;
    }
    case 3:
        SendFirmwarePacket(m_Hid, SET_FIRMWARE_END, nullptr, 0);
        m_Session.bStop = 1;
        m_PacketRunActive = false;
        m_Session.lastRun.end = RunEnd::Updated;
        m_Ui.ShowUpdateSucceeded();
        m_Ui.ShowDoneText(true);
        m_Ui.SetProgressPercent(0);
        return;
    default:
        return;
    }
}

void PacketEngine::QueryPacketVersion()
{
    m_PacketChannelFailures = 0;
    SendFirmwarePacket(m_Hid, GET_FIRMWARE_VERSION, nullptr, 0);
    const uint64_t start = m_Clock.NowMs();
    for (;;) {
        ReceiveFrame();
        if (m_Session.dwDeviceVersion != VERSION_PENDING)
            return;
        // A channel that fails will not answer; a controller that stays
        // silent must not hold the window: the version then stays pending.
        if (m_PacketChannelFailures > 0 || m_Ui.IsClosing())
            return;
        if (m_Clock.NowMs() - start >= PACKET_VERSION_QUERY_LIMIT_MS)
            return;
    }
}

void PacketEngine::Usb_UpdateThread()
{
    // Only this run's thread may start an offer or end a run on a failure code.
    m_InPacketWorker = true;
    struct WorkerEnd {
        std::atomic<bool>& flag;
        ~WorkerEnd() { flag = false; }
    } workerEnd{m_InPacketWorker};
    m_PacketRunActive = false;
    m_PacketChannelFailures = 0;
    RunResult& result = m_Session.lastRun;
    result = RunResult{};
    const auto fail = [&](FailureReason why) {
        m_PacketRunActive = false;
        result.end = RunEnd::Failed;
        result.failure = why;
        m_Ui.ReportUpdateFailure();
    };

    if (!SendControlMessage(m_Hid, UPDATE_START, 0)) {
        DebugPrintf("send() failed with error code %d\n", static_cast<int>(m_Hid.LastWriteError().code));
        result.end = RunEnd::NotStarted;
        return;
    }
    DebugPrintf("send() is OK!\n");
    DebugPrintf("Bytes Sent: %d\n", 1);

    // The controller paces the run: one that stops asking (its request lost,
    // spoiled or never sent) ends the run once it has been quiet too long.
    // Time spent in the offer's dialogs does not count: the clock restarts
    // after every frame that moved the run on.
    uint64_t progressSeen = m_RunProgress;
    uint64_t lastProgressMs = m_Clock.NowMs();
    for (;;) {
        ReceiveFrame();
        if (m_Session.bStop != 0)
            break;
        if (m_PacketChannelFailures >= PACKET_CHANNEL_FAILURE_LIMIT) {
            // The controller is gone: end the run instead of reading for ever.
            fail(FailureReason::ControllerGone);
            break;
        }
        if (m_Ui.IsClosing()) {
            result.end = RunEnd::Failed;
            result.failure = FailureReason::WindowClosed;
            break;
        }
        if (m_RunProgress != progressSeen) {
            progressSeen = m_RunProgress;
            lastProgressMs = m_Clock.NowMs();
        } else if (m_Clock.NowMs() - lastProgressMs >= PACKET_SILENCE_LIMIT_MS) {
            fail(FailureReason::ControllerSilent);
            break;
        }
    }
    m_PacketRunActive = false;

    m_Ui.RefreshDeviceState();
    DebugPrintf("Exit Usb_UpdateThread\n");
}
