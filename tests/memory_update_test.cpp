// Connection and flashing of a memory-protocol controller, end to end through
// the window logic, the simulated controller and the scripted view.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

using testpkg::Entry;
using testpkg::Pattern;
using Kind = sim::MemoryController::FaultKind;
using Request = sim::MemoryController::Request;

constexpr uint32_t kOtherId = 0x1234;
constexpr uint32_t kOtherBase = 0x01018000;
constexpr uint32_t kOtherSlot = 0x01017040;
constexpr uint32_t kNewVersion = 0x00020089; // 1.37 beta 2

// A view that can start closing the window while the worker is inside the transfer.
class ClosingView : public ScriptedView {
public:
    std::function<void(uint32_t)> onProgress;
    void SetProgress(uint32_t percent) override
    {
        ScriptedView::SetProgress(percent);
        if (onProgress)
            onProgress(percent);
    }
};

class MemoryUpdateTest : public ::testing::Test {
public:
    // Plugs the controller (its version word at slot) and opens the window.
    void Connect(uint32_t productId, uint32_t slot, uint32_t versionWord = 130)
    {
        controller->SetProductId(productId);
        controller->PokeWord(slot, versionWord);
        path = backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
        ASSERT_EQ(1, dlg.OnInitDialog());
        ASSERT_TRUE(view.ButtonEnabled());
        view.ClearHistory();
        requestsBefore = controller->Requests().size();
    }

    void RunUpdate(const std::string& package, MessageAnswer answer = MessageAnswer::Ok)
    {
        view.QueueFile(package);
        view.QueueAnswer(answer);
        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
    }

    // The requests of the update (those of the version query at start-up left out).
    std::vector<Request> UpdateRequests() const
    {
        auto all = controller->Requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(requestsBefore, all.size())), all.end()};
    }
    std::vector<Request> UpdateRequestsOf(uint16_t command) const
    {
        return controller->RequestsOf(command, requestsBefore);
    }
    std::vector<uint16_t> CommandOrder() const
    {
        std::vector<uint16_t> order;
        for (const Request& r : UpdateRequests())
            if (order.empty() || order.back() != r.command || r.command != CMD_WRITE_IMAGE)
                order.push_back(r.command);
        return order;
    }
    std::string SuccessText() const { return "\n " + LoadLocalText(TextId::UpdateDone) + " \n"; }
    std::string FailureText() const { return LoadLocalText(TextId::UpdateFailed) + "\n"; }
    bool Shown(const std::string& text) const { return view.Shown(text); }

    VirtualClock clock;
    sim::SimBackend backend{clock};
    ClosingView view;
    std::shared_ptr<sim::MemoryController> controller = std::make_shared<sim::MemoryController>();
    testpkg::TempDir dir;
    DebugCapture capture;
    CUpdateDlg dlg{view, backend, clock};
    std::string path;
    size_t requestsBefore = 0;
};

// ---- connection ----

struct MapCase {
    const char* name;
    std::optional<uint32_t> productId; // nothing: the id is never answered
    uint32_t imageBase;
    uint32_t versionSlot;
};
void PrintTo(const MapCase& c, std::ostream* os)
{
    *os << c.name;
}

class MemoryMapTable : public MemoryUpdateTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MemoryMapTable, ProductIdChoosesWhereTheVersionIsReadAndTheImageWritten)
{
    const MapCase& c = GetParam();
    dlg.m_DeviceInfo.ProductId = 0x77;
    if (!c.productId)
        controller->DropAllAnswers(CMD_READ_PRODUCT_ID);
    Connect(c.productId.value_or(0), c.versionSlot, 0x00010082);

