// The host's packet-protocol frames as they leave in reports, byte for byte,
// and what the host makes of the controller's frames as they arrive in input
// reports, outside an update run and during one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "protocol/packet_protocol.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records every report written; writes fail from the failFrom-th on (1-based).
// Reads hand out the queued input reports (64 payload bytes each), then time out.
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
    HidReadStatus Read(uint8_t* payload64, uint32_t) override
    {
        if (inputs.empty())
            return HidReadStatus::Timeout;
        std::memcpy(payload64, inputs.front().data(), 64);
        inputs.pop_front();
        return HidReadStatus::Report;
    }

    int failFrom = 0;
    int attempts = 0;
    std::vector<Bytes> reports;
    std::deque<Bytes> inputs;
};

class NoDevices : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override { return {}; }
    std::unique_ptr<HidConnection> Open(const std::string&, ChannelError*) override { return nullptr; }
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
        auto input = std::make_unique<RecordingConnection>();
        incoming = input.get();
        dlg.m_Hid.m_ReadHandle = std::move(input);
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
    RecordingConnection* incoming = nullptr;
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
        {"GET_FIRMWARE_VERSION",
         [](CUpdateDlg& d) { SendFirmwarePacket(d.m_Hid, GET_FIRMWARE_VERSION, nullptr, 0); },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x04}},
         {"SendFirmwarePacket cmd 4\n"}},
        {"SET_FIRMWARE_END",
         [](CUpdateDlg& d) { SendFirmwarePacket(d.m_Hid, SET_FIRMWARE_END, nullptr, 0); },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x02}},
         {"SendFirmwarePacket cmd 2\n"}},
        {"negative length is the short form",
         [](CUpdateDlg& d) {
             const uint8_t ignored[4] = {9, 9, 9, 9};
             SendFirmwarePacket(d.m_Hid, SET_FIRMWARE_END, ignored, -3);
         },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x02}},
         {"SendFirmwarePacket cmd 2\n"}},
        {"SET_FIRMWARE_INFO",
         [&image](CUpdateDlg& d) { d.SendFirmwareInfo(image); },
         {Concat({0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00, 0x89, 0x00,
                  0x02, 0x00, 0x00, 0x40, 0x00, 0x08, 0x46, 0x00, 0x00, 0x00},
                 Bytes(16, 0x00))},
         {"SendFirmwarePacket cmd 1\n"}},
        {"data of 32 bytes",
         [](CUpdateDlg& d) { d.SendFirmwareData(Sequence(32).data(), 32); },
         {Concat({0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00}, Sequence(32))},
         {"WriteHid 39 btye sucessful\n"}},
        {"data of 5 bytes",
         [](CUpdateDlg& d) { d.SendFirmwareData(Sequence(5).data(), 5); },
         {Concat({0x0C, 0x00, 0x16, 0x08, 0x00, 0x00, 0x05, 0x00}, Sequence(5))},
         {"WriteHid 12 btye sucessful\n"}},
        {"data of no bytes",
         [](CUpdateDlg& d) { d.SendFirmwareData(nullptr, 0); },
         {{0x05, 0x00, 0x16, 0x01, 0x00, 0x00}},
         {"WriteHid 5 btye sucessful\n"}},
        {"data of 33 bytes in two reports",
         [&data33](CUpdateDlg& d) { d.SendFirmwareData(data33.data(), 33); },
         {Concat(Concat({0x27}, frameHead33), Bytes(data33.begin(), data33.begin() + 32)), {0x01, data33[32]}},
         {"WriteHid 39 btye sucessful\n", "WriteHid 1 btye sucessful\n"}},
        {"UPDATE_START",
         [](CUpdateDlg& d) { EXPECT_TRUE(SendControlMessage(d.m_Hid, UPDATE_START, 0)); },
         {{0x05, 0x00, 0x1A, 0x01, 0x00, 0x00}},
         {}},
        {"RECEIVE_TIMEOUT",
         [](CUpdateDlg& d) { EXPECT_TRUE(SendControlMessage(d.m_Hid, RECEIVE_TIMEOUT, 0)); },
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
        const Bytes head = {0x00,
                            0x16,
                            static_cast<uint8_t>((n + 3) & 0xFF),
                            static_cast<uint8_t>((n + 3) >> 8),
                            0x00,
                            static_cast<uint8_t>(n & 0xFF),
                            static_cast<uint8_t>(n >> 8)};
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
    EXPECT_FALSE(SendControlMessage(dlg.m_Hid, UPDATE_START, 0));
    dlg.m_Hid.m_WriteHandle.reset();
    EXPECT_FALSE(SendControlMessage(dlg.m_Hid, RECEIVE_TIMEOUT, 0));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PacketMessages, FramesThatDoNotFitAreNotSentInPart)
{
    // The largest command that fits one report: 56 data bytes, 63 frame bytes.
    SendFirmwarePacket(dlg.m_Hid, SET_FIRMWARE_INFO, Sequence(56).data(), 56);
    ASSERT_EQ(Bodies().size(), 1u);
    EXPECT_EQ(Bodies()[0][0], 63);
    EXPECT_EQ(Bodies()[0].back(), Sequence(56).back());

    channel->reports.clear();
    log.Clear();
    const Bytes big = Sequence(1100);
    SendFirmwarePacket(dlg.m_Hid, SET_FIRMWARE_INFO, big.data(), 57);   // one byte too many for a report
    SendFirmwarePacket(dlg.m_Hid, SET_FIRMWARE_DATA, big.data(), 1018); // one byte too many for the frame buffer
    SendFirmwarePacket(dlg.m_Hid, SET_FIRMWARE_DATA, nullptr, 4);       // data promised, none given
    EXPECT_TRUE(channel->reports.empty());
    EXPECT_TRUE(log.Lines().empty());
}

