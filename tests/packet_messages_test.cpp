// The host's packet-protocol frames as they leave in reports, byte for byte,
// and the decoding of the controller's identification.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "app/update_dlg.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "packet_protocol/packet_protocol.h"
#include "tests/support/scripted_view.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records every report written; writes fail from the failFrom-th on (1-based).
class RecordingConnection : public HidConnection {
public:
    bool Write(const uint8_t* report65) override
    {
        ++attempts;
        if (failFrom > 0 && attempts >= failFrom)
            return false;
        reports.emplace_back(report65, report65 + 65);
        return true;
    }
    HidReadStatus Read(uint8_t*, uint32_t) override { return HidReadStatus::Timeout; }

    int failFrom = 0;
    int attempts = 0;
    std::vector<Bytes> reports;
};

class NoDevices : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override { return {}; }
    std::unique_ptr<HidConnection> Open(const std::string&, std::string*) override { return nullptr; }
    std::unique_ptr<DeviceEventSource> CreateEventSource() override { return nullptr; }
};

Bytes Sequence(size_t n, uint8_t first = 0x40)
{
    Bytes out(n);
    std::iota(out.begin(), out.end(), first);
    return out;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PacketMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto connection = std::make_unique<RecordingConnection>();
        channel = connection.get();
        dlg.m_Hid.m_WriteHandle = std::move(connection);
        log.Clear();
    }

    // The report bodies written so far: count byte and the bytes it counts.
    std::vector<Bytes> Bodies() const
    {
        std::vector<Bytes> out;
        for (const Bytes& report : channel->reports) {
            EXPECT_EQ(report[0], 0) << "report id";
            out.emplace_back(report.begin() + 1, report.begin() + 2 + report[1]);
        }
        return out;
    }

    VirtualClock clock;
    ScriptedView view;
    NoDevices backend;
    CUpdateDlg dlg{view, backend, clock};
    RecordingConnection* channel = nullptr;
    DebugCapture log;
};

struct FrameCase {
    const char* name;
    std::function<void(CUpdateDlg&)> send;
    std::vector<Bytes> bodies;
    std::vector<std::string> lines;
};

TEST_F(PacketMessages, ReportsCarryTheFramesByteForByte)
{
    const Bytes data33 = Sequence(33);
    const Bytes frameHead33 = {0x00, 0x16, 0x24, 0x00, 0x00, 0x21, 0x00};
    ImageJob image;
    image.Version = 0x00020089; // 1.37 beta 2
    image.Address = 0x08004000;
    image.Size = 70;
    image.Buffer[0] = 0xEE; // never announced

    const FrameCase cases[] = {
        {"GET_FIRMWARE_VERSION", [](CUpdateDlg&) { SendFirmwarePacket(GET_FIRMWARE_VERSION, nullptr, 0); },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x04}},
         {"SendFirmwarePacket cmd 4\n"}},
        {"SET_FIRMWARE_END", [](CUpdateDlg&) { SendFirmwarePacket(SET_FIRMWARE_END, nullptr, 0); },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x02}},
         {"SendFirmwarePacket cmd 2\n"}},
        {"negative length is the short form",
         [](CUpdateDlg&) {
             const uint8_t ignored[4] = {9, 9, 9, 9};
             SendFirmwarePacket(SET_FIRMWARE_END, ignored, -3);
         },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x02}},
         {"SendFirmwarePacket cmd 2\n"}},
        {"SET_FIRMWARE_INFO", [&image](CUpdateDlg& d) { d.SendFirmwareInfo(image); },
         {Concat({0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00, 0x89, 0x00, 0x02, 0x00, 0x00, 0x40, 0x00, 0x08,
                  0x46, 0x00, 0x00, 0x00},
                 Bytes(16, 0x00))},
         {"SendFirmwarePacket cmd 1\n"}},
        {"data of 32 bytes", [](CUpdateDlg& d) { d.SendFirmwareData(Sequence(32).data(), 32); },
         {Concat({0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00}, Sequence(32))},
         {"WriteHid 39 btye sucessful\n"}},
        {"data of 5 bytes", [](CUpdateDlg& d) { d.SendFirmwareData(Sequence(5).data(), 5); },
         {Concat({0x0C, 0x00, 0x16, 0x08, 0x00, 0x00, 0x05, 0x00}, Sequence(5))},
         {"WriteHid 12 btye sucessful\n"}},
        {"data of no bytes", [](CUpdateDlg& d) { d.SendFirmwareData(nullptr, 0); },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x00}},
         {"WriteHid 5 btye sucessful\n"}},
        {"data of 33 bytes in two reports", [&data33](CUpdateDlg& d) { d.SendFirmwareData(data33.data(), 33); },
         {Concat(Concat({0x27}, frameHead33), Bytes(data33.begin(), data33.begin() + 32)), {0x01, data33[32]}},
         {"WriteHid 39 btye sucessful\n", "WriteHid 1 btye sucessful\n"}},
        {"UPDATE_START", [](CUpdateDlg&) { EXPECT_TRUE(SendControlMessage(UPDATE_START, 0)); },
         {{0x05, 0x00, 0x1A, 0x01, 0x00, 0x00}},
         {}},
        {"RECEIVE_TIMEOUT", [](CUpdateDlg&) { EXPECT_TRUE(SendControlMessage(RECEIVE_TIMEOUT, 0)); },
         {{0x05, 0x00, 0x1D, 0x01, 0x00, 0x00}},
         {}},
    };

    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        channel->reports.clear();
        log.Clear();
        c.send(dlg);
        EXPECT_EQ(Bodies(), c.bodies);
        EXPECT_EQ(log.Lines(), c.lines);
    }
}

