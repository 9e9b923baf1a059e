// Sending the host's packet-protocol frames over a channel, and taking in the
// controller's identification.
#include "core/debug_log.h"
#include "protocol/packet_protocol.h"
#include "update/packet_engine.h"

void SendFirmwarePacket(CHid& channel, uint8_t command, const uint8_t* data, int length)
{
    // A frame that cannot be built whole is not sent at all: a cut frame
    // would reach the controller as different data.
    const std::optional<std::vector<uint8_t>> frame = EncodeFirmwarePacket(command, data, length);
    if (!frame)
        return;
    const std::vector<std::vector<uint8_t>> reports = SplitIntoReports(*frame, command);
    if (command != SET_FIRMWARE_DATA) {
        // One report: such a frame has to fit behind the count byte.
        if (reports.size() != 1)
            return;
        DebugPrintf("SendFirmwarePacket cmd %d\n", command);
        channel.WriteReport(reports[0].data(), static_cast<uint8_t>(reports[0].size()));
        return;
    }
    for (const std::vector<uint8_t>& body : reports) {
        if (!channel.WriteReport(body.data(), static_cast<uint8_t>(body.size()))) {
            DebugPrintf("WriteHid error\n");
            return;
        }
        DebugPrintf("WriteHid %d btye sucessful\n", static_cast<int>(body.size() - 1));
    }
}

bool SendControlMessage(CHid& channel, uint8_t type, uint8_t value)
{
    const std::array<uint8_t, 6> body = EncodeControlMessage(type, value);
    return channel.WriteReport(body.data(), static_cast<uint8_t>(body.size())) != 0;
}

void PacketEngine::SendFirmwareInfo(const ImageJob& image)
{
    const auto info = EncodeFirmwareInfo(image.Version, image.Address, image.Size);
    SendFirmwarePacket(m_Hid, SET_FIRMWARE_INFO, info.data(), static_cast<int>(info.size()));
}

void PacketEngine::SendFirmwareData(const uint8_t* data, int count)
{
    SendFirmwarePacket(m_Hid, SET_FIRMWARE_DATA, data, count);
}

bool PacketEngine::ParseIdentification(const uint8_t* body)
{
    const DeviceIdentification id = DeviceIdentification::Decode(body);
    m_Session.deviceInfo.ProductCode = id.ProductCode;
    m_Session.deviceInfo.HardwareRevision = id.HardwareRevision;
    m_Session.deviceInfo.FirmwareType = id.FirmwareType;
    m_Session.deviceInfo.Identified = true;

    DebugPrintf("firmware type %d\n", id.FirmwareType);
    DebugPrintf("serial %x %x %x\n", id.Serial[0], id.Serial[1], id.Serial[2]);
    DebugPrintf("serial %x %x %x\n", id.Serial[3], id.Serial[4], id.Serial[5]);
    return true;
}
