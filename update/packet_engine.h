// The packet protocol over one session's channel: the version query, and the
// update run in which the controller asks for each piece of the image and the
// host answers with the next step of nUpdateStage.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"
#include "update/update_session.h"
#include "update/update_ui.h"

// How long the packet-protocol version query waits for FIRMWARE_VERSION.
constexpr uint32_t PACKET_VERSION_QUERY_LIMIT_MS = 2000;
// Consecutive failed reads (not timeouts) after which a packet run ends.
constexpr int PACKET_CHANNEL_FAILURE_LIMIT = 5;
// How long a packet run waits for the controller's next identification or
// data request before it ends as failed. Generous: a controller may erase its
// whole flash after SET_FIRMWARE_INFO before it asks for the first piece, and
// on common microcontrollers that takes well over ten seconds.
constexpr uint32_t PACKET_SILENCE_LIMIT_MS = 60000;

// Builds a FIRMWARE_PACKET frame and writes it through the channel: one
// report for commands other than SET_FIRMWARE_DATA, pieces of at most 39
// frame bytes for it. A frame that cannot be built whole is not sent.
void SendFirmwarePacket(CHid& channel, uint8_t command, const uint8_t* data, int length);
// Writes the control frame 0, type, 1, 0, value as one report; true when written.
bool SendControlMessage(CHid& channel, uint8_t type, uint8_t value);

class PacketEngine {
public:
    PacketEngine(UpdateSession& session, Clock& clock, UpdateUi& ui)
        : m_Session(session), m_Hid(session.hid), m_Clock(clock), m_Ui(ui)
    {
    }

    void SendFirmwareInfo(const ImageJob& image);
    void SendFirmwareData(const uint8_t* data, int count);
    bool ParseIdentification(const uint8_t* body);
    void QueryPacketVersion();
    void ReceiveFrame();
    // Routes one received frame. Only while Usb_UpdateThread runs may an
    // identification start an offer or a failure code end a run (a version
    // query only learns what the frames carry).
    void DispatchFrame(const uint8_t* frame);
    void HandleFirmwareReply(const uint8_t* body);
    void Usb_UpdateThread();

    UpdateSession& m_Session;
    CHid& m_Hid;
    Clock& m_Clock;
    UpdateUi& m_Ui;

private:
    // One stage step on FIRMWARE_DATA_REQUEST.
    void HandleDataRequest();

    // True while an update run is active (its stage steps may act).
    std::atomic<bool> m_PacketRunActive{false};
    // True while Usb_UpdateThread runs.
    std::atomic<bool> m_InPacketWorker{false};
    // Frames of the controller that moved the worker's run on (the
    // identification, every data request answered). Worker thread only.
    uint64_t m_RunProgress = 0;
    // Consecutive channel failures seen by the receive step.
    int m_PacketChannelFailures = 0;
};