// ---------------------------------------------------------------- the controller's frames

// An input report as the controller sends it: the given first bytes of the 64
// payload bytes (the length byte, then the frame), the rest zero.
Bytes Report(Bytes head)
{
    head.resize(64, 0x00);
    return head;
}

// A DEVICE_IDENTIFICATION report with the given identity word bytes (frame
// order): 44 frame bytes, serial words 1 deadbeef 80000000 and 12345678 0
// ffffffff, and twelve bytes the host does not read.
Bytes IdentificationReport(uint8_t i0, uint8_t i1, uint8_t i2, uint8_t i3)
{
    return Report({0x2C, 0x00, 0x19, 0x28, 0x00,                                           // length byte, frame head
                   0x01, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE,                         // serial words 0, 1
                   0x00, 0x00, 0x00, 0x80, 0x78, 0x56, 0x34, 0x12,                         // serial words 2, 3
                   0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,                         // serial words 4, 5
                   0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, // not read
                   i0,   i1,   i2,   i3});
}

// The debug lines of a receive step that takes IdentificationReport().
std::vector<std::string> IdentificationLines(int firmwareType)
{
    return {" 44 Bytes received from sender\n", StringPrintf("firmware type %d\n", firmwareType),
            "serial 1 deadbeef 80000000\n", "serial 12345678 0 ffffffff\n", "verification id OK\n"};
}

struct Identity {
    uint8_t firmwareType;
    uint8_t hardwareRevision;
    uint16_t productCode;
};

// What a frame does when it arrives during an update run, right after the
// host's SET_FIRMWARE_INFO.
enum class InRun {
    NotTried,     // covered by the update sequence's own tests
    Ignored,      // no answer; the run ends only when the controller has been quiet too long
    FirstPiece,   // answered with SET_FIRMWARE_DATA carrying the image's first 32 bytes
    EndsAsFailed, // the run ends at once with the failure message
};

struct DecodeCase {
    const char* name;
    Bytes report;
    std::vector<std::string> lines;    // every debug line of the receive step, outside a run
    std::optional<uint32_t> version;   // stored as the controller's version (otherwise it stays pending)
    std::string title;                 // the title shown behind text 6 ("" for none)
    std::vector<std::string> messages; // message boxes, in and outside a run
    std::optional<Identity> identity;  // what reaches DeviceInfo
    InRun inRun;
};

