#include "simulator/packet_controller.h"

#include <algorithm>
#include <utility>

#include "core/debug_log.h"
#include "core/version_word.h"
#include "packet_protocol/packet_protocol.h"

namespace sim {

namespace {

constexpr size_t FRAME_HEAD = 4;
constexpr size_t MAX_FRAME_PER_REPORT = 63;
constexpr size_t IDENTIFICATION_BODY = 40;

void AppendLe16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void AppendLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

PacketController::PacketController(PacketControllerConfig config) : m_Config(std::move(config)) {}

void PacketController::OnOutputReport(const uint8_t* report65, DeviceLink& link)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Unplugged)
        return;
    if (report65[0] != 0)
        Error(StringPrintf("report id %d", report65[0]));
    const uint8_t* body = report65 + 1;
    const size_t count = body[0];
    if (count == 0 || count > MAX_FRAME_PER_REPORT) {
        Error(StringPrintf("report count byte %zu", count));
        m_Partial.clear();
        return;
    }
    m_Partial.insert(m_Partial.end(), body + 1, body + 1 + count);
    if (m_Partial[0] != 0) {
        Error(StringPrintf("frame byte 0 is %d", m_Partial[0]));
        m_Partial.clear();
        return;
    }
    if (m_Partial.size() < FRAME_HEAD)
        return;
    const size_t frameLength = FRAME_HEAD + LoadLe16(m_Partial.data() + 2);
    if (m_Partial.size() < frameLength)
        return; // the frame goes on in the next report
    if (m_Partial.size() > frameLength)
        Error(StringPrintf("report carries %zu bytes behind its frame", m_Partial.size() - frameLength));
    std::vector<uint8_t> frame(m_Partial.begin(), m_Partial.begin() + static_cast<std::ptrdiff_t>(frameLength));
    m_Partial.clear();
    OnFrame(frame, link);
}

void PacketController::OnFrame(const std::vector<uint8_t>& frame, DeviceLink& link)
{
    const uint8_t type = frame[1];
    const size_t bodyLength = frame.size() - FRAME_HEAD;
    ReceivedFrame received;
    received.type = type;
    if (bodyLength >= 1)
        received.code = frame[4];
    if (type == FIRMWARE_PACKET && bodyLength > 1) {
        const size_t dataLength = bodyLength >= 3 ? LoadLe16(frame.data() + 5) : 0;
        if (bodyLength < 3 || dataLength + 3 != bodyLength)
            Error(StringPrintf("data length %zu in a body of %zu bytes", dataLength, bodyLength));
        else
            received.data.assign(frame.begin() + 7, frame.end());
    }
    m_Frames.push_back(received);

    if (m_Config.unplugAfterFrames > 0 && static_cast<int>(m_Frames.size()) >= m_Config.unplugAfterFrames) {
        m_Unplugged = true;
        link.Unplug();
        return;
    }

    switch (type) {
    case UPDATE_START:
        if (bodyLength != 1 || received.code != 0)
            Error("malformed UPDATE_START");
        Send(link, IdentificationFrame(m_Config));
        return;
    case RECEIVE_TIMEOUT:
        if (bodyLength != 1 || received.code != 0)
            Error("malformed RECEIVE_TIMEOUT");
        return;
    case FIRMWARE_PACKET:
        break;
    default:
        Error(StringPrintf("unknown frame type %d", type));
        return;
    }

    switch (received.code) {
    case GET_FIRMWARE_VERSION:
        if (bodyLength != 1)
            Error("GET_FIRMWARE_VERSION with data");
        for (const std::vector<uint8_t>& frame : m_Config.versionPrelude)
            Send(link, frame);
        for (uint32_t version : m_Config.versionReplies) {
            std::vector<uint8_t> data;
            AppendLe32(data, version);
            Send(link, ReplyFrame(FIRMWARE_VERSION, data));
        }
        return;
    case SET_FIRMWARE_INFO: {
        if (received.data.size() != FIRMWARE_INFO_SIZE) {
            Error(StringPrintf("FIRMWARE_INFO of %zu bytes", received.data.size()));
            return;
        }
        const uint8_t* info = received.data.data();
        m_AnnouncedVersion = LoadLe32(info);
        m_AnnouncedAddress = LoadLe32(info + 4);
        m_AnnouncedSize = LoadLe32(info + 8);
        std::copy(info + 12, info + 28, m_AnnouncedTail.begin());
        m_InfoReceived = true;
        m_Image.clear();
        m_Pieces = 0;
        m_Finished = false;
        Send(link, ReplyFrame(FIRMWARE_DATA_REQUEST));
        return;
    }
    case SET_FIRMWARE_DATA:
        if (!m_InfoReceived) {
            Error("SET_FIRMWARE_DATA before SET_FIRMWARE_INFO");
            return;
        }
        ++m_Pieces;
        m_Image.insert(m_Image.end(), received.data.begin(), received.data.end());
        if (m_Image.size() > m_AnnouncedSize)
            Error(StringPrintf("received %zu image bytes, %u announced", m_Image.size(), m_AnnouncedSize));
        if (m_Config.failAtPiece == m_Pieces)
            Send(link, ReplyFrame(m_Config.failureCode));
        else
            Send(link, ReplyFrame(FIRMWARE_DATA_REQUEST));
        return;
    case SET_FIRMWARE_END:
        if (!m_InfoReceived) {
            Error("SET_FIRMWARE_END before SET_FIRMWARE_INFO");
            return;
        }
        if (m_Image.size() != m_AnnouncedSize) {
            Error(StringPrintf("SET_FIRMWARE_END after %zu image bytes, %u announced", m_Image.size(),
                               m_AnnouncedSize));
            return;
        }
        m_Finished = true;
        return;
    default:
        Error(StringPrintf("unknown command %d", received.code));
        return;
    }
}