    EXPECT_EQ(dlg.m_dwImageBase, c.imageBase);
    EXPECT_EQ(dlg.m_dwVersionSlot, c.versionSlot);
    EXPECT_EQ(dlg.m_DeviceInfo.ProductId, c.productId.value_or(0x77));
    EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), 0x00010082u);
    const auto reads = controller->RequestsOf(CMD_READ_MEMORY);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].address, c.versionSlot);

    // A later arrival shows the version in the title.
    dlg.OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(view.Title(), LoadLocalText(TextId::Caption) + "(GamePad V1.30 beta1)");

    // And an update writes from the image base.
    const std::string package = dir.Write("p.dat", {{137, 2, c.imageBase, dlg.m_DeviceInfo.ProductId, Pattern(10)},
                                                    {1, 0, 0, SECOND_IMAGE_ID, Pattern(4)}});
    RunUpdate(package);
    ASSERT_FALSE(UpdateRequestsOf(CMD_WRITE_IMAGE).empty());
    EXPECT_EQ(UpdateRequestsOf(CMD_WRITE_IMAGE)[0].address, c.imageBase);
    EXPECT_EQ(controller->Word(c.versionSlot), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(Products, MemoryMapTable,
                         ::testing::Values(MapCase{"not_answered", std::nullopt, 0x08014000, 0x08014034},
                                           MapCase{"id_3009", 0x3009u, 0x08003400, 0x08003434},
                                           MapCase{"id_0", 0u, 0x01018000, 0x01017040},
                                           MapCase{"id_6009", 0x6009u, 0x01018000, 0x01017040},
                                           MapCase{"id_1234", 0x1234u, 0x01018000, 0x01017040}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryUpdateTest, BlankVersionExplainsTheControllerAndLeavesTheTitle)
{
    controller->PokeWord(kOtherSlot, VERSION_BLANK);
    path = backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
    dlg.OnInitDialog();
    view.ClearHistory();
    dlg.OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), VERSION_BLANK);
    ASSERT_EQ(view.Messages().size(), 1u);
    EXPECT_EQ(view.Messages()[0].text, LoadLocalText(TextId::Instructions));
    EXPECT_EQ(view.Messages()[0].caption, LoadLocalText(TextId::Caption));
    EXPECT_TRUE(view.Titles().empty());
    EXPECT_TRUE(view.ButtonEnabled());
}

TEST_F(MemoryUpdateTest, UnansweredVersionReadLeavesTheVersionPending)
{
    controller->DropAllAnswers(CMD_READ_MEMORY);
    path = backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
    dlg.OnInitDialog();
    view.ClearHistory();
    const uint64_t before = clock.NowMs();
    dlg.OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), VERSION_PENDING);
    EXPECT_TRUE(view.Titles().empty());
    EXPECT_TRUE(view.Messages().empty());
    EXPECT_EQ(clock.NowMs() - before, 5u * 200); // five reads of 200 ms
}

// ---- flashing ----

