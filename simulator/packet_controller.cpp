/*
 * Plays the device's end of the packet protocol. OnOutputReport gathers report bytes in m_Partial
 * until a frame is whole, then OnFrame records it and answers through the DeviceLink. An accepted
 * info frame opens a run, data frames fill m_Image and are answered with requests for more, and
 * the end frame closes the run if the sizes agree. Departures from the protocol are collected as
 * text, and many of them do not stop the processing. One mutex guards the changing state:
 * OnOutputReport holds it across OnFrame, Send and Error, which therefore take no lock, and the
 * accessors return copies made under it.
 */
#include "simulator/packet_controller.h"

#include <algorithm>
#include <utility>

#include "core/debug_log.h"
#include "core/version_word.h"

namespace sim {

namespace {

// The controller's own view of the packet protocol, written apart from the
// host's constants and framing so that a wrong value or a wrong frame on the
// host's side shows up as a protocol error instead of being mirrored.

// Frame: 0, type, 16-bit little-endian body length, body.
constexpr size_t FRAME_HEAD = 4;
constexpr size_t OFFSET_TYPE = 1;
constexpr size_t OFFSET_BODY_LENGTH = 2;
constexpr size_t OFFSET_CODE = 4;        // first body byte: command, reply code or control value
constexpr size_t OFFSET_DATA_LENGTH = 5; // packet frames that carry data
constexpr size_t OFFSET_DATA = 7;

// Frame types.
constexpr uint8_t TYPE_PACKET = 0x16;
constexpr uint8_t TYPE_IDENTIFICATION = 0x19;
constexpr uint8_t TYPE_UPDATE_START = 0x1A;
constexpr uint8_t TYPE_RECEIVE_TIMEOUT = 0x1D;

// Commands the host sends in a packet frame.
constexpr uint8_t COMMAND_DATA = 0x00;
constexpr uint8_t COMMAND_INFO = 0x01;
constexpr uint8_t COMMAND_END = 0x02;
constexpr uint8_t COMMAND_GET_VERSION = 0x04;

// Reply codes this controller sends in a packet frame.
constexpr uint8_t REPLY_VERSION = 0x04;
constexpr uint8_t REPLY_DATA_REQUEST = 0x14;

// Report body: a count byte, then that many frame bytes.
constexpr size_t MAX_FRAME_PER_REPORT = 63;
// A data frame reaches the controller in pieces of this many frame bytes
// (the last piece may be shorter); every other frame comes whole.
constexpr size_t DATA_PIECE_PER_REPORT = 39;
// The most image bytes the controller asks for at once.
constexpr size_t IMAGE_BYTES_PER_REQUEST = 32;
// FIRMWARE_INFO: version word, address, size, 16 further bytes.
constexpr size_t INFO_SIZE = 28;
constexpr size_t INFO_OFFSET_VERSION = 0;
constexpr size_t INFO_OFFSET_ADDRESS = 4;
constexpr size_t INFO_OFFSET_SIZE = 8;
// The tail runs from 12 up to INFO_SIZE, so 16 bytes, exactly what m_AnnouncedTail holds;
// OnFrame's copy relies on that.
constexpr size_t INFO_OFFSET_TAIL = 12;
// Identification body: six serial words, 12 spare bytes, the identity word.
constexpr size_t IDENTIFICATION_SPARE = 12;
// 24 + 12 + 4 = 40 bytes; with the head that makes a 44-byte frame, which fits in one report.
constexpr size_t IDENTIFICATION_BODY = 6 * 4 + IDENTIFICATION_SPARE + 4;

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

// Looks at the start of the gathered bytes, so the answer stays the same as further pieces are
// added. Fewer than five bytes do not reach the code byte and count as no data frame.
bool IsDataFrame(const std::vector<uint8_t>& partial)
{
    return partial.size() > OFFSET_CODE && partial[OFFSET_TYPE] == TYPE_PACKET && partial[OFFSET_CODE] == COMMAND_DATA;
}

} // namespace

// The unplug limit is copied out because m_Config is const and PlugBackIn has to clear it. It is
// read from m_Config, which is initialized first, as config has been moved from by then.
PacketController::PacketController(PacketControllerConfig config)
    : m_Config(std::move(config)), m_UnplugAfterFrames(m_Config.unplugAfterFrames)
{
}

void PacketController::PlugBackIn()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Unplugged = false;
    // m_Frames is kept, so a limit left standing would pull the cable again at the next frame:
    // with a limit of 5, the sixth frame also satisfies the test in OnFrame.
    m_UnplugAfterFrames = 0;
    m_Partial.clear();
    m_InfoReceived = false;
    m_Image.clear();
    m_Pieces = 0;
    m_Finished = false;
}