void PacketController::Send(DeviceLink& link, const std::vector<uint8_t>& frame)
{
    if (m_Config.silent)
        return;
    Payload payload{};
    payload[0] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), size_t{63})),
              payload.begin() + 1);
    if (m_Config.strayLeadByte) {
        Payload stray = payload;
        stray[1] = 1;
        link.SendReport(stray, m_Config.replyDelayMs);
    }
    link.SendReport(payload, m_Config.replyDelayMs);
}

std::vector<uint8_t> PacketController::ReplyFrame(uint8_t code, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> frame{0, FIRMWARE_PACKET};
    if (data.empty()) {
        AppendLe16(frame, 1);
        frame.push_back(code);
    } else {
        AppendLe16(frame, static_cast<uint16_t>(data.size() + 3));
        frame.push_back(code);
        AppendLe16(frame, static_cast<uint16_t>(data.size()));
        frame.insert(frame.end(), data.begin(), data.end());
    }
    return frame;
}

std::vector<uint8_t> PacketController::IdentificationFrame(const PacketControllerConfig& config)
{
    std::vector<uint8_t> frame{0, DEVICE_IDENTIFICATION};
    AppendLe16(frame, static_cast<uint16_t>(IDENTIFICATION_BODY));
    for (uint32_t word : config.serial)
        AppendLe32(frame, word);
    frame.insert(frame.end(), 12, 0);
    const uint32_t identity = static_cast<uint32_t>(config.firmwareType) |
                              (static_cast<uint32_t>(config.hardwareRevision) << 8) |
                              (static_cast<uint32_t>(config.productCode) << 16);
    AppendLe32(frame, identity);
    return frame;
}

void PacketController::Error(std::string what)
{
    m_Errors.push_back(std::move(what));
}

std::vector<ReceivedFrame> PacketController::Frames() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames;
}

size_t PacketController::CountFrames(uint8_t type, int code) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<size_t>(std::count_if(m_Frames.begin(), m_Frames.end(), [&](const ReceivedFrame& f) {
        return f.type == type && (code < 0 || f.code == code);
    }));
}

std::vector<uint8_t> PacketController::Image() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Image;
}

uint32_t PacketController::AnnouncedVersion() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AnnouncedVersion;
}

uint32_t PacketController::AnnouncedAddress() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AnnouncedAddress;
}

uint32_t PacketController::AnnouncedSize() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AnnouncedSize;
}

std::array<uint8_t, 16> PacketController::AnnouncedTail() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AnnouncedTail;
}

bool PacketController::Finished() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Finished;
}

std::vector<std::string> PacketController::ProtocolErrors() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Errors;
}

} // namespace sim