TEST_F(PacketMessages, DataFramesAreCutIntoPiecesOfAtMost39Bytes)
{
    for (size_t n : {1u, 32u, 33u, 71u, 72u, 1017u}) {
        SCOPED_TRACE(n);
        channel->reports.clear();
        const Bytes data = Sequence(n, static_cast<uint8_t>(n));
        dlg.SendFirmwareData(data.data(), static_cast<int>(n));

        const size_t frameLength = n + 7;
        const std::vector<Bytes> bodies = Bodies();
        ASSERT_EQ(bodies.size(), (frameLength + 38) / 39);
        Bytes joined;
        for (size_t i = 0; i < bodies.size(); ++i) {
            const size_t expectedCount = i + 1 < bodies.size() ? 39 : frameLength - 39 * i;
            EXPECT_EQ(bodies[i][0], expectedCount) << "report " << i;
            joined.insert(joined.end(), bodies[i].begin() + 1, bodies[i].end());
        }
        const Bytes head = {0x00, 0x16, static_cast<uint8_t>((n + 3) & 0xFF), static_cast<uint8_t>((n + 3) >> 8), 0x00,
                            static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
        EXPECT_EQ(joined, Concat(head, data));
    }
}

TEST_F(PacketMessages, AFailedPieceEndsTheDataMessage)
{
    channel->failFrom = 2;
    const Bytes data = Sequence(80); // 87 frame bytes: 39 + 39 + 9
    dlg.SendFirmwareData(data.data(), 80);

    EXPECT_EQ(channel->attempts, 2) << "no piece is written after the failing one";
    ASSERT_EQ(Bodies().size(), 1u);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"WriteHid 39 btye sucessful\n", "WriteHid error\n"}));
}

TEST_F(PacketMessages, ControlMessageHandsBackTheWriteResult)
{
    channel->failFrom = 1;
    EXPECT_FALSE(SendControlMessage(UPDATE_START, 0));
    dlg.m_Hid.m_WriteHandle.reset();
    EXPECT_FALSE(SendControlMessage(RECEIVE_TIMEOUT, 0));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PacketMessages, FramesThatDoNotFitAreNotSentInPart)
{
    // The largest command that fits one report: 56 data bytes, 63 frame bytes.
    SendFirmwarePacket(SET_FIRMWARE_INFO, Sequence(56).data(), 56);
    ASSERT_EQ(Bodies().size(), 1u);
    EXPECT_EQ(Bodies()[0][0], 63);
    EXPECT_EQ(Bodies()[0].back(), Sequence(56).back());

    channel->reports.clear();
    log.Clear();
    const Bytes big = Sequence(1100);
    SendFirmwarePacket(SET_FIRMWARE_INFO, big.data(), 57);   // one byte too many for a report
    SendFirmwarePacket(SET_FIRMWARE_DATA, big.data(), 1018); // one byte too many for the frame buffer
    SendFirmwarePacket(SET_FIRMWARE_DATA, nullptr, 4);       // data promised, none given
    EXPECT_TRUE(channel->reports.empty());
    EXPECT_TRUE(log.Lines().empty());
}

struct IdentificationCase {
    Bytes identity; // frame bytes 40..43
    uint8_t firmwareType;
    uint8_t hardwareRevision;
    uint16_t productCode;
};

TEST_F(PacketMessages, IdentificationIsDecodedAndLogged)
{
    const IdentificationCase cases[] = {
        {{0x01, 0x02, 0x05, 0x01}, 1, 2, 0x0105},
        {{0xC8, 0x00, 0x00, 0x00}, 200, 0, 0},
        {{0x02, 0xFF, 0xFF, 0xFF}, 2, 0xFF, 0xFFFF},
    };
    for (const IdentificationCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.firmwareType));
        // As the frame stands in a report: 63 frame bytes, body from byte 4.
        Bytes frame(63, 0xAA);
        frame[0] = 0;
        frame[1] = DEVICE_IDENTIFICATION;
        frame[2] = 40;
        frame[3] = 0;
        const Bytes serial = {0x01, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x00, 0x00, 0x80,
                              0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        std::copy(serial.begin(), serial.end(), frame.begin() + 4);
        std::copy(c.identity.begin(), c.identity.end(), frame.begin() + 40);
        dlg.m_DeviceInfo = DeviceInfo{};
        dlg.m_DeviceInfo.ProductId = 0x3208;
        log.Clear();

        EXPECT_TRUE(dlg.ParseIdentification(frame.data() + 4));
        EXPECT_EQ(dlg.m_DeviceInfo.FirmwareType, c.firmwareType);
        EXPECT_EQ(dlg.m_DeviceInfo.HardwareRevision, c.hardwareRevision);
        EXPECT_EQ(dlg.m_DeviceInfo.ProductCode, c.productCode);
        EXPECT_EQ(dlg.m_DeviceInfo.ProductId, 0x3208u) << "the memory protocol's field is left alone";
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{StringPrintf("firmware type %d\n", c.firmwareType),
                                                          "serial 1 deadbeef 80000000\n",
                                                          "serial 12345678 0 ffffffff\n"}));
        EXPECT_TRUE(channel->reports.empty());
    }
}

} // namespace
