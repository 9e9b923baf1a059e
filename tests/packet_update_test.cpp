// The packet-protocol conversation against the simulated controller, in
// virtual time: the version query, whole updates through the stage machine,
// and the ways a run ends early.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "protocol/packet_protocol.h"
#include "simulator/fault_injector.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The product id every Rig plugs its controller in under; the vendor id is the part that varies
// between cases.
constexpr uint16_t PACKET_PRODUCT_ID = 0x5750;

std::string VersionTitle(uint32_t word)
{
    if (BetaOf(word) != 0)
        return StringPrintf("%s(GamePad V%0.2f beta%d)", LoadLocalText(TextId::Caption).c_str(),
                            VersionOf(word) / 100.0, BetaOf(word));
    // With no beta the high half is zero, so the word itself is the version: 137 gives "V1.37".
    return StringPrintf("%s(GamePad V%0.2f)", LoadLocalText(TextId::Caption).c_str(), word / 100.0);
}

// Image content that looks random but depends only on n and seed, so a failing case repeats
// exactly. Different seeds give entries of one package different bytes, and a piece taken from the
// wrong entry or the wrong offset shows up in the comparison.
Bytes ImageBytes(size_t n, uint8_t seed)
{
    Bytes out(n);
    // Unsigned arithmetic wraps modulo 2^32, which this start value and the step below rely on.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of a generator with a power-of-two modulus
        // repeat after a few steps.
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// One firmware image and its package header fields. The size is not a field here: PackageBytes
// takes it from the image, so header and content agree.
struct Entry {
    uint16_t version;
    uint16_t beta;
    uint32_t address;
    uint32_t id;
    Bytes image;
};

// Appends the low width bytes of v, least significant first: 0x08004000 with width 4 gives 00 40
// 00 08. Width must not exceed 4, since shifting a 32-bit value by 32 or more is undefined; a
// smaller width drops the upper bytes.
void PutLe(Bytes& out, uint32_t v, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lays the entries back to back, with no count in front and no padding between them. Each one is a
// 28-byte header (2 + 2 + 4 + 4 + 4 + 12) followed by its image, so a 70-byte image makes a
// package of 98 bytes. The test that cuts a package short counts on this header size.
Bytes PackageBytes(const std::vector<Entry>& entries)
{
    Bytes out;
    for (const Entry& e : entries) {
        PutLe(out, e.version, 2);
        PutLe(out, e.beta, 2);
        PutLe(out, e.address, 4);
        PutLe(out, static_cast<uint32_t>(e.image.size()), 4);
        PutLe(out, e.id, 4);
        // Fills the header up to 28 bytes. The filler is not zero, so if it found its way into the
        // tail of SET_FIRMWARE_INFO, the check that AnnouncedTail is all zero would fail.
        out.insert(out.end(), 12, 0xA5);
        out.insert(out.end(), e.image.begin(), e.image.end());
    }
    return out;
}

// A controller updated through the whole window logic.
struct Rig {
    explicit Rig(sim::PacketControllerConfig config = {}, uint16_t vendorId = MAKER_VENDOR_ID)
        : controller(std::make_shared<sim::PacketController>(std::move(config)))
    {
        // The controller is plugged in before a window exists, so the version query of
        // initialisation already finds it. The returned name is what Unplug needs later.
        device = backend.Plug(vendorId, PACKET_PRODUCT_ID, controller);
    }
    // Destroys the window while the view, backend and clock it was built on still exist, whatever
    // the order of the members below.
    ~Rig() { dlg.reset(); }

    // Opens the window: initialisation with its version query.
    void Start(std::unique_ptr<CUpdateDlg> custom = nullptr)
    {
        // A custom window has to be built on this rig's own view, backend and clock; otherwise the
        // checks would look at objects the window never touches.
        dlg = custom ? std::move(custom) : std::make_unique<CUpdateDlg>(view, backend, clock);
        dlg->OnInitDialog();
        // Marks where initialisation ends in the controller's record, so it has to be taken after
        // OnInitDialog and before any run. RunFrames starts here and so leaves out
        // GET_FIRMWARE_VERSION.
        framesAfterInit = controller->Frames().size();
    }
    // Opens the window and forgets what initialisation showed.
    void Init(std::unique_ptr<CUpdateDlg> custom = nullptr)
    {
        Start(std::move(custom));
        view.ClearHistory();
    }

    // Runs one update from the click to the end of the worker. File and answer are queued first
    // because the offer takes them while the run is going on; an empty package stands for a user
    // who chooses no file. After WaitForWorker the tests can read the window's state without
    // racing the worker.
    void Update(std::optional<std::string> package, MessageAnswer answer = MessageAnswer::Ok)
    {
        view.QueueFile(std::move(package));
        view.QueueAnswer(answer);
        dlg->OnUsbUpdateClicked();
        dlg->WaitForWorker();
    }

    // (type, code) of the frames received since Init, RECEIVE_TIMEOUT left out.
    std::vector<std::pair<int, int>> RunFrames() const
    {
        std::vector<std::pair<int, int>> out;
        const auto frames = controller->Frames();
        for (size_t i = framesAfterInit; i < frames.size(); ++i) {
            // The host sends one of these for each read that timed out, so their number depends on
            // reply delays. Left in, they would make the expected sequences depend on timing.
            if (frames[i].type != RECEIVE_TIMEOUT)
                out.emplace_back(frames[i].type, frames[i].code);
        }
        return out;
    }

    // Payload sizes of the data frames, frame head not counted; an empty data frame appears as 0.
    // It looks at the whole record, which does no harm because initialisation sends no image data.
    std::vector<size_t> DataSizes() const
    {
        std::vector<size_t> out;
        for (const auto& f : controller->Frames()) {
            if (f.type == FIRMWARE_PACKET && f.code == SET_FIRMWARE_DATA)
                out.push_back(f.data.size());
        }
        return out;
    }

    // Replaces the offer's text with a fixed marker, recognising the box by its OK and Cancel
    // buttons, so the cases need not spell out the confirmation. Every other box is compared by
    // its full text.
    std::vector<std::string> MessageTexts() const
    {
        std::vector<std::string> out;
        for (const ShownMessage& m : view.Messages())
            out.push_back(m.buttons == MessageButtons::OkCancel ? kConfirm : m.text);
        return out;
    }

    // Static, so the case tables can name it before any Rig exists.
    static inline const std::string kConfirm = "<confirmation box>";

    // Declared first, so it is built before the other members and destroyed after them; what the
    // window logs while it is being torn down still finds the capture in place.
    DebugCapture log;
    // Must stand before backend, whose initialiser takes it.
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    std::shared_ptr<sim::PacketController> controller;
    std::string device;
    // Null until Start or Init has run; Update must not be called before that.
    std::unique_ptr<CUpdateDlg> dlg;
    size_t framesAfterInit = 0;
};

// Lines that must appear in the log in this order (others may stand between).
::testing::AssertionResult InOrder(const std::vector<std::string>& log, const std::vector<std::string>& wanted)
{
    // Index of the first log line not yet used up by a match.
    size_t at = 0;
    for (const std::string& line : wanted) {
        auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(at), log.end(), line);
        // The search covers only the lines behind the previous match, so a line that occurs only
        // earlier fails here just like one that is absent.
        if (it == log.end())
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"";
        // Steps past the match, so a line wanted twice must be logged twice. Taking the earliest
        // match each time leaves the longest possible rest for the lines that follow.
        at = static_cast<size_t>(it - log.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

// The (type, code) pairs as RunFrames returns them, named so that an expected conversation reads
// as a list such as START, INFO, DATA, END.
const std::pair<int, int> START{UPDATE_START, 0};
const std::pair<int, int> INFO{FIRMWARE_PACKET, SET_FIRMWARE_INFO};
const std::pair<int, int> DATA{FIRMWARE_PACKET, SET_FIRMWARE_DATA};
const std::pair<int, int> END{FIRMWARE_PACKET, SET_FIRMWARE_END};

class PacketUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Temp = std::make_unique<testpkg::TempDir>("packet_update_");
        m_Dir = m_Temp->Path().string();
    }
    // Runs after the test body, so the rigs local to it, and any package they held open, are
    // already gone when the directory is given up.
    void TearDown() override { m_Temp.reset(); }

    // Numbers the files (package0.dat, package1.dat and so on), so a test that loops over cases
    // gets a new file for each and never overwrites an earlier one.
    std::string WritePackage(const std::vector<Entry>& entries)
    {
        const std::string path = m_Dir + "/package" + std::to_string(m_Count++) + ".dat";
        const Bytes bytes = PackageBytes(entries);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the path is handed out. Binary mode keeps Windows from turning 0x0A bytes of the image
        // into two bytes.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::unique_ptr<testpkg::TempDir> m_Temp;
    std::string m_Dir;
    int m_Count = 0;
};

// ---------------------------------------------------------------- version query

struct QueryCase {
    const char* name;
    sim::PacketControllerConfig config;
    uint32_t version;                // dwDeviceVersion after initialisation
    // In the order they were set. Each list ends with the plain caption, which initialisation puts
    // back after the query has shown the version.
    std::vector<std::string> titles; // every title set during initialisation
    std::vector<std::string> messages;
    bool givesUp;       // waited the whole query limit
    size_t failedReads; // reads that found the channel gone
};

// A controller that answers version queries with the given words in turn.
sim::PacketControllerConfig Config(std::vector<uint32_t> replies)
{
    sim::PacketControllerConfig c;
    c.versionReplies = std::move(replies);
    return c;
}

TEST_F(PacketUpdate, VersionQueryEndsWithAReplyOrGivesUp)
{
    sim::PacketControllerConfig silent;
    silent.silent = true;
    sim::PacketControllerConfig unplugs;
    // The version query itself is the first frame, so the channel is gone by the time the host
    // reads for the reply: one failed read ends the query instead of the 2 s wait.
    unplugs.unplugAfterFrames = 1;
    sim::PacketControllerConfig stray = Config({0x00020089});
    stray.strayLeadByte = true;

    // A pending reply sets a title but does not end the query, so a controller that sends nothing
    // better makes it give up just like a silent one. The blank version does end it, with the
    // instructions box in place of a version title.
    const QueryCase cases[] = {
        {"a release", Config({137}), 137, {VersionTitle(137), LoadLocalText(TextId::Caption)}, {}, false, 0},
        {"a pending value first, then the version",
         Config({VERSION_PENDING, 0x00020089}),
         0x00020089,
         {VersionTitle(VERSION_PENDING), VersionTitle(0x00020089), LoadLocalText(TextId::Caption)},
         {},
         false,
         0},
        {"only a pending value",
         Config({VERSION_PENDING}),
         VERSION_PENDING,
         {VersionTitle(VERSION_PENDING), LoadLocalText(TextId::Caption)},
         {},
         true,
         0},
        {"silence", silent, VERSION_PENDING, {LoadLocalText(TextId::Caption)}, {}, true, 0},
        {"no firmware",
         Config({VERSION_BLANK}),
         VERSION_BLANK,
         {LoadLocalText(TextId::Caption)},
         {LoadLocalText(TextId::Instructions)},
         false,
         0},
        {"channel fails at once", unplugs, VERSION_PENDING, {LoadLocalText(TextId::Caption)}, {}, false, 1},
        {"frames whose byte 0 is 1 are ignored",
         stray,
         0x00020089,
         {VersionTitle(0x00020089), LoadLocalText(TextId::Caption)},
         {},
         false,
         0},
    };

    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        const uint64_t start = rig.clock.NowMs();
        rig.Start();
        const uint64_t elapsed = rig.clock.NowMs() - start;

        EXPECT_EQ(rig.dlg->m_Session.dwDeviceVersion.load(), c.version);
        EXPECT_EQ(rig.view.Titles(), c.titles);
        EXPECT_EQ(rig.MessageTexts(), c.messages);
        EXPECT_TRUE(rig.controller->ProtocolErrors().empty());
        // Stops the test here if nothing was received, since the next line reads the first frame.
        ASSERT_GE(rig.controller->Frames().size(), 1u);
        EXPECT_EQ(rig.controller->Frames()[0].code, GET_FIRMWARE_VERSION);
        EXPECT_TRUE(rig.log.Contains("SendFirmwarePacket cmd 4\n"));
        // One RECEIVE_TIMEOUT for every read that timed out.
        EXPECT_EQ(rig.controller->CountFrames(RECEIVE_TIMEOUT), rig.log.Count("recv() failed with error code 0x102\n"));
        // Counted apart from the timeouts above: this code is logged for a read on a channel that
        // has gone, the other for a read that merely found nothing in time.
        EXPECT_EQ(rig.log.Count("recv() failed with error code 0xffffffff\n"), c.failedReads);
        if (c.givesUp) {
            // The query gives up after 2 s, checked after each read of 200 ms.
            EXPECT_GE(elapsed, 2000u);
            // The limit can be overrun by less than one read: a check at 1999 ms still starts a
            // read of 200 ms, which ends at 2199.
            EXPECT_LT(elapsed, 2000u + 200);
            EXPECT_GT(rig.controller->CountFrames(RECEIVE_TIMEOUT), 0u);
        } else {
            // Less than a single read timeout, which shows that a reply or the failed channel
            // ended the query and not waiting.
            EXPECT_LT(elapsed, 200u);
        }
        // The version query must never lead to an offer, whatever the controller replied.
        EXPECT_TRUE(rig.view.FileDialogs().empty());
    }
}

// ---------------------------------------------------------------- whole updates

struct SuccessCase {
    const char* name;
    sim::PacketControllerConfig config;
    uint16_t vendorId;
    std::vector<Entry> entries;
    // In each case this is the entry with id 0x0105. Where a package holds a second entry, that
    // one has the higher version 500 but another id, so choosing by version alone would fail.
    size_t chosen;                  // the entry whose image the controller must receive
    std::vector<size_t> dataSizes;  // bytes in each SET_FIRMWARE_DATA
    std::vector<uint32_t> progress; // from the press of the button on
};

TEST_F(PacketUpdate, ControllerReceivesExactlyTheChosenImage)
{
    const Entry image70{400, 0, 0x08004000, 0x0105, ImageBytes(70, 1)};
    sim::PacketControllerConfig type200;
    // Type 200 has to be accepted for an update as type 1 is; the early-end cases show that type 2
    // is refused.
    type200.firmwareType = 200;
    sim::PacketControllerConfig slow;
    // Each reply outlasts two whole reads, so RECEIVE_TIMEOUT frames mix into the run; they must
    // neither end it nor shift the data.
    slow.replyDelayMs = 25; // every reply comes after the 10 ms read timeout
    sim::PacketControllerConfig stray;
    stray.strayLeadByte = true;

    // Pieces hold at most 32 bytes, so 70 bytes go out as 32, 32 and 6. The bar is set to 0 by the
    // press, then moves from the second piece on: 64 of 70 bytes is 91 percent, 70 of 70 is 100,
    // and the end of the run puts it back to 0. That is why the 50-byte image, sent as 32 and 18,
    // shows only 0, 100, 0.
    const SuccessCase cases[] = {
        {"70 bytes, the file ends behind them", {}, MAKER_VENDOR_ID, {image70}, 0, {32, 32, 6}, {0, 91, 100, 0}},
        {"20 bytes: the second request gets an empty data frame",
         {},
         MAKER_VENDOR_ID,
         {{400, 0, 0x08004000, 0x0105, ImageBytes(20, 2)}},
         0,
         {20, 0},
         {0, 100, 0}},
        {"70 bytes, the file goes on behind them",
         {},
         MAKER_VENDOR_ID,
         {image70, {500, 0, 0x08008000, 0x0999, ImageBytes(40, 3)}},
         0,
         {32, 32, 6},
         {0, 91, 100, 0}},
        {"the chosen entry is not the first",
         {},
         MAKER_VENDOR_ID,
         {{500, 0, 0x08008000, 0x0300, ImageBytes(70, 4)}, {401, 3, 0x08010000, 0x0105, ImageBytes(50, 5)}},
         1,
         {32, 18},
         {0, 100, 0}},
        {"firmware type 200 behind the other vendor id",
         type200,
         0x0483,
         {{400, 0, 0x08004000, 0x0105, ImageBytes(64, 6)}},
         0,
         {32, 32},
         {0, 100, 0}},
        {"a slow controller", slow, MAKER_VENDOR_ID, {image70}, 0, {32, 32, 6}, {0, 91, 100, 0}},
        {"frames whose byte 0 is 1 are ignored", stray, MAKER_VENDOR_ID, {image70}, 0, {32, 32, 6}, {0, 91, 100, 0}},
    };

    for (const SuccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = WritePackage(c.entries);
        const Entry& chosen = c.entries[c.chosen];
        // The beta number goes into the high half: version 401 beta 3 becomes 0x30191. The cast
        // keeps the shift unsigned, since a beta of 0x8000 or more would overflow an int.
        const uint32_t versionWord = chosen.version | (static_cast<uint32_t>(chosen.beta) << 16);
        Rig rig(c.config, c.vendorId);
        rig.Init();
        // Drops what initialisation logged, so that the lines and counts checked below belong to
        // the run alone.
        rig.log.Clear();
        rig.Update(package);

        // What the controller got.
        EXPECT_EQ(rig.controller->Image(), chosen.image);
        EXPECT_TRUE(rig.controller->Finished());
        EXPECT_EQ(rig.controller->ProtocolErrors(), std::vector<std::string>{});
        EXPECT_EQ(rig.controller->AnnouncedVersion(), versionWord);
        EXPECT_EQ(rig.controller->AnnouncedAddress(), chosen.address);
        EXPECT_EQ(rig.controller->AnnouncedSize(), chosen.image.size());
        EXPECT_EQ(rig.controller->AnnouncedTail(), (std::array<uint8_t, 16>{}));
        EXPECT_EQ(rig.DataSizes(), c.dataSizes);
        std::vector<std::pair<int, int>> frames{START, INFO};
        // One DATA for each expected size, the empty one included: the 20-byte image takes two
        // data frames before END.
        frames.insert(frames.end(), c.dataSizes.size(), DATA);
        frames.push_back(END);
        EXPECT_EQ(rig.RunFrames(), frames);
        // CountFrames also covers initialisation, whose log lines were cleared. The two numbers
        // still agree because the version reply, even 25 ms late, arrives within the first 200 ms
        // read and causes no timeout there.
        EXPECT_EQ(rig.controller->CountFrames(RECEIVE_TIMEOUT), rig.log.Count("recv() failed with error code 0x102\n"));

        // What the window showed.
        EXPECT_EQ(rig.view.Progress(), c.progress);
        const std::string success = StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str());
        EXPECT_EQ(rig.MessageTexts(), (std::vector<std::string>{Rig::kConfirm, success}));
        EXPECT_EQ(rig.view.Messages().back().caption, LoadLocalText(TextId::Caption));
        EXPECT_TRUE(rig.view.DoneShown());
        // Disabled by the press, enabled by the last piece, then by the final probe.
        EXPECT_EQ(rig.view.ButtonHistory(), (std::vector<bool>{false, true, true}));

        // What the log says.
        std::vector<std::string> lines{"send() is OK!\n",
                                       "Bytes Sent: 1\n",
                                       "verification id OK\n",
                                       "SendFirmwarePacket cmd 1\n",
                                       StringPrintf("desVersion is %d\n", static_cast<int>(versionWord)),
                                       StringPrintf("update file is 0x%zx\n", chosen.image.size())};
        // The progress line is logged only from the second piece on, so the running total starts
        // with the first piece already in it. For 70 bytes the expected lines are read_pos 32
        // offset 0x40, then read_pos 6 offset 0x46.
        uint32_t sent = static_cast<uint32_t>(c.dataSizes[0]);
        for (size_t i = 1; i < c.dataSizes.size(); ++i) {
            sent += static_cast<uint32_t>(c.dataSizes[i]);
            lines.push_back(StringPrintf("\nSET_FIRMWARE_DATA read_pos %zu offset 0x%x\n\n", c.dataSizes[i], sent));
        }
        for (const char* tail : {"update successful\n", "SendFirmwarePacket cmd 2\n", "Exit Usb_UpdateThread\n"})
            lines.emplace_back(tail);
        EXPECT_TRUE(InOrder(rig.log.Lines(), lines));
        // InOrder tolerates extra lines in between, so it would not notice a second success; the
        // count does.
        EXPECT_EQ(rig.log.Count("update successful\n"), 1u);

        EXPECT_EQ(rig.dlg->m_Session.nUpdateStage.load(), 3);
        EXPECT_EQ(rig.dlg->m_Session.bStop.load(), 1);
        EXPECT_FALSE(rig.dlg->m_UpdateJob.PackageFile.IsOpen());
        EXPECT_FALSE(rig.dlg->IsUpdateRunning());
    }
}

// ---------------------------------------------------------------- runs that end early

struct EarlyEndCase {
    const char* name;
    sim::PacketControllerConfig config;
    bool chooseFile;
    MessageAnswer answer;
    bool truncateOnConfirm; // the package loses its image once the user has confirmed
    std::vector<std::pair<int, int>> frames;
    std::vector<std::string> messages;
    std::vector<std::string> lines; // in this order
    bool buttonAtEnd;
    // In these cases a run that ends before SET_FIRMWARE_INFO leaves the stage at 3, and one that
    // fails after it leaves the stage at 2.
    int stageAtEnd;
    // 0 only for the controller that is not in boot mode, which is turned away before the user is
    // asked for a file.
    size_t fileDialogs;
    RunEnd end; // what the run reports to the front ends
    // Has a default so that the cases whose end is not Failed can leave it out.
    FailureReason failure = FailureReason::None;
};

TEST_F(PacketUpdate, RunsThatEndEarlySayWhyAndStop)
{
    // The piece is counted from 1 and is still received before the failure is sent: failAt(2, 21)
    // gives two DATA frames, failAt(1, 24) gives one.
    auto failAt = [](int piece, uint8_t code) {
        sim::PacketControllerConfig c;
        c.failAtPiece = piece;
        c.failureCode = code;
        return c;
    };
    sim::PacketControllerConfig bootless;
    bootless.firmwareType = 2;
    sim::PacketControllerConfig unplugs;
    // The version query of initialisation counts towards the five, so the controller disappears
    // after the second piece although RunFrames shows only four frames.
    unplugs.unplugAfterFrames = 5; // GET, UPDATE_START, INFO, DATA, DATA
    const std::string failed = StringPrintf("%s\n", LoadLocalText(TextId::UpdateFailed).c_str());
    const std::string notInBootMode = StringPrintf("%s\n", LoadLocalText(TextId::NotInBootMode).c_str());
    // Expected last in every case below: however early the run ends, its worker still leaves
    // through its normal exit.
    const std::string exitLine = "Exit Usb_UpdateThread\n";

    const EarlyEndCase cases[] = {
        {"failure code 21 at the second piece",
         failAt(2, 21),
         true,
         MessageAnswer::Ok,
         false,
         {START, INFO, DATA, DATA},
         {Rig::kConfirm, failed},
         {exitLine},
         true,
         2,
         1,
         RunEnd::Failed,
         FailureReason::ControllerReportedFailure},
        {"failure code 24 at the first piece",
         failAt(1, 24),
         true,
         MessageAnswer::Ok,
         false,
         {START, INFO, DATA},
         {Rig::kConfirm, failed},
         {exitLine},
         true,
         2,
         1,
         RunEnd::Failed,
         FailureReason::ControllerReportedFailure},
        {"firmware type 2: not in boot mode",
         bootless,
         true,
         MessageAnswer::Ok,
         false,
         {START},
         {notInBootMode},
         {"firmware type 2\n", "verification id OK\n", notInBootMode, exitLine},
         true,
         3,
         0,
         RunEnd::NotBootMode},
        {"the user cancels the offer",
         {},
         true,
         MessageAnswer::Cancel,
         false,
         {START},
         {Rig::kConfirm},
         {"MessageBox == IDCANCEL\n", exitLine},
         true,
         3,
         1,
         RunEnd::OfferEnded},
        {"no package chosen",
         {},
         false,
         MessageAnswer::Ok,
         false,
         {START},
         {},
         {exitLine},
         true,
         3,
         1,
         RunEnd::OfferEnded},
        {"controller unplugged during the transfer",
         unplugs,
         true,
         MessageAnswer::Ok,
         false,
         {START, INFO, DATA, DATA},
         {Rig::kConfirm, failed},
         {"recv() failed with error code 0xffffffff\n", exitLine},
         false,
         2,
         1,
         RunEnd::Failed,
         FailureReason::ControllerGone},
#ifndef _WIN32
        // Shorter than when it was checked: no piece of it is sent. (Windows
        // does not let another program cut a file open for the update.)
        {"package cut short after the confirmation",
         {},
         true,
         MessageAnswer::Ok,
         true,
         {START, INFO},
         {Rig::kConfirm, failed},
         {exitLine},
         true,
         2,
         1,
         RunEnd::Failed,
         FailureReason::PackageChanged},
#endif
    };

    for (const EarlyEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = WritePackage({{400, 0, 0x08004000, 0x0105, ImageBytes(70, 7)}});
        Rig rig(c.config);
        rig.Init();
        if (c.truncateOnConfirm) {
            // Called while the confirmation is open, so the file shrinks after it was checked and
            // before any piece is read from it.
            rig.view.onMessage = [&package](const ShownMessage& m) {
                // Cuts the 98-byte package to its header and the first 32 image bytes. The first
                // piece could still be read in full, yet the expected frames stop at INFO: the
                // changed length alone must end the run.
                if (m.buttons == MessageButtons::OkCancel)
                    std::filesystem::resize_file(package, 28 + 32);
            };
        }
        rig.Update(c.chooseFile ? std::optional<std::string>(package) : std::nullopt, c.answer);

        EXPECT_EQ(rig.RunFrames(), c.frames);
        EXPECT_EQ(rig.MessageTexts(), c.messages);
        EXPECT_TRUE(InOrder(rig.log.Lines(), c.lines));
        EXPECT_FALSE(rig.controller->Finished());
        // True wherever the controller is still plugged in at the end, even after a failure, so
        // the user can try again; false only for the unplugged one.
        EXPECT_EQ(rig.view.ButtonEnabled(), c.buttonAtEnd);
        EXPECT_EQ(rig.dlg->m_Session.nUpdateStage.load(), c.stageAtEnd);
        EXPECT_EQ(rig.dlg->m_Session.bStop.load(), 1);
        EXPECT_FALSE(rig.view.DoneShown());
        EXPECT_FALSE(rig.dlg->m_UpdateJob.PackageFile.IsOpen());
        EXPECT_FALSE(rig.dlg->IsUpdateRunning());
        EXPECT_EQ(rig.view.FileDialogs().size(), c.fileDialogs);
        EXPECT_EQ(rig.dlg->m_Session.lastRun.end, c.end);
        EXPECT_EQ(rig.dlg->m_Session.lastRun.failure, c.failure);
    }
}

TEST_F(PacketUpdate, UnpluggedControllerEndsTheRunAfterRepeatedChannelFailures)
{
    sim::PacketControllerConfig config;
    config.unplugAfterFrames = 4; // GET, UPDATE_START, INFO, first DATA
    Rig rig(config);
    rig.Init();
    rig.log.Clear();
    rig.Update(WritePackage({{400, 0, 0x08004000, 0x0105, ImageBytes(70, 8)}}));

    // Five failed reads in a row end the run.
    EXPECT_EQ(rig.log.Count("recv() failed with error code 0xffffffff\n"), 5u);
    // Never enabled again: the probe made before the update still found the
    // controller, but the final probe, which finds nothing, decides.
    EXPECT_EQ(rig.view.ButtonHistory(), (std::vector<bool>{false, false}));
}

TEST_F(PacketUpdate, ControllerThatStopsAskingEndsTheRunAfterTheSilenceLimit)
{
    struct Case {
        const char* name;
        int quietFromReport; // host reports of the run: 1 UPDATE_START, 2 SET_FIRMWARE_INFO, 3 the first piece
        std::vector<std::pair<int, int>> frames;
        std::vector<std::string> messages;
    };
    const std::string failed = StringPrintf("%s\n", LoadLocalText(TextId::UpdateFailed).c_str());
    const Case cases[] = {
        {"no identification", 1, {START}, {failed}},
        {"no request after SET_FIRMWARE_INFO", 2, {START, INFO}, {Rig::kConfirm, failed}},
        {"no request after the first piece", 3, {START, INFO, DATA}, {Rig::kConfirm, failed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig has already plugged its controller in directly. That device is removed first, so
        // that the window can only find the one behind the injector.
        Rig rig;
        // The controller answers through an injector that silences it from the given report on.
        rig.backend.Unplug(rig.device);
        // Wraps the rig's own controller, which goes on recording: the report that gets no answer
        // still appears in RunFrames, as the expected INFO of the second case shows.
        auto injector = std::make_shared<sim::FaultInjector>(rig.controller, sim::CodeField{5, 1, 0x20});
        rig.device = rig.backend.Plug(MAKER_VENDOR_ID, PACKET_PRODUCT_ID, injector);
        rig.Init();
        // Armed only after initialisation, so the version query is answered normally and the count
        // of host reports begins with the run's UPDATE_START.
        injector->Arm({sim::InjectedFault::Silence, c.quietFromReport});
        const uint64_t start = rig.clock.NowMs();
        rig.Update(WritePackage({{400, 0, 0x08004000, 0x0105, ImageBytes(70, 11)}}));
        const uint64_t elapsed = rig.clock.NowMs() - start;

        // Quiet for the limit of 60 s (the last frame came a few ms after the
        // start), give or take one read timeout.
        EXPECT_GE(elapsed, 60000u);
        EXPECT_LE(elapsed, 60000u + 200);
        EXPECT_EQ(rig.RunFrames(), c.frames);
        // The host went on reading, and reporting its timeouts, through the silence instead of
        // blocking in one long read.
        EXPECT_GT(rig.controller->CountFrames(RECEIVE_TIMEOUT), 0u);
        EXPECT_EQ(rig.MessageTexts(), c.messages);
        EXPECT_FALSE(rig.log.Contains("update successful\n"));
        EXPECT_FALSE(rig.controller->Finished());
        // The controller is silent but still plugged in, so the button comes back, unlike after an
        // unplugging.
        EXPECT_TRUE(rig.view.ButtonEnabled());
        EXPECT_FALSE(rig.view.DoneShown());
        EXPECT_EQ(rig.dlg->m_Session.bStop.load(), 1);
        EXPECT_FALSE(rig.dlg->m_UpdateJob.PackageFile.IsOpen());
        EXPECT_FALSE(rig.dlg->IsUpdateRunning());
    }
}

TEST_F(PacketUpdate, TimeTheUserTakesOverTheOfferIsNotSilence)
{
    Rig rig;
    rig.Init();
    // The user looks at the confirmation for several silence limits.
    rig.view.onMessage = [&rig](const ShownMessage& m) {
        // Moves the virtual clock on by 300 s while the box is open. If that time counted as
        // silence, the 60 s limit would be long past and the run would fail before the first
        // piece.
        if (m.buttons == MessageButtons::OkCancel)
            rig.clock.SleepMs(5 * 60000); // five silence limits
    };
    const Entry entry{400, 0, 0x08004000, 0x0105, ImageBytes(70, 12)};
    rig.Update(WritePackage({entry}));

    EXPECT_EQ(rig.controller->Image(), entry.image);
    EXPECT_TRUE(rig.controller->Finished());
    EXPECT_EQ(
        rig.MessageTexts(),
        (std::vector<std::string>{Rig::kConfirm, StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str())}));
}

// A controller that restarts in the middle of a transfer identifies itself
// again; confirmed again, the run starts over: stage 1, a new SET_FIRMWARE_INFO,
// and the image from its first byte (the controller forgot what it had).
TEST_F(PacketUpdate, ControllerThatIdentifiesAgainMidTransferIsUpdatedFromTheStart)
{
    sim::PacketControllerConfig config;
    // The controller identifies itself again after the second piece, when 64 of the 70 bytes have
    // been sent.
    config.reidentifyAfterPiece = 2;
    Rig rig(config);
    rig.Init();
    rig.log.Clear();
    const Entry entry{400, 0, 0x08004000, 0x0105, ImageBytes(70, 13)};
    const std::string package = WritePackage({entry});
    // The offer runs once for each identification; the stage when each begins.
    std::vector<int> stageAtOffer;
    // Looks at the stage from inside the box, the only moment at which it tells how far the run
    // was when the offer opened.
    rig.view.onMessage = [&rig, &stageAtOffer](const ShownMessage& m) {
        if (m.buttons == MessageButtons::OkCancel)
            stageAtOffer.push_back(rig.dlg->m_Session.nUpdateStage.load());
    };
    // Update queues one file and one answer, but this run makes two offers, so a second pair is
    // queued beforehand.
    rig.view.QueueFile(package);
    rig.view.QueueAnswer(MessageAnswer::Ok);
    rig.Update(package);

    EXPECT_EQ(rig.controller->Image(), entry.image);
    EXPECT_TRUE(rig.controller->Finished());
    EXPECT_EQ(rig.controller->ProtocolErrors(), std::vector<std::string>{});
    EXPECT_EQ(rig.RunFrames(),
              (std::vector<std::pair<int, int>>{START, INFO, DATA, DATA, INFO, DATA, DATA, DATA, END}));
    // Two pieces of the first pass, then the whole image again.
    EXPECT_EQ(rig.DataSizes(), (std::vector<size_t>{32, 32, 32, 32, 6}));
    // The second offer came while pieces flowed.
    EXPECT_EQ(stageAtOffer, (std::vector<int>{3, 2}));
    EXPECT_EQ(rig.MessageTexts(),
              (std::vector<std::string>{Rig::kConfirm, Rig::kConfirm,
                                        StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str())}));
    EXPECT_EQ(rig.log.Count("SendFirmwarePacket cmd 1\n"), 2u);
    EXPECT_EQ(rig.log.Count("update file is 0x46\n"), 2u);
    EXPECT_EQ(rig.log.Count("update successful\n"), 1u);
    // The bar of the second pass starts again from the first piece.
    EXPECT_EQ(rig.view.Progress(), (std::vector<uint32_t>{0, 91, 91, 100, 0}));
    EXPECT_EQ(rig.dlg->m_Session.nUpdateStage.load(), 3);
    EXPECT_TRUE(rig.view.DoneShown());
}

// The package is moved away, and another file put in its place, while the
// user reads the confirmation: the update sends the file that was checked,
// still open, whole, and the file now at that path plays no part. (Windows
// does not let the file be moved while the update holds it: the update sends
// it all the same.)
TEST_F(PacketUpdate, PackageReplacedAtItsPathAfterTheConfirmationIsSentAsChecked)
{
    Rig rig;
    rig.Init();
    rig.log.Clear();
    const Entry entry{400, 0, 0x08004000, 0x0105, ImageBytes(70, 14)};
    const std::string package = WritePackage({entry});
    const std::string away = package + ".away";
    rig.view.onMessage = [&](const ShownMessage& m) {
        if (m.buttons != MessageButtons::OkCancel)
            return;
        // With an error code the rename reports a refusal instead of throwing, so where the file
        // cannot be moved nothing is replaced and the run simply goes on.
        std::error_code refused;
        std::filesystem::rename(package, away, refused);
        // The substitute is 200 bytes long, more than the 98 of the real package: a run that
        // opened the path again would not be stopped by a short read but would send these bytes,
        // and the image comparison would fail.
        if (!refused)
            std::ofstream(package, std::ios::binary) << std::string(200, '\x5a');
    };
    rig.Update(package);

    EXPECT_EQ(rig.controller->Image(), entry.image);
    EXPECT_TRUE(rig.controller->Finished());
    EXPECT_EQ(rig.DataSizes(), (std::vector<size_t>{32, 32, 6}));
    EXPECT_EQ(
        rig.MessageTexts(),
        (std::vector<std::string>{Rig::kConfirm, StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str())}));
}

