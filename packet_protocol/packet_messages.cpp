// Building and sending the host's packet-protocol frames, and decoding the
// controller's identification.
#include <algorithm>
#include <cstring>

#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "packet_protocol/packet_protocol.h"

namespace {

constexpr int FRAME_HEAD_SIZE = 4;
// Head, code and the 16-bit data length in front of the data of a command.
constexpr int COMMAND_DATA_OFFSET = 7;
// The most data bytes a command frame can hold in the frame buffer.
constexpr int MAX_COMMAND_DATA = FRAME_BUFFER_SIZE - COMMAND_DATA_OFFSET;
// Frame bytes that fit behind the count byte of one 64-byte report body.
constexpr int MAX_REPORT_FRAME = 63;

// Offsets in the identification body (frame byte 4 on).
constexpr int IDENTIFICATION_SERIAL_OFFSET = 0;
constexpr int IDENTIFICATION_IDENTITY_OFFSET = 36;

} // namespace

void SendFirmwarePacket(CHid& channel, uint8_t command, const uint8_t* data, int length)
{
    // A frame that cannot be built whole is not sent at all: a cut frame
    // would reach the controller as different data.
    if (length > MAX_COMMAND_DATA || (length > 0 && data == nullptr))
        return;

    uint8_t frame[FRAME_BUFFER_SIZE];
    frame[0] = 0;
    frame[1] = FIRMWARE_PACKET;
    int frameLength;
    if (length <= 0) {
        StoreLe16(frame + 2, 1);
        frame[4] = command;
        frameLength = FRAME_HEAD_SIZE + 1;
    } else {
        StoreLe16(frame + 2, static_cast<uint16_t>(length + 3));
        frame[4] = command;
        StoreLe16(frame + 5, static_cast<uint16_t>(length));
        std::memcpy(frame + COMMAND_DATA_OFFSET, data, static_cast<size_t>(length));
        frameLength = length + COMMAND_DATA_OFFSET;
    }

    uint8_t body[64];
    if (command != SET_FIRMWARE_DATA) {
        // One report: such a frame has to fit behind the count byte.
        if (frameLength > MAX_REPORT_FRAME)
            return;
        DebugPrintf("SendFirmwarePacket cmd %d\n", command);
        body[0] = static_cast<uint8_t>(frameLength);
        std::memcpy(body + 1, frame, static_cast<size_t>(frameLength));
        channel.WriteReport(body, static_cast<uint8_t>(frameLength + 1));
        return;
    }

    int position = 0;
    int remaining = frameLength;
    while (remaining > 0) {
        const int piece = std::min(remaining, REPORT_FRAME_PIECE);
        body[0] = static_cast<uint8_t>(piece);
        std::memcpy(body + 1, frame + position, static_cast<size_t>(piece));
        if (!channel.WriteReport(body, static_cast<uint8_t>(piece + 1))) {
            DebugPrintf("WriteHid error\n");
            return;
        }
        remaining -= piece;
        position += piece;
        DebugPrintf("WriteHid %d btye sucessful\n", piece);
    }
}

bool SendControlMessage(CHid& channel, uint8_t type, uint8_t value)
{
    const uint8_t body[6] = {5, 0, type, 1, 0, value};
    return channel.WriteReport(body, sizeof body) != 0;
}

void CUpdateDlg::SendFirmwareInfo(const ImageJob& image)
{
    // Bytes 12..27 carry nothing from the host: they stay zero.
    uint8_t info[FIRMWARE_INFO_SIZE] = {};
    StoreLe32(info + 0, image.Version);
    StoreLe32(info + 4, image.Address);
    StoreLe32(info + 8, image.Size);
    SendFirmwarePacket(m_Hid, SET_FIRMWARE_INFO, info, FIRMWARE_INFO_SIZE);
}

void CUpdateDlg::SendFirmwareData(const uint8_t* data, int count)
{
    SendFirmwarePacket(m_Hid, SET_FIRMWARE_DATA, data, count);
}

bool CUpdateDlg::ParseIdentification(const uint8_t* body)
{
    uint32_t serial[6];
    for (int i = 0; i < 6; ++i)
        serial[i] = LoadLe32(body + IDENTIFICATION_SERIAL_OFFSET + 4 * i);
    const uint32_t identity = LoadLe32(body + IDENTIFICATION_IDENTITY_OFFSET);

    m_DeviceInfo.ProductCode = static_cast<uint16_t>(identity >> 16);
    m_DeviceInfo.HardwareRevision = static_cast<uint8_t>(identity >> 8);
    m_DeviceInfo.FirmwareType = static_cast<uint8_t>(identity);

    DebugPrintf("firmware type %d\n", m_DeviceInfo.FirmwareType);
    DebugPrintf("serial %x %x %x\n", serial[0], serial[1], serial[2]);
    DebugPrintf("serial %x %x %x\n", serial[3], serial[4], serial[5]);
    return true;
}