void PacketController::OnOutputReport(const uint8_t* report65, DeviceLink& link)
{
    // During a host write the backend already holds its own lock and the link's calls do not take
    // it again, so SendReport and Unplug can be called from under this mutex.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Unplugged)
        return;
    if (report65[0] != 0)
        Error(StringPrintf("report id %d", report65[0]));
    const uint8_t* body = report65 + 1;
    const size_t count = body[0];
    // Checked before count is used as a copy length: behind the report id and the count byte, a
    // 65-byte report has room for exactly 63 frame bytes.
    if (count == 0 || count > MAX_FRAME_PER_REPORT) {
        Error(StringPrintf("report count byte %zu", count));
        m_Partial.clear();
        return;
    }
    // Has to be read before the insert, after which m_Partial is never empty.
    const bool continues = !m_Partial.empty();
    m_Partial.insert(m_Partial.end(), body + 1, body + 1 + count);
    if (m_Partial[0] != 0) {
        Error(StringPrintf("frame byte 0 is %d", m_Partial[0]));
        m_Partial.clear();
        return;
    }
    const bool dataFrame = IsDataFrame(m_Partial);
    // 39 is the 7 bytes up to the data plus 32 image bytes, so a full data frame just fits in one
    // piece. The limit applies to each report, not to the whole frame.
    if (dataFrame && count > DATA_PIECE_PER_REPORT) {
        Error(StringPrintf("data frame piece of %zu bytes", count));
        m_Partial.clear();
        return;
    }
    if (continues && !dataFrame) {
        Error("a frame other than SET_FIRMWARE_DATA spread over reports");
        m_Partial.clear();
        return;
    }
    // 0 means that the length field has not arrived yet. A body length of 35 gives a frame of 39
    // bytes.
    const size_t frameLength =
        m_Partial.size() < FRAME_HEAD ? 0 : FRAME_HEAD + LoadLe16(m_Partial.data() + OFFSET_BODY_LENGTH);
    if (frameLength == 0 || m_Partial.size() < frameLength) {
        // The frame goes on in the next report: only a data frame may, and
        // only behind a full piece.
        if (!dataFrame || count != DATA_PIECE_PER_REPORT) {
            Error(StringPrintf("frame cut after %zu bytes in a report of %zu", m_Partial.size(), count));
            m_Partial.clear();
        }
        // After a full piece m_Partial is kept, and the next report is appended to it.
        return;
    }
    // Surplus bytes are noted and dropped; the frame in front of them is still handled.
    if (m_Partial.size() > frameLength)
        Error(StringPrintf("report carries %zu bytes behind its frame", m_Partial.size() - frameLength));
    std::vector<uint8_t> frame(m_Partial.begin(), m_Partial.begin() + static_cast<std::ptrdiff_t>(frameLength));
    m_Partial.clear();
    OnFrame(frame, link);
}