// The worker's first write fails: the worker ends at once, without a probe.
class UnplugBeforeWorker : public CUpdateDlg {
public:
    // Holds a reference to the rig, which in turn owns this window; the rig's destructor lets the
    // window go first, so the reference stays valid.
    UnplugBeforeWorker(Rig& rig) : CUpdateDlg(rig.view, rig.backend, rig.clock), m_Rig(rig) {}

protected:
    // The gap between the click and the worker's first write is reached through this override.
    // Unplugging before the base class starts the thread makes the outcome certain; doing it from
    // outside would race the worker.
    bool LaunchWorkerThread(std::function<void()> body) override
    {
        m_Rig.backend.Unplug(m_Rig.device);
        return CUpdateDlg::LaunchWorkerThread(std::move(body));
    }

private:
    Rig& m_Rig;
};

TEST_F(PacketUpdate, UpdateStartThatCannotBeWrittenEndsTheWorker)
{
    Rig rig;
    rig.Init(std::make_unique<UnplugBeforeWorker>(rig));
    rig.log.Clear();
    rig.Update(WritePackage({{400, 0, 0x08004000, 0x0105, ImageBytes(70, 9)}}));

    // The simulated node gives no code when it refuses the write: the channel
    // still names the platform's own code for that, never 0.
#ifdef _WIN32
    const int code = 31; // ERROR_GEN_FAILURE
#else
    const int code = EIO;
#endif
    // Compares the whole log, so anything beyond the failed write, such as a read attempt or the
    // usual exit line, would fail the test.
    EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{StringPrintf("send() failed with error code %d\n", code)});
    EXPECT_TRUE(rig.RunFrames().empty());
    // Only the press is recorded. The button is not enabled again because this early end skips the
    // final probe.
    EXPECT_EQ(rig.view.ButtonHistory(), std::vector<bool>{false});
    EXPECT_TRUE(rig.view.FileDialogs().empty());
}