struct FlashCase {
    const char* name;
    uint32_t imageSize;
    std::vector<uint32_t> pieceLengths;
    std::vector<uint32_t> progress; // after the click's 0
};
void PrintTo(const FlashCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlashTable : public MemoryUpdateTest, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(FlashTable, ImageLandsPieceByPieceThenVersionAndFinish)
{
    const FlashCase& c = GetParam();
    Connect(kOtherId, kOtherSlot);
    const auto image = Pattern(c.imageSize, 3);
    // Another product's entry first: its bytes must not reach the controller.
    const std::string package =
        dir.Write("update.dat", {{300, 0, 0x1000, 0x9999, Pattern(64, 9)}, {137, 2, kOtherBase, kOtherId, image}});
    RunUpdate(package);

    const auto writes = UpdateRequestsOf(CMD_WRITE_IMAGE);
    ASSERT_EQ(writes.size(), c.pieceLengths.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].address, kOtherBase + offset);
        EXPECT_EQ(writes[i].data.size(), c.pieceLengths[i]);
        EXPECT_EQ(writes[i].regionSize, c.imageSize);
        offset += c.pieceLengths[i];
    }
    EXPECT_EQ(controller->Memory(kOtherBase, c.imageSize), image);
    EXPECT_EQ(controller->Memory(kOtherBase + c.imageSize, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(controller->Word(kOtherSlot), kNewVersion);

    const auto erases = UpdateRequestsOf(CMD_ERASE);
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_EQ(erases[0].address, kOtherBase); // from the entry header
    EXPECT_EQ(erases[0].regionSize, c.imageSize);
    EXPECT_EQ(erases[1].address, kOtherSlot);
    EXPECT_EQ(erases[1].regionSize, 32u);
    EXPECT_EQ(CommandOrder(),
              (std::vector<uint16_t>{CMD_ERASE, CMD_WRITE_IMAGE, CMD_ERASE, CMD_WRITE_DATA, CMD_FINISH}));

    std::vector<uint32_t> expectedProgress{0};
    expectedProgress.insert(expectedProgress.end(), c.progress.begin(), c.progress.end());
    expectedProgress.push_back(0); // after the success message
    EXPECT_EQ(view.Progress(), expectedProgress);

    const auto messages = view.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text, SuccessText());
    EXPECT_EQ(messages[1].caption, LoadLocalText(TextId::Caption));
    EXPECT_EQ(messages[1].buttons, MessageButtons::Ok);
    EXPECT_TRUE(view.DoneShown());
    EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Images, FlashTable,
                         ::testing::Values(FlashCase{"bytes_100", 100, {46, 46, 8}, {0, 46, 92, 100}},
                                           FlashCase{"bytes_92", 92, {46, 46}, {0, 50, 100}},
                                           FlashCase{"bytes_1", 1, {1}, {0, 100}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SecondImageCase {
    const char* name;
    uint32_t secondSize;
    uint32_t progressAfterMain; // the bar when the main image is done
};
void PrintTo(const SecondImageCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecondImageTable : public MemoryUpdateTest, public ::testing::WithParamInterface<SecondImageCase> {};

// Product 0x6009: the main image, then the second image erased and written at
// 0x40000000 and ended with a finish, then the version word. An empty second
// image still gets its erase, with size 0, then the finish: nothing is written
// there.
TEST_P(SecondImageTable, Product6009WritesTheSecondImageAt0x40000000ThenFinishes)
{
    const SecondImageCase& c = GetParam();
    Connect(0x6009, kOtherSlot);
    const auto mainImage = Pattern(1000, 4);
    const auto secondImage = Pattern(c.secondSize, 5);
    const std::string package = dir.Write(
        "update.dat", {{137, 2, kOtherBase, 0x6009, mainImage}, {1, 0, 0x12345678, SECOND_IMAGE_ID, secondImage}});
    RunUpdate(package);

    EXPECT_EQ(controller->Memory(kOtherBase, 1000), mainImage);
    EXPECT_EQ(controller->Memory(0x40000000, c.secondSize), secondImage);
    EXPECT_EQ(controller->Memory(0x40000000 + c.secondSize, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(controller->Word(kOtherSlot), kNewVersion);

    const auto erases = UpdateRequestsOf(CMD_ERASE);
    const auto writes = UpdateRequestsOf(CMD_WRITE_IMAGE);
    // The main image's, the second image's, the version slot's.
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[1].address, 0x40000000u);
    EXPECT_EQ(erases[1].regionSize, c.secondSize);
    EXPECT_TRUE(erases[1].accepted);
    EXPECT_EQ(erases[2].address, kOtherSlot);
    ASSERT_EQ(writes.size(), 22u + (c.secondSize + 45) / 46);
    const auto secondWrites =
        std::count_if(writes.begin(), writes.end(), [](const Request& r) { return r.address >= 0x40000000u; });
    EXPECT_EQ(static_cast<size_t>(secondWrites), writes.size() - 22u);
    std::vector<uint16_t> order{CMD_ERASE, CMD_WRITE_IMAGE, CMD_ERASE};
    if (c.secondSize > 0) {
        EXPECT_EQ(writes[22].address, 0x40000000u);
        EXPECT_EQ(writes[22].regionSize, c.secondSize);
        EXPECT_EQ(writes.back().address + writes.back().data.size(), 0x40000000u + c.secondSize);
        order.push_back(CMD_WRITE_IMAGE);
    }
    order.insert(order.end(), {CMD_FINISH, CMD_ERASE, CMD_WRITE_DATA, CMD_FINISH});
    EXPECT_EQ(CommandOrder(), order);

    // The bar reaches 100 only at the very end of the last image written.
    const auto progress = view.Progress();
    ASSERT_GE(progress.size(), 3u);
    EXPECT_NE(std::find(progress.begin(), progress.end(), c.progressAfterMain), progress.end());
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100u), 1);
    EXPECT_EQ(progress[progress.size() - 2], 100u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
    EXPECT_TRUE(Shown(SuccessText()));
    EXPECT_TRUE(view.DoneShown());
    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::Updated);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SecondImageTable,
                         ::testing::Values(
                             // 1000 of 1500 bytes: 66 when the main image is done.
                             SecondImageCase{"second_500", 500, 66},
                             // Nothing to write after the main image: it fills the bar.
                             SecondImageCase{"second_empty", 0, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty main image before a second image that is not empty: the main
// region is erased with size 0 and nothing is written there; the second
// image fills the bar.
TEST_F(MemoryUpdateTest, Product6009WithAnEmptyMainImageWritesOnlyTheSecondImage)
{
    Connect(0x6009, kOtherSlot);
    const auto secondImage = Pattern(100, 5);
    RunUpdate(
        dir.Write("update.dat", {{137, 2, kOtherBase, 0x6009, {}}, {1, 0, 0x12345678, SECOND_IMAGE_ID, secondImage}}));

    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::Updated);
    EXPECT_EQ(controller->Memory(0x40000000, 100), secondImage);
    EXPECT_EQ(controller->Word(kOtherSlot), kNewVersion);
    const auto erases = UpdateRequestsOf(CMD_ERASE);
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[0].address, kOtherBase);
    EXPECT_EQ(erases[0].regionSize, 0u);
    EXPECT_TRUE(erases[0].accepted);
    EXPECT_EQ(erases[1].address, 0x40000000u);
    EXPECT_EQ(erases[1].regionSize, 100u);
    for (const Request& w : UpdateRequestsOf(CMD_WRITE_IMAGE))
        EXPECT_GE(w.address, 0x40000000u);
    EXPECT_EQ(CommandOrder(), (std::vector<uint16_t>{CMD_ERASE, CMD_ERASE, CMD_WRITE_IMAGE, CMD_FINISH, CMD_ERASE,
                                                     CMD_WRITE_DATA, CMD_FINISH}));
    const auto progress = view.Progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 100u);
}

TEST_F(MemoryUpdateTest, MainEraseTakesTheEntryHeaderAddressWhileTheImageGoesToTheImageBase)
{
    constexpr uint32_t kHeaderAddress = 0x08014000; // the entry's own idea of where it goes
    Connect(kOtherId, kOtherSlot);
    ASSERT_EQ(dlg.m_dwImageBase, kOtherBase);
    // Blank the image region beforehand: the update's own erase goes elsewhere.
    // (The version query closed the channel: an idle window holds no handle.)
    ASSERT_EQ(1, dlg.m_Hid.Open());
    ASSERT_EQ(1, dlg.EraseDeviceMemory(kOtherBase, 100));
    dlg.m_Hid.ReleaseClaim();
    requestsBefore = controller->Requests().size();
    const size_t reportsBefore = backend.WrittenReports(path).size();
    const auto image = Pattern(100, 8);
    RunUpdate(dir.Write("u.dat", {{137, 2, kHeaderAddress, kOtherId, image}}));

    // The update's frames as written to the device: report id 0, then the frame.
    struct WireFrame {
        uint16_t command;
        uint32_t regionSize;
        uint32_t address;
    };
    std::vector<WireFrame> frames;
    const auto reports = backend.WrittenReports(path);
    for (size_t i = reportsBefore; i < reports.size(); ++i) {
        const uint8_t* f = reports[i].data() + 1;
        ASSERT_EQ(f[0], MEMORY_FRAME_TAG);
        frames.push_back({LoadLe16(f + 1), LoadLe32(f + 9), LoadLe32(f + 13)});
    }
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].command, CMD_ERASE);
    EXPECT_EQ(frames[0].address, kHeaderAddress);
    EXPECT_EQ(frames[0].regionSize, 100u);
    EXPECT_EQ(frames[1].command, CMD_WRITE_IMAGE);
    EXPECT_EQ(frames[1].address, kOtherBase);
    EXPECT_EQ(frames[1].regionSize, 100u);

    for (const Request& w : UpdateRequestsOf(CMD_WRITE_IMAGE)) {
        EXPECT_GE(w.address, kOtherBase);
        EXPECT_LT(w.address, kOtherBase + 100);
    }
    EXPECT_EQ(controller->Memory(kOtherBase, 100), image);
    EXPECT_EQ(controller->Word(kOtherSlot), kNewVersion);
    EXPECT_TRUE(Shown(SuccessText()));
}

TEST_F(MemoryUpdateTest, LostAcknowledgementResendsTheSamePiece)
{
    Connect(kOtherId, kOtherSlot);
    controller->DropAnswer(CMD_WRITE_IMAGE, 2);
    const auto image = Pattern(100, 6);
    RunUpdate(dir.Write("u.dat", {{137, 2, kOtherBase, kOtherId, image}}));

    const auto writes = UpdateRequestsOf(CMD_WRITE_IMAGE);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[2].address, writes[1].address);
    EXPECT_EQ(writes[2].data, writes[1].data);
    EXPECT_EQ(controller->Memory(kOtherBase, 100), image);
    EXPECT_TRUE(Shown(SuccessText()));
}