// Expects the mutex held and a frame of at least FRAME_HEAD bytes. The frame is recorded before it
// is judged, so malformed and unknown ones show up in Frames() too.
void PacketController::OnFrame(const std::vector<uint8_t>& frame, DeviceLink& link)
{
    const uint8_t type = frame[OFFSET_TYPE];
    const size_t bodyLength = frame.size() - FRAME_HEAD;
    ReceivedFrame received;
    received.type = type;
    // An empty body leaves code at 0, the same as a real 0, so the checks below also test
    // bodyLength.
    if (bodyLength >= 1)
        received.code = frame[OFFSET_CODE];
    if (type == TYPE_PACKET && bodyLength > 1) {
        // The body is the code, a 2-byte length and the data: 32 data bytes make a body of 35. A
        // body of 2 is too short for the length field, which is then not read. On a mismatch data
        // stays empty and the frame still goes on to the command switch.
        const size_t dataLength = bodyLength >= 3 ? LoadLe16(frame.data() + OFFSET_DATA_LENGTH) : 0;
        if (bodyLength < 3 || dataLength + 3 != bodyLength)
            Error(StringPrintf("data length %zu in a body of %zu bytes", dataLength, bodyLength));
        else
            received.data.assign(frame.begin() + OFFSET_DATA, frame.end());
    }
    m_Frames.push_back(received);

    // The frame that reaches the limit is recorded but not answered: with a limit of 3, two frames
    // are served and the third pulls the cable.
    if (m_UnplugAfterFrames > 0 && static_cast<int>(m_Frames.size()) >= m_UnplugAfterFrames) {
        m_Unplugged = true;
        link.Unplug();
        return;
    }

    switch (type) {
    case TYPE_UPDATE_START:
        if (bodyLength != 1 || received.code != 0)
            Error("malformed UPDATE_START");
        // Sent even if the request was malformed; the error is only noted.
        Send(link, IdentificationFrame(m_Config));
        return;
    case TYPE_RECEIVE_TIMEOUT:
        if (bodyLength != 1 || received.code != 0)
            Error("malformed RECEIVE_TIMEOUT");
        return;
    case TYPE_PACKET:
        if (bodyLength == 0) {
            Error("packet frame without a command");
            return;
        }
        break;
    default:
        Error(StringPrintf("unknown frame type %d", type));
        return;
    }

    switch (received.code) {
    case COMMAND_GET_VERSION:
        if (bodyLength != 1)
            Error("GET_FIRMWARE_VERSION with data");
        for (const std::vector<uint8_t>& prelude : m_Config.versionPrelude)
            Send(link, prelude);
        for (uint32_t version : m_Config.versionReplies) {
            std::vector<uint8_t> data;
            AppendLe32(data, version);
            Send(link, ReplyFrame(REPLY_VERSION, data));
        }
        return;
    case COMMAND_INFO: {
        // The reads at fixed offsets below need all 28 bytes. A wrong size gets no answer and
        // leaves an earlier announcement in force.
        if (received.data.size() != INFO_SIZE) {
            Error(StringPrintf("FIRMWARE_INFO of %zu bytes", received.data.size()));
            return;
        }
        const uint8_t* info = received.data.data();
        m_AnnouncedVersion = LoadLe32(info + INFO_OFFSET_VERSION);
        m_AnnouncedAddress = LoadLe32(info + INFO_OFFSET_ADDRESS);
        m_AnnouncedSize = LoadLe32(info + INFO_OFFSET_SIZE);
        std::copy(info + INFO_OFFSET_TAIL, info + INFO_SIZE, m_AnnouncedTail.begin());
        // A repeated announcement starts the image over, and the request sent below invites the
        // first piece.
        m_InfoReceived = true;
        m_Image.clear();
        m_Pieces = 0;
        m_Finished = false;
        Send(link, ReplyFrame(REPLY_DATA_REQUEST));
        return;
    }
    case COMMAND_DATA:
        if (!m_InfoReceived) {
            Error("SET_FIRMWARE_DATA before SET_FIRMWARE_INFO");
            return;
        }
        if (received.data.size() > IMAGE_BYTES_PER_REQUEST)
            Error(StringPrintf("SET_FIRMWARE_DATA of %zu bytes, at most %zu asked for", received.data.size(),
                               IMAGE_BYTES_PER_REQUEST));
        // Counted before the fault knobs are compared, so the first piece is 1 and a knob left at
        // 0 never matches. An oversized or surplus piece is noted as an error but still counted
        // and stored.
        ++m_Pieces;
        m_Image.insert(m_Image.end(), received.data.begin(), received.data.end());
        if (m_Image.size() > m_AnnouncedSize)
            Error(StringPrintf("received %zu image bytes, %u announced", m_Image.size(), m_AnnouncedSize));
        // m_Reidentified is never reset, so the host's second run gets past the same piece. If
        // both knobs name one piece, the restart wins.
        if (m_Config.reidentifyAfterPiece == m_Pieces && !m_Reidentified) {
            m_Reidentified = true;
            // Data and end frames are refused from here on until a new announcement arrives.
            m_InfoReceived = false;
            m_Image.clear();
            m_Pieces = 0;
            Send(link, IdentificationFrame(m_Config));
        } else if (m_Config.failAtPiece == m_Pieces) {
            m_FailureSent = true;
            // The run stays open: another data frame would count as the next piece and be answered
            // with a normal request.
            Send(link, ReplyFrame(m_Config.failureCode));
        } else
            Send(link, ReplyFrame(REPLY_DATA_REQUEST));
        return;
    case COMMAND_END:
        if (bodyLength != 1)
            Error("SET_FIRMWARE_END with data");
        if (!m_InfoReceived) {
            Error("SET_FIRMWARE_END before SET_FIRMWARE_INFO");
            return;
        }
        // The sizes must match exactly: 70 announced bytes can come as 32 + 32 + 6, and an end
        // after 64 is an error. The run then stays open, so the missing bytes can still follow.
        // Neither outcome is answered.
        if (m_Image.size() != m_AnnouncedSize) {
            Error(
                StringPrintf("SET_FIRMWARE_END after %zu image bytes, %u announced", m_Image.size(), m_AnnouncedSize));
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
    // Count byte, then the frame (one report holds at most 63 frame bytes).
    Payload payload{};
    payload[0] = static_cast<uint8_t>(frame.size());
    const size_t carried = std::min(frame.size(), MAX_FRAME_PER_REPORT);
    std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(carried), payload.begin() + 1);
    if (m_Config.strayLeadByte) {
        // Byte 0 of the payload is the count, so index 1 is frame byte 0. The copy goes out first
        // with the same delay, so the host reads it ahead of the good report.
        Payload stray = payload;
        stray[1] = 1;
        link.SendReport(stray, m_Config.replyDelayMs);
    }
    link.SendReport(payload, m_Config.replyDelayMs);
}

// Without data the body is the code alone, a 5-byte frame. With data it gains the 2-byte length: a
// 4-byte version gives data length 4, body length 7 and a frame of 11 bytes.
std::vector<uint8_t> PacketController::ReplyFrame(uint8_t code, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> frame{0, TYPE_PACKET};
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
    std::vector<uint8_t> frame{0, TYPE_IDENTIFICATION};
    AppendLe16(frame, static_cast<uint16_t>(IDENTIFICATION_BODY));
    for (uint32_t word : config.serial)
        AppendLe32(frame, word);
    frame.insert(frame.end(), IDENTIFICATION_SPARE, 0);
    // With the default config this is 0x01050001, which goes out low byte first as 01 00 05 01.
    const uint32_t identity = static_cast<uint32_t>(config.firmwareType) |
                              (static_cast<uint32_t>(config.hardwareRevision) << 8) |
                              (static_cast<uint32_t>(config.productCode) << 16);
    AppendLe32(frame, identity);
    return frame;
}

// Only records; each caller decides whether to go on. The mutex must be held.
void PacketController::Error(std::string what)
{
    m_Errors.push_back(std::move(what));
}

std::vector<ReceivedFrame> PacketController::Frames() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames;
}

// A negative code matches every code of that type, while 0 is a real value: type 0x16 with code 0
// counts the data frames.
size_t PacketController::CountFrames(uint8_t type, int code) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<size_t>(std::count_if(m_Frames.begin(), m_Frames.end(), [&](const ReceivedFrame& f) {
        return f.type == type && (code < 0 || f.code == code);
    }));
}

// Also empty after a restart by reidentifyAfterPiece and after PlugBackIn, until new pieces
// arrive.
std::vector<uint8_t> PacketController::Image() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Image;
}

// 0 until the first accepted announcement. Like the address, size and tail, it survives a restart
// and PlugBackIn.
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

bool PacketController::FailureSent() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_FailureSent;
}

// Goes back to false with the next accepted announcement or PlugBackIn.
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