// ---------------------------------------------------------------- frames outside a run

TEST_F(PacketUpdate, IdentificationAndRequestsOutsideARunStartNothing)
{
    sim::PacketControllerConfig config;
    // Sent ahead of the version reply, so the host has to work through an identification, a data
    // request and two failure codes while no run is active, and still find the version behind
    // them.
    config.versionPrelude = {
        sim::PacketController::IdentificationFrame(config),
        sim::PacketController::ReplyFrame(FIRMWARE_DATA_REQUEST),
        sim::PacketController::ReplyFrame(FIRMWARE_FAILURE_21),
        sim::PacketController::ReplyFrame(FIRMWARE_FAILURE_24),
    };
    const std::string package = WritePackage({{400, 0, 0x08004000, 0x0105, ImageBytes(40, 10)}});
    Rig rig(config);

    // At start-up (stage 0).
    rig.Start();
    // Shows that the identification was really decoded, so the missing offer below is the host's
    // decision and not a lost frame.
    EXPECT_TRUE(rig.log.Contains("verification id OK\n"));
    EXPECT_EQ(rig.dlg->m_Session.dwDeviceVersion.load(), 137u);
    EXPECT_EQ(rig.controller->Frames().size(), 1u) << "only GET_FIRMWARE_VERSION";
    EXPECT_TRUE(rig.view.FileDialogs().empty());
    EXPECT_TRUE(rig.view.Messages().empty());

    // A real update in between proves that the stray frames did not spoil a later run, and brings
    // the window to stage 3 for the second half.
    rig.Update(package);
    ASSERT_TRUE(rig.controller->Finished());
    // The confirmation and the success box. The view's history is not cleared afterwards, so the
    // same totals further down mean that nothing new was shown.
    ASSERT_EQ(rig.view.Messages().size(), 2u);

    // After the run (stage 3), the version query of a device arrival.
    rig.log.Clear();
    const size_t framesBefore = rig.controller->Frames().size();
    // The checks follow directly, so the test relies on the version query being over when this
    // call returns.
    rig.dlg->OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_TRUE(rig.log.Contains("verification id OK\n"));
    EXPECT_EQ(rig.controller->Frames().size(), framesBefore + 1) << "only GET_FIRMWARE_VERSION";
    EXPECT_EQ(rig.view.FileDialogs().size(), 1u);
    EXPECT_EQ(rig.view.Messages().size(), 2u);
    // A failure code or data request outside a run must not make the host close a transfer that
    // does not exist.
    EXPECT_FALSE(rig.log.Contains("SendFirmwarePacket cmd 2\n"));
    EXPECT_EQ(rig.dlg->m_Session.nUpdateStage.load(), 3);
    // After a device arrival the version stays in the title, whereas initialisation ends by
    // putting the plain caption back.
    EXPECT_EQ(rig.view.Title(), VersionTitle(137));
}

} // namespace