// ---- failures after the confirmation ----

struct FailureCase {
    const char* name;
    uint32_t productId;
    std::function<void(MemoryUpdateTest&)> arrange;
    bool failureMessage;  // text 7 shown; otherwise the failure is silent
    size_t imageWrites;   // requests of CMD_WRITE_IMAGE
    FailureReason reason; // what the run reports to the front ends
    bool controllerStays = true;
};
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<FailureCase> FailureCases()
{
    const auto package = [](MemoryUpdateTest& t, std::vector<Entry> entries) {
        return t.dir.Write("update.dat", entries);
    };
    return {
        {"main_erase_not_acknowledged", kOtherId, [](MemoryUpdateTest& t) { t.controller->DropAllAnswers(CMD_ERASE); },
         false, 0, FailureReason::EraseNotAcknowledged},
#ifndef _WIN32
        // Another program writes the package while the user reads the
        // confirmation: same size, other image bytes. What was checked is
        // not what the file now holds, and none of it is written. (Windows
        // does not let another program write a file open for the update.)
        {"package_rewritten_before_the_transfer", kOtherId,
         [](MemoryUpdateTest& t) {
             t.view.onMessage = [&t](const ShownMessage&) {
                 t.dir.Write("update.dat", {{137, 2, kOtherBase, kOtherId, Pattern(100, 9)}});
             };
         },
         true, 0, FailureReason::PackageChanged},
#endif
        {"piece_never_acknowledged", kOtherId,
         [](MemoryUpdateTest& t) { t.controller->DropAllAnswers(CMD_WRITE_IMAGE); }, true, 10,
         FailureReason::PieceNotAcknowledged},
        {"unplugged_during_the_transfer", kOtherId,
         // Start-up reads 2, the update erases once and writes twice: the next pulls the cable.
         [](MemoryUpdateTest& t) { t.controller->UnplugAfterRequests(static_cast<int>(t.requestsBefore) + 3); }, true,
         3, FailureReason::PieceNotAcknowledged, false},
        // An erase is sent twice before the update gives up: the main image's
        // erase is request 1 of CMD_ERASE, the next region's erase 2 and 3.
        {"second_erase_not_acknowledged", 0x6009,
         [package](MemoryUpdateTest& t) {
             t.controller->DropAnswer(CMD_ERASE, 2);
             t.controller->DropAnswer(CMD_ERASE, 3);
             package(t, {{137, 2, kOtherBase, 0x6009, Pattern(100)}, {1, 0, 0, SECOND_IMAGE_ID, Pattern(50)}});
         },
         true, 3, FailureReason::EraseNotAcknowledged},
        // An empty second image's erase (size 0) refused: the same end.
        {"empty_second_erase_not_acknowledged", 0x6009,
         [package](MemoryUpdateTest& t) {
             t.controller->DropAnswer(CMD_ERASE, 2);
             t.controller->DropAnswer(CMD_ERASE, 3);
             package(t, {{137, 2, kOtherBase, 0x6009, Pattern(100)}, {1, 0, 0, SECOND_IMAGE_ID, {}}});
         },
         true, 3, FailureReason::EraseNotAcknowledged},
        {"version_slot_erase_not_acknowledged", kOtherId,
         [](MemoryUpdateTest& t) {
             t.controller->DropAnswer(CMD_ERASE, 2);
             t.controller->DropAnswer(CMD_ERASE, 3);
         },
         false, 3, FailureReason::VersionWordNotWritten},
    };
}

