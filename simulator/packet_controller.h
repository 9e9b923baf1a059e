// A simulated controller in its boot mode that speaks the packet protocol:
// it answers the version query, identifies itself after UPDATE_START, asks for
// the announced image piece by piece, keeps what it received and checks it
// as a real controller would (framing, report pieces, sizes, order). It keeps
// its own copy of the protocol's codes and frame layout, independent of the
// host's. Fault knobs make it misbehave on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/sim_backend.h"

namespace sim {

struct PacketControllerConfig {
    // Answers to one GET_FIRMWARE_VERSION, in order (one FIRMWARE_VERSION reply each).
    std::vector<uint32_t> versionReplies{137};
    // Frames sent in answer to GET_FIRMWARE_VERSION before the version replies
    // (frames the host must not act on outside an update run, for example).
    std::vector<std::vector<uint8_t>> versionPrelude;
    // The identification sent after UPDATE_START.
    std::array<uint32_t, 6> serial{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
    uint8_t firmwareType = 1;
    uint8_t hardwareRevision = 0;
    uint16_t productCode = 0x0105;
    // Delay of every report the controller sends.
    uint32_t replyDelayMs = 1;

    // ---- faults ----
    // Never answers anything.
    bool silent = false;
    // Answers the data frame of this piece (1 = the first SET_FIRMWARE_DATA)
    // with failureCode instead of the next request; 0: never.
    int failAtPiece = 0;
    uint8_t failureCode = 21;
    // Sends each report twice: first a copy whose frame byte 0 is 1.
    bool strayLeadByte = false;
    // Pulls its cable once it has received this many whole frames; 0: never.
    int unplugAfterFrames = 0;
    // Restarts once it has received this piece (1 = the first SET_FIRMWARE_DATA),
    // once: it forgets the image and the announcement and identifies itself
    // again instead of asking for the next piece; 0: never.
    int reidentifyAfterPiece = 0;
};

// One frame as the controller received it. For FIRMWARE_PACKET frames code is
// the command and data its data; for control frames code is the value.
struct ReceivedFrame {
    uint8_t type = 0;
    uint8_t code = 0;
    std::vector<uint8_t> data;
};

class PacketController : public Controller {
public:
    explicit PacketController(PacketControllerConfig config = {});

    void OnOutputReport(const uint8_t* report65, DeviceLink& link) override;
    // Plugged in again after it pulled its cable: it starts afresh, as after
    // a power cycle (no announcement, no frame half received, no unplug to
    // come); what it saw before stays on record.
    void PlugBackIn();

    // Frames as this controller sends them (frame byte 0 on).
    static std::vector<uint8_t> ReplyFrame(uint8_t code, const std::vector<uint8_t>& data = {});
    static std::vector<uint8_t> IdentificationFrame(const PacketControllerConfig& config);

    // ---- what the controller saw (thread-safe) ----
    std::vector<ReceivedFrame> Frames() const;
    // Frames of the given type (and, for FIRMWARE_PACKET, command), in order.
    size_t CountFrames(uint8_t type, int code = -1) const;
    // The image bytes received since the last SET_FIRMWARE_INFO.
    std::vector<uint8_t> Image() const;
    // The last FIRMWARE_INFO: version word, address and size as announced.
    uint32_t AnnouncedVersion() const;
    uint32_t AnnouncedAddress() const;
    uint32_t AnnouncedSize() const;
    // The 16 bytes behind the announced size.
    std::array<uint8_t, 16> AnnouncedTail() const;
    // SET_FIRMWARE_END arrived after exactly the announced size.
    bool Finished() const;
    // Every departure from the protocol the controller noticed, in order.
    std::vector<std::string> ProtocolErrors() const;

private:
    void OnFrame(const std::vector<uint8_t>& frame, DeviceLink& link);
    void Send(DeviceLink& link, const std::vector<uint8_t>& frame);
    void Error(std::string what);

    const PacketControllerConfig m_Config;
    mutable std::mutex m_Mutex;
    std::vector<uint8_t> m_Partial; // a frame still being reassembled from reports
    std::vector<ReceivedFrame> m_Frames;
    std::vector<uint8_t> m_Image;
    bool m_InfoReceived = false;
    uint32_t m_AnnouncedVersion = 0;
    uint32_t m_AnnouncedAddress = 0;
    uint32_t m_AnnouncedSize = 0;
    std::array<uint8_t, 16> m_AnnouncedTail{};
    int m_Pieces = 0;
    bool m_Finished = false;
    bool m_Unplugged = false;
    int m_UnplugAfterFrames = 0; // m_Config's, until it is plugged back in
    bool m_Reidentified = false;
    std::vector<std::string> m_Errors;
};

} // namespace sim