// The one table of controller-to-host frames and what the host must make of them.
const std::vector<DecodeCase>& DecodeCases()
{
    static const std::vector<DecodeCase> cases{
        {"FIRMWARE_VERSION 1.37 beta 2",
         Report({0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0x89, 0x00, 0x02, 0x00}),
         {" 11 Bytes received from sender\n", "cur_devVersion 0x20089\n"},
         0x00020089,
         "(GamePad V1.37 beta2)",
         {},
         std::nullopt,
         InRun::Ignored},
        {"FIRMWARE_VERSION 3.00: length byte and data length are not read",
         Report({0x00, 0x00, 0x16, 0x01, 0x00, 0x04, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00}),
         {" 0 Bytes received from sender\n", "cur_devVersion 0x12c\n"},
         300,
         "(GamePad V3.00)",
         {},
         std::nullopt,
         InRun::Ignored},
        {"FIRMWARE_VERSION of a controller without firmware",
         Report({0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
         {" 11 Bytes received from sender\n", "cur_devVersion 0xffffffff\n"},
         VERSION_BLANK,
         "",
         {LoadLocalText(TextId::Instructions)},
         std::nullopt,
         InRun::Ignored},
        {"DEVICE_IDENTIFICATION type 1, revision 2, product 0x0105",
         IdentificationReport(0x01, 0x02, 0x05, 0x01),
         IdentificationLines(1),
         std::nullopt,
         "",
         {},
         Identity{1, 2, 0x0105},
         InRun::NotTried},
        {"DEVICE_IDENTIFICATION type 200",
         IdentificationReport(0xC8, 0x00, 0x00, 0x00),
         IdentificationLines(200),
         std::nullopt,
         "",
         {},
         Identity{200, 0, 0},
         InRun::NotTried},
        {"DEVICE_IDENTIFICATION type 2, every other bit set",
         IdentificationReport(0x02, 0xFF, 0xFF, 0xFF),
         IdentificationLines(2),
         std::nullopt,
         "",
         {},
         Identity{2, 0xFF, 0xFFFF},
         InRun::NotTried},
        {"FIRMWARE_DATA_REQUEST",
         Report({0x05, 0x00, 0x16, 0x01, 0x00, 0x14}),
         {" 5 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::FirstPiece},
        {"failure code 21",
         Report({0x05, 0x00, 0x16, 0x01, 0x00, 0x15}),
         {" 5 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::EndsAsFailed},
        {"failure code 24",
         Report({0x05, 0x00, 0x16, 0x01, 0x00, 0x18}),
         {" 5 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::EndsAsFailed},
        {"an unknown reply code",
         Report({0x05, 0x00, 0x16, 0x01, 0x00, 0x13}),
         {" 5 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::Ignored},
        {"a data request whose frame byte 0 is 1",
         Report({0x05, 0x01, 0x16, 0x01, 0x00, 0x14}),
         {" 5 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::Ignored},
        {"a failure code whose frame byte 0 is 1",
         Report({0x05, 0x01, 0x16, 0x01, 0x00, 0x15}),
         {" 5 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::Ignored},
        {"a data request in a frame of type 4",
         Report({0x05, 0x00, 0x04, 0x01, 0x00, 0x14}),
         {" 5 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::Ignored},
        {"a version in a frame of type 4",
         Report({0x0B, 0x00, 0x04, 0x07, 0x00, 0x04, 0x04, 0x00, 0x89, 0x00, 0x02, 0x00}),
         {" 11 Bytes received from sender\n"},
         std::nullopt,
         "",
         {},
         std::nullopt,
         InRun::Ignored},
    };
    return cases;
}

// Outside a run (the window's version query, after initialisation): a frame
// changes only what it carries, opens no offer and is never answered.
TEST_F(PacketMessages, ControllerFramesOutsideARunAreDecodedAndNeverAnswered)
{
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        dlg.m_Session.nUpdateStage = 3;
        dlg.m_Session.bStop = 1;
        dlg.m_Session.dwDeviceVersion = VERSION_PENDING;
        dlg.m_DeviceInfo = DeviceInfo{};
        dlg.m_DeviceInfo.ProductId = 0x3208;
        view.ClearHistory();
        channel->reports.clear();
        log.Clear();
        incoming->inputs.push_back(c.report);

        dlg.ReceiveFrame();

        EXPECT_EQ(log.Lines(), c.lines);
        EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), c.version.value_or(VERSION_PENDING));
        EXPECT_EQ(view.Titles(), c.title.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{LoadLocalText(TextId::Caption) + c.title});
        EXPECT_EQ(view.MessageTexts(), c.messages);
        const Identity identity = c.identity.value_or(Identity{0, 0, 0});
        EXPECT_EQ(dlg.m_DeviceInfo.FirmwareType, identity.firmwareType);
        EXPECT_EQ(dlg.m_DeviceInfo.HardwareRevision, identity.hardwareRevision);
        EXPECT_EQ(dlg.m_DeviceInfo.ProductCode, identity.productCode);
        EXPECT_EQ(dlg.m_DeviceInfo.ProductId, 0x3208u) << "the memory protocol's field is left alone";

        EXPECT_TRUE(channel->reports.empty()) << "nothing is answered outside a run";
        EXPECT_TRUE(view.FileDialogs().empty());
        EXPECT_TRUE(view.Progress().empty());
        EXPECT_EQ(dlg.m_Session.nUpdateStage.load(), 3);
        EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
    }
}

// A controller that answers the host's frames with literal reports, chosen by
// the frame's type and its byte 4 (the command or control value).
class LiteralController : public sim::Controller {
public:
    struct Seen {
        uint8_t type;
        uint8_t code;
        Bytes data; // frame bytes 7 on
        uint64_t atMs;
    };

    void Answer(uint8_t type, uint8_t code, Bytes report) { m_Answers[{type, code}] = {std::move(report)}; }
    // Several reports, sent one after the other.
    void Answer(uint8_t type, uint8_t code, std::vector<Bytes> reports)
    {
        m_Answers[{type, code}] = std::move(reports);
    }

    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        const size_t count = report65[1];
        const uint8_t* frame = report65 + 2;
        Seen seen{frame[1], frame[4], {}, link.NowMs()};
        if (count > 7)
            seen.data.assign(frame + 7, frame + count);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.push_back(seen);
        const auto answer = m_Answers.find({seen.type, seen.code});
        if (answer == m_Answers.end())
            return;
        for (const Bytes& report : answer->second) {
            sim::Payload payload{};
            std::copy(report.begin(), report.end(), payload.begin());
            link.SendReport(payload, 1);
        }
    }

    std::vector<Seen> Frames() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Seen;
    }

private:
    mutable std::mutex m_Mutex;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<Bytes>> m_Answers;
    std::vector<Seen> m_Seen;
};

// During a run: the controller identifies itself in its boot mode, the user
// confirms a 70-byte image, and the frame under test answers SET_FIRMWARE_INFO.
TEST(PacketMessagesInARun, ControllerFramesAfterTheImageIsAnnounced)
{
    testpkg::TempDir dir;
    const Bytes image = testpkg::Pattern(70, 3);
    const std::string package = dir.Write("pad.dat", {{400, 0, 0x08004000, 0x0105, image}});
    const std::string failed = StringPrintf("%s\n", LoadLocalText(TextId::UpdateFailed).c_str());

    for (const DecodeCase& c : DecodeCases()) {
        if (c.inRun == InRun::NotTried)
            continue;
        SCOPED_TRACE(c.name);
        DebugCapture log;
        VirtualClock clock;
        sim::SimBackend backend(clock);
        ScriptedView view;
        auto controller = std::make_shared<LiteralController>();
        // GET_FIRMWARE_VERSION: version 1.30. UPDATE_START: boot mode (firmware
        // type 1), product code 0x0105. SET_FIRMWARE_INFO: the frame under test.
        controller->Answer(0x16, 0x04,
                           Report({0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0x82, 0x00, 0x00, 0x00}));
        controller->Answer(0x1A, 0x00, IdentificationReport(0x01, 0x00, 0x05, 0x01));
        controller->Answer(0x16, 0x01, c.report);
        backend.Plug(MAKER_VENDOR_ID, 0x5750, controller);
        CUpdateDlg dlg(view, backend, clock);
        dlg.OnInitDialog();
        view.ClearHistory();
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);

        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
        const uint64_t endMs = clock.NowMs();

        // The host's frames from SET_FIRMWARE_INFO on, RECEIVE_TIMEOUT left out.
        const std::vector<LiteralController::Seen> seen = controller->Frames();
        auto info = std::find_if(seen.begin(), seen.end(),
                                 [](const LiteralController::Seen& f) { return f.type == 0x16 && f.code == 0x01; });
        ASSERT_NE(info, seen.end()) << "the run never announced the image";
        std::vector<std::tuple<int, int, Bytes>> answers;
        for (auto f = info + 1; f != seen.end(); ++f) {
            if (f->type != 0x1D)
                answers.emplace_back(f->type, f->code, f->data);
        }
        std::vector<std::tuple<int, int, Bytes>> expected;
        if (c.inRun == InRun::FirstPiece)
            expected.emplace_back(0x16, 0x00, Bytes(image.begin(), image.begin() + 32));
        EXPECT_EQ(answers, expected);

        std::vector<std::string> messages{"<confirmation>"};
        messages.insert(messages.end(), c.messages.begin(), c.messages.end());
        messages.push_back(failed);
        EXPECT_EQ(view.MessageTexts(), messages);
        // A failure code ends the run at once; any other frame leaves it to
        // end when the controller has been quiet for the silence limit.
        if (c.inRun == InRun::EndsAsFailed) {
            EXPECT_LE(endMs - info->atMs, 20u) << "the reply's delay and a read or two";
        } else {
            EXPECT_GE(endMs - info->atMs, 60000u); // the silence limit
        }

        EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), c.version.value_or(130));
        if (!c.title.empty()) {
            EXPECT_EQ(view.Title(), LoadLocalText(TextId::Caption) + c.title);
        }
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.Contains(line)) << line;
        EXPECT_FALSE(log.Contains("update successful\n"));
        EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
        EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
        EXPECT_FALSE(dlg.IsUpdateRunning());
    }
}

// A box that the controller's own frame opens during a run (the version of a
// controller without firmware) waits for the user; the time it stays open is
// not the controller's silence: the request that came meanwhile is answered.
TEST(PacketMessagesInARun, TimeTheUserTakesOverABoxIsNotSilence)
{
    testpkg::TempDir dir;
    const Bytes image = testpkg::Pattern(70, 4);
    const std::string package = dir.Write("pad.dat", {{400, 0, 0x08004000, 0x0105, image}});
    VirtualClock clock;
    sim::SimBackend backend(clock);
    ScriptedView view;
    auto controller = std::make_shared<LiteralController>();
    controller->Answer(0x16, 0x04, Report({0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0x82, 0x00, 0x00, 0x00}));
    controller->Answer(0x1A, 0x00, IdentificationReport(0x01, 0x00, 0x05, 0x01));
    // SET_FIRMWARE_INFO: a blank version, then the first data request.
    controller->Answer(
        0x16, 0x01,
        std::vector<Bytes>{Report({0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
                           Report({0x05, 0x00, 0x16, 0x01, 0x00, 0x14})});
    backend.Plug(MAKER_VENDOR_ID, 0x5750, controller);
    CUpdateDlg dlg(view, backend, clock);
    dlg.OnInitDialog();
    uint64_t boxClosedMs = 0;
    view.onMessage = [&](const ShownMessage& m) {
        if (m.text == LoadLocalText(TextId::Instructions)) {
            clock.SleepMs(90000); // one and a half silence limits
            boxClosedMs = clock.NowMs();
        }
    };
    view.QueueFile(package);
    view.QueueAnswer(MessageAnswer::Ok);

    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();

    ASSERT_NE(boxClosedMs, 0u) << "the box was not shown";
    const std::vector<LiteralController::Seen> seen = controller->Frames();
    const bool firstPieceSent = std::any_of(seen.begin(), seen.end(), [&](const LiteralController::Seen& f) {
        return f.type == 0x16 && f.code == 0x00 && f.data == Bytes(image.begin(), image.begin() + 32);
    });
    EXPECT_TRUE(firstPieceSent) << "the request that waited behind the box was not answered";
    // The controller asks for nothing more: the run ends a silence limit after the box.
    EXPECT_GE(clock.NowMs() - boxClosedMs, 60000u);
    EXPECT_FALSE(dlg.IsUpdateRunning());
}

} // namespace
