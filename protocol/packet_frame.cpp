#include <algorithm>
#include <cstring>

#include "core/version_word.h"
#include "protocol/packet_protocol.h"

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

std::optional<std::vector<uint8_t>> EncodeFirmwarePacket(uint8_t command, const uint8_t* data, int length)
{
    if (length > MAX_COMMAND_DATA || (length > 0 && data == nullptr))
        return std::nullopt;
    std::vector<uint8_t> frame;
    if (length <= 0) {
        frame.resize(FRAME_HEAD_SIZE + 1);
        StoreLe16(frame.data() + 2, 1);
    } else {
        frame.resize(static_cast<size_t>(length) + COMMAND_DATA_OFFSET);
        StoreLe16(frame.data() + 2, static_cast<uint16_t>(length + 3));
        StoreLe16(frame.data() + 5, static_cast<uint16_t>(length));
        std::memcpy(frame.data() + COMMAND_DATA_OFFSET, data, static_cast<size_t>(length));
    }
    frame[0] = 0;
    frame[1] = FIRMWARE_PACKET;
    frame[4] = command;
    return frame;
}

std::vector<std::vector<uint8_t>> SplitIntoReports(const std::vector<uint8_t>& frame, uint8_t command)
{
    std::vector<std::vector<uint8_t>> bodies;
    const int limit = command == SET_FIRMWARE_DATA ? REPORT_FRAME_PIECE : MAX_REPORT_FRAME;
    if (command != SET_FIRMWARE_DATA && static_cast<int>(frame.size()) > limit)
        return bodies; // one report, and it does not fit
    for (size_t position = 0; position < frame.size();) {
        const size_t piece = std::min(frame.size() - position, static_cast<size_t>(limit));
        std::vector<uint8_t> body(piece + 1);
        body[0] = static_cast<uint8_t>(piece);
        std::memcpy(body.data() + 1, frame.data() + position, piece);
        bodies.push_back(std::move(body));
        position += piece;
    }
    return bodies;
}

std::array<uint8_t, 6> EncodeControlMessage(uint8_t type, uint8_t value)
{
    return {5, 0, type, 1, 0, value};
}

std::array<uint8_t, FIRMWARE_INFO_SIZE> EncodeFirmwareInfo(uint32_t versionWord, uint32_t address, uint32_t size)
{
    // Bytes 12..27 carry nothing from the host: they stay zero.
    std::array<uint8_t, FIRMWARE_INFO_SIZE> info{};
    StoreLe32(info.data() + 0, versionWord);
    StoreLe32(info.data() + 4, address);
    StoreLe32(info.data() + 8, size);
    return info;
}

DeviceIdentification DeviceIdentification::Decode(const uint8_t* body)
{
    DeviceIdentification id;
    for (int i = 0; i < 6; ++i)
        id.Serial[i] = LoadLe32(body + IDENTIFICATION_SERIAL_OFFSET + 4 * i);
    const uint32_t identity = LoadLe32(body + IDENTIFICATION_IDENTITY_OFFSET);
    id.ProductCode = static_cast<uint16_t>(identity >> 16);
    id.HardwareRevision = static_cast<uint8_t>(identity >> 8);
    id.FirmwareType = static_cast<uint8_t>(identity);
    return id;
}

uint32_t DecodeFirmwareVersion(const uint8_t* body)
{
    return LoadLe32(body + 3);
}