class FailureTable : public MemoryUpdateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, EndsWithNoUpdateRunningAndNoVersionWord)
{
    const FailureCase& c = GetParam();
    Connect(c.productId, kOtherSlot);
    dir.Write("update.dat", {{137, 2, kOtherBase, c.productId, Pattern(100)}});
    c.arrange(*this);
    RunUpdate((dir.Path() / "update.dat").string());

    EXPECT_EQ(UpdateRequestsOf(CMD_WRITE_IMAGE).size(), c.imageWrites);
    EXPECT_TRUE(UpdateRequestsOf(CMD_WRITE_DATA).empty());
    EXPECT_NE(controller->Word(kOtherSlot), kNewVersion);
    for (const Request& r : UpdateRequestsOf(CMD_WRITE_IMAGE))
        EXPECT_LT(r.address, 0x40000000u);

    const auto messages = view.Messages();
    ASSERT_EQ(messages.size(), c.failureMessage ? 2u : 1u); // the confirmation, then text 7 or nothing
    if (c.failureMessage) {
        EXPECT_EQ(messages[1].text, FailureText());
        EXPECT_EQ(messages[1].caption, LoadLocalText(TextId::Caption));
    }
    EXPECT_FALSE(view.DoneShown());
    EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
    EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::Failed);
    EXPECT_EQ(dlg.m_Session.lastRun.offer, OfferEnd::Confirmed);
    EXPECT_EQ(dlg.m_Session.lastRun.failure, c.reason);
    EXPECT_EQ(view.ButtonEnabled(), c.controllerStays);
    if (!c.controllerStays) {
        // Not even for a moment after the failure message: the probe made
        // before the update no longer speaks for the controller.
        const auto history = view.ButtonHistory();
        EXPECT_EQ(std::count(history.begin(), history.end(), true), 0)
            << "the button came back for a controller that is gone";
    }
    EXPECT_FALSE(dlg.IsUpdateRunning());
}

INSTANTIATE_TEST_SUITE_P(Faults, FailureTable, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An erase or the version word whose acknowledgement does not come is sent
// again, as a piece is: erasing a region twice before writing it, or writing
// the same word twice, leaves the controller as once. The update succeeds.
TEST_F(MemoryUpdateTest, UnacknowledgedEraseOrVersionWordIsSentAgain)
{
    struct Case {
        const char* name;
        uint16_t command;
        int nth; // among the update's requests of that command
        Kind kind;
        size_t sends; // requests of that command in the update
    };
    const Case cases[] = {
        {"main erase, answer lost", CMD_ERASE, 1, Kind::Drop, 3},
        {"main erase, request lost", CMD_ERASE, 1, Kind::Lose, 3},
        {"version slot erase, answer lost", CMD_ERASE, 2, Kind::Drop, 3},
        {"version word, answer lost", CMD_WRITE_DATA, 1, Kind::Drop, 2},
        {"version word, refused", CMD_WRITE_DATA, 1, Kind::BadStatus, 2},
    };
    Connect(kOtherId, kOtherSlot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller->PokeWord(kOtherSlot, 130);
        view.ClearHistory();
        requestsBefore = controller->Requests().size();
        // Fault occurrences count every request since the controller was made.
        const int before = static_cast<int>(controller->RequestsOf(c.command).size());
        controller->AddFault({c.command, before + c.nth, c.kind, 0});
        const auto image = Pattern(100, static_cast<uint8_t>(c.nth + c.command));
        RunUpdate(dir.Write("u.dat", {{137, 2, kOtherBase, kOtherId, image}}));
        EXPECT_TRUE(Shown(SuccessText()));
        EXPECT_EQ(UpdateRequestsOf(c.command).size(), c.sends);
        EXPECT_EQ(controller->Memory(kOtherBase, 100), image);
        EXPECT_EQ(controller->Word(kOtherSlot), kNewVersion);
    }
}

TEST_F(MemoryUpdateTest, PieceNeverAcknowledgedIsTheSamePieceEachTime)
{
    Connect(kOtherId, kOtherSlot);
    controller->DropAllAnswers(CMD_WRITE_IMAGE);
    RunUpdate(dir.Write("u.dat", {{137, 2, kOtherBase, kOtherId, Pattern(100)}}));
    const auto writes = UpdateRequestsOf(CMD_WRITE_IMAGE);
    ASSERT_FALSE(writes.empty());
    for (const Request& w : writes) {
        EXPECT_EQ(w.address, kOtherBase);
        EXPECT_EQ(w.data, writes[0].data);
    }
    EXPECT_EQ(view.Progress().back(), 0u);
}

TEST_F(MemoryUpdateTest, PackageShorterThanItsEntryIsRefusedBeforeAnythingIsErased)
{
    Connect(kOtherId, kOtherSlot);
    view.ClearHistory();
    requestsBefore = controller->Requests().size();
    RunUpdate(dir.Write("short.dat", {Entry{137, 2, kOtherBase, kOtherId, Pattern(60, 7), 100u}}));
    EXPECT_TRUE(UpdateRequests().empty());
    EXPECT_TRUE(view.Messages().empty()) << "no confirmation for an image the package cannot supply";
    EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
}

TEST_F(MemoryUpdateTest, PackageCutShortAfterTheConfirmationSendsNothingOfIt)
{
    Connect(kOtherId, kOtherSlot);
    // The file was checked and sealed at the offer: a file shorter than it
    // was then fails the first read, before any piece is written, wherever
    // it was cut (inside the first piece or behind it). Windows does not let
    // another program cut a file open for the update: there the update
    // sends the package whole, as it was checked.
    for (const uint32_t present : {60u, 20u}) {
        SCOPED_TRACE(present);
        view.ClearHistory();
        requestsBefore = controller->Requests().size();
        const auto image = Pattern(100, 7);
        const std::string package = dir.Write("short.dat", {Entry{137, 2, kOtherBase, kOtherId, image}});
        // The file shrinks while the user looks at the confirmation.
        std::optional<bool> cut;
        view.onMessage = [&](const ShownMessage& m) {
            if (m.buttons != MessageButtons::OkCancel)
                return;
            std::error_code refused;
            std::filesystem::resize_file(package, FIRMWARE_ENTRY_HEADER_SIZE + present, refused);
            cut = !refused;
        };
        RunUpdate(package);
        view.onMessage = nullptr;
        ASSERT_TRUE(cut.has_value()) << "no confirmation";
#ifndef _WIN32
        EXPECT_TRUE(*cut);
#endif
        if (*cut) {
            EXPECT_TRUE(UpdateRequestsOf(CMD_WRITE_IMAGE).empty());
            EXPECT_TRUE(UpdateRequestsOf(CMD_WRITE_DATA).empty());
            EXPECT_TRUE(Shown(FailureText()));
            EXPECT_EQ(dlg.m_Session.lastRun.failure, FailureReason::PackageChanged);
        } else {
            EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::Updated);
            EXPECT_EQ(controller->Memory(kOtherBase, 100), image);
        }
        EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
    }
}

TEST_F(MemoryUpdateTest, SecondEraseNotAcknowledgedSkipsFinishAndStopsBeforeTheVersion)
{
    Connect(0x6009, kOtherSlot);
    controller->DropAnswer(CMD_ERASE, 2);
    controller->DropAnswer(CMD_ERASE, 3);
    RunUpdate(
        dir.Write("u.dat", {{137, 2, kOtherBase, 0x6009, Pattern(100)}, {1, 0, 0, SECOND_IMAGE_ID, Pattern(50)}}));
    EXPECT_TRUE(UpdateRequestsOf(CMD_FINISH).empty());
    EXPECT_EQ(controller->Memory(0x40000000, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(view.Progress().back(), 66u); // 100 of 150 bytes
    EXPECT_FALSE(Shown(SuccessText()));
}

// ---- the offer ends the update before anything is erased ----

TEST_F(MemoryUpdateTest, OfferEndingWithoutConfirmationErasesNothing)
{
    Connect(kOtherId, kOtherSlot);
    struct Offer {
        const char* name;
        std::vector<Entry> entries;
        MessageAnswer answer;
        std::vector<std::string> debugLines;
    };
    const Offer offers[] = {
        {"cancelled",
         {{137, 0, kOtherBase, kOtherId, Pattern(10)}},
         MessageAnswer::Cancel,
         {"MessageBox == IDCANCEL\n"}},
        {"empty image", {{137, 0, kOtherBase, kOtherId, {}}}, MessageAnswer::Ok, {}},
        {"no entry", {{137, 0, kOtherBase, 0x4444, Pattern(10)}}, MessageAnswer::Ok, {}},
    };
    for (const Offer& offer : offers) {
        SCOPED_TRACE(offer.name);
        capture.Clear();
        view.ClearHistory();
        requestsBefore = controller->Requests().size();
        RunUpdate(dir.Write("o.dat", offer.entries), offer.answer);
        EXPECT_TRUE(UpdateRequests().empty());
        EXPECT_EQ(view.Progress(), std::vector<uint32_t>{0});
        const auto lines = capture.Lines();
        for (const std::string& line : offer.debugLines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("MessageBox", 0) == 0; }),
                  static_cast<long>(offer.debugLines.size()));
        EXPECT_TRUE(view.ButtonEnabled());
        EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
        EXPECT_EQ(dlg.m_Hid.m_ReadTimeout.load(), 200u);
    }
}

// ---- closing the window during the transfer ----

TEST_F(MemoryUpdateTest, ClosingTheWindowStopsTheTransfer)
{
    Connect(kOtherId, kOtherSlot);
    std::atomic<bool> inTransfer{false};
    view.onProgress = [&](uint32_t percent) {
        if (percent == 0 || inTransfer.exchange(true))
            return;
        // The worker is between two pieces: hold it until the window begins to close.
        while (!dlg.IsClosing())
            std::this_thread::yield();
    };
    view.QueueFile(dir.Write("u.dat", {{137, 2, kOtherBase, kOtherId, Pattern(460)}}));
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    while (!inTransfer.load())
        std::this_thread::yield();
    dlg.Close(); // the window thread closes and waits for the worker

    EXPECT_FALSE(dlg.IsUpdateRunning());
    EXPECT_EQ(UpdateRequestsOf(CMD_WRITE_IMAGE).size(), 1u);
    EXPECT_TRUE(UpdateRequestsOf(CMD_WRITE_DATA).empty());
    EXPECT_EQ(view.Messages().size(), 1u); // only the confirmation
    EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
}

} // namespace
