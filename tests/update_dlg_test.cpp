// The window's logic over the simulated device set and the scripted view:
// start-up, device events, the version title, the button and the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/device_event_relay.h"
#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/comma_locale.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"
#include "tests/support/vanishing_backend.h"

namespace {

const std::string kTitle = "Veltra Update v2.80";
constexpr uint16_t kMemoryPid = 0x3208;
constexpr uint16_t kPacketPid = 0x5750;

struct Window {
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    DebugCapture debug;
};

class UpdateDlgTest : public ::testing::Test {
protected:
    void SetUp() override { SetUiLanguageOverride(LANG_EN_US); }
    void TearDown() override { SetUiLanguageOverride(std::nullopt); }

    CUpdateDlg& Start()
    {
        dlg = std::make_unique<CUpdateDlg>(w.view, w.backend, w.clock);
        EXPECT_EQ(dlg->OnInitDialog(), 1);
        return *dlg;
    }
    size_t ProbeLines() const
    {
        size_t n = 0;
        for (const auto& line : w.debug.Lines())
            n += line.rfind("VendorID:", 0) == 0;
        return n;
    }

    Window w;
    std::unique_ptr<CUpdateDlg> dlg;
};

TEST_F(UpdateDlgTest, StartWithoutControllerLeavesTheWindowIdle)
{
    Start();
    EXPECT_FALSE(w.view.ButtonEnabled());
    EXPECT_EQ(w.view.Titles(), std::vector<std::string>{kTitle});
    EXPECT_FALSE(w.view.DoneShown());
    EXPECT_EQ(w.view.DoneText(), "Firmware upgraded!");
    EXPECT_EQ(w.view.InfoText(), LoadLocalText(TextId::Instructions));
    EXPECT_EQ(w.view.ButtonText(), "USB Update");
    EXPECT_EQ(w.view.Progress(), std::vector<uint32_t>{0});
    EXPECT_EQ(dlg->m_Session.bStop, 1);
    EXPECT_EQ(dlg->m_Session.nUpdateStage, 3);
    EXPECT_EQ(dlg->m_Session.dwDeviceVersion, VERSION_PENDING);
    EXPECT_NE(w.view.WatchedSource(), nullptr) << "the first probe registers for device events";
}

TEST_F(UpdateDlgTest, StartWithControllerEnablesTheButtonAndEndsWithThePlainTitle)
{
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid); // answers nothing: the version stays pending
    Start();
    EXPECT_TRUE(w.view.ButtonEnabled());
    EXPECT_EQ(w.view.Title(), kTitle);
    EXPECT_EQ(dlg->m_Session.dwDeviceVersion, VERSION_PENDING);
    EXPECT_EQ(dlg->m_Session.bMemoryProtocol, 1);
}

TEST_F(UpdateDlgTest, VersionTitleFormats)
{
    Start();
    struct Case {
        uint32_t word;
        const char* title;
    } cases[] = {
        {0x00000000, "Veltra Update v2.80(GamePad V0.00)"},
        {0x0000FFFF, "Veltra Update v2.80(GamePad V655.35)"},
        {0x00010000, "Veltra Update v2.80(GamePad V0.00 beta1)"},
        {0xFFFF0001, "Veltra Update v2.80(GamePad V0.01 beta65535)"},
        {137, "Veltra Update v2.80(GamePad V1.37)"},
        {0x00020089, "Veltra Update v2.80(GamePad V1.37 beta2)"},
    };
    for (const auto& c : cases) {
        dlg->ShowDeviceVersion(c.word);
        EXPECT_EQ(w.view.Title(), c.title) << std::hex << c.word;
    }
    EXPECT_TRUE(w.view.Messages().empty());
}

TEST_F(UpdateDlgTest, VersionTitleHasADecimalPointInACommaLocale)
{
    // scripts/setup generates the locale; a user's session may have it in force.
    ASSERT_TRUE(testlocale::UseCommaLocale()) << "no German locale is installed";
    Start();
    dlg->ShowDeviceVersion(137);
    const std::string plain = w.view.Title();
    dlg->ShowDeviceVersion(0x00020089);
    const std::string beta = w.view.Title();
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(plain, "Veltra Update v2.80(GamePad V1.37)");
    EXPECT_EQ(beta, "Veltra Update v2.80(GamePad V1.37 beta2)");
}

TEST_F(UpdateDlgTest, BlankVersionExplainsBootModeAndKeepsTheTitle)
{
    Start();
    const auto titles = w.view.Titles();
    dlg->ShowDeviceVersion(VERSION_BLANK);
    ASSERT_EQ(w.view.Messages().size(), 1u);
    EXPECT_EQ(w.view.Messages()[0].text, LoadLocalText(TextId::Instructions));
    EXPECT_EQ(w.view.Messages()[0].caption, kTitle);
    EXPECT_EQ(w.view.Messages()[0].buttons, MessageButtons::Ok);
    EXPECT_EQ(w.view.Titles(), titles);
}

TEST_F(UpdateDlgTest, DeviceEventsFollowAFreshProbe)
{
    struct Case {
        const char* name;
        bool controllerBefore;
        // what happens between start-up and the event
        enum { PlugController, UnplugController, PlugOther, UnplugOther, Nothing } change;
        uint32_t event;
        bool buttonAfter;
        bool titleReset;  // the title becomes text 6
        bool removalLine; // text 6 as a debug line without newline
        bool probes;
    } cases[] = {
        {"arrival of the controller", false, Case::PlugController, DBT_DEVICEARRIVAL, true, false, false, true},
        {"arrival of another device", false, Case::PlugOther, DBT_DEVICEARRIVAL, false, false, false, true},
        {"removal of the controller", true, Case::UnplugController, DBT_DEVICEREMOVECOMPLETE, false, true, true, true},
        {"removal of another device", true, Case::UnplugOther, DBT_DEVICEREMOVECOMPLETE, true, false, false, true},
        {"tree change, nothing there", false, Case::Nothing, DBT_DEVNODES_CHANGED, false, true, false, true},
        {"tree change, controller there", true, Case::Nothing, DBT_DEVNODES_CHANGED, true, false, false, true},
        {"only the low 16 bits count", false, Case::PlugController, 0xABCD8000, true, false, false, true},
        {"other codes do nothing", true, Case::UnplugController, 0x8006, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window;
        CUpdateDlg d(window.view, window.backend, window.clock);
        std::string controller, other = window.backend.Plug(0x1234, 0x5678);
        if (c.controllerBefore)
            controller = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
        d.OnInitDialog();
        switch (c.change) {
        case Case::PlugController:
            controller = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
            break;
        case Case::UnplugController:
            window.backend.Unplug(controller);
            break;
        case Case::PlugOther:
            window.backend.Plug(0x1111, 0x2222);
            break;
        case Case::UnplugOther:
            window.backend.Unplug(other);
            break;
        case Case::Nothing:
            break;
        }
        window.view.ClearHistory();
        window.debug.Clear();
        EXPECT_EQ(d.OnDeviceChange(c.event), 1);
        EXPECT_EQ(window.view.ButtonEnabled(), c.buttonAfter);
        EXPECT_EQ(window.view.Titles().empty(), !c.titleReset);
        if (c.titleReset) {
            EXPECT_EQ(window.view.Title(), kTitle);
        }
        EXPECT_EQ(window.debug.Count(kTitle), c.removalLine ? 1u : 0u);
        bool probed = false;
        for (const auto& line : window.debug.Lines())
            probed |= line.rfind("VendorID:", 0) == 0;
        EXPECT_EQ(probed, c.probes);
    }
}

TEST_F(UpdateDlgTest, EventsFromTheDeviceSourceReachTheWindow)
{
    Start();
    w.backend.Plug(MAKER_VENDOR_ID, kPacketPid);
    EXPECT_EQ(w.view.PumpDeviceEvents(*dlg), 1u);
    EXPECT_TRUE(w.view.ButtonEnabled());
    EXPECT_EQ(dlg->m_Session.bMemoryProtocol, 0);
}

TEST_F(UpdateDlgTest, PressWhenTheChannelCannotOpenOnlyHidesTheDoneLabel)
{
    const auto path = w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
    Start();
    w.backend.SetOpenable(path, false);
    w.view.ClearHistory();
    dlg->ShowDoneText(true);
    dlg->OnUsbUpdateClicked();
    EXPECT_FALSE(w.view.DoneShown());
    EXPECT_TRUE(w.view.ButtonEnabled());
    EXPECT_EQ(dlg->m_Session.bStop, 1);
    EXPECT_TRUE(w.view.Progress().empty());
    EXPECT_FALSE(dlg->IsUpdateRunning());
}

TEST_F(UpdateDlgTest, ReportUpdateFailureShowsTextSevenAndEnablesOnlyWhenPresent)
{
    const auto path = w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
    Start();
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        if (!present) {
            w.backend.Unplug(path);
            dlg->m_Hid.Probe();
        }
        w.view.ClearHistory();
        dlg->m_Session.bStop = 0;
        dlg->ReportUpdateFailure();
        ASSERT_EQ(w.view.Messages().size(), 1u);
        EXPECT_EQ(w.view.Messages()[0].text, "Firmware update failure\n");
        EXPECT_EQ(w.view.Messages()[0].caption, kTitle);
        EXPECT_EQ(dlg->m_Session.bStop, 1);
        EXPECT_EQ(w.view.ButtonHistory(), present ? std::vector<bool>{true} : std::vector<bool>{});
    }
}

// A window whose worker threads can be held at their start, or refused.
class HeldWorkerDlg : public CUpdateDlg {
public:
    using CUpdateDlg::CUpdateDlg;
    bool refuse = false;
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
        m_Cv.notify_all();
    }

protected:
    bool LaunchWorkerThread(std::function<void()> body) override
    {
        if (refuse)
            return false;
        return CUpdateDlg::LaunchWorkerThread([this, body = std::move(body)] {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Cv.wait(lock, [this] { return m_Released; });
            lock.unlock();
            body();
        });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_Released = false;
};

TEST_F(UpdateDlgTest, AWorkerThatCannotStartReportsAndReturnsToReady)
{
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
    HeldWorkerDlg d(w.view, w.backend, w.clock);
    d.OnInitDialog();
    d.refuse = true;
    w.view.ClearHistory();
    d.OnUsbUpdateClicked();
    ASSERT_EQ(w.view.Messages().size(), 1u);
    EXPECT_EQ(w.view.Messages()[0].text, "Firmware update failure\n");
    EXPECT_EQ(d.m_Session.bStop, 1);
    EXPECT_TRUE(w.view.ButtonEnabled());
    EXPECT_FALSE(d.IsUpdateRunning());
}

TEST_F(UpdateDlgTest, WhileAWorkerRunsEventsWaitAndPressesAreIgnored)
{
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
    HeldWorkerDlg d(w.view, w.backend, w.clock);
    d.OnInitDialog();
    d.OnUsbUpdateClicked();
    ASSERT_TRUE(d.IsUpdateRunning());
    EXPECT_EQ(d.m_Session.bStop, 0);
    EXPECT_FALSE(w.view.ButtonEnabled());

    w.debug.Clear();
    w.backend.Plug(0x1234, 0x0001);
    d.OnDeviceChange(DBT_DEVICEARRIVAL);
    d.OnDeviceChange(DBT_DEVNODES_CHANGED);
    d.OnUsbUpdateClicked(); // a second press while the worker runs
    EXPECT_EQ(ProbeLines(), 0u) << "no probe on the channel while the worker owns it";

    d.Release();
    d.WaitForWorker();
    EXPECT_FALSE(d.IsUpdateRunning());
    // The worker's own final probe, then the deferred events acted on once.
    EXPECT_EQ(ProbeLines(), 2u);
    EXPECT_TRUE(w.view.ButtonEnabled());
    w.view.RunPosted(); // the worker's own end notice finds nothing left to do
    EXPECT_FALSE(d.IsUpdateRunning());
}

TEST_F(UpdateDlgTest, ClosingEndsTheWorkerFirst)
{
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
    auto d = std::make_unique<HeldWorkerDlg>(w.view, w.backend, w.clock);
    d->OnInitDialog();
    d->OnUsbUpdateClicked();
    ASSERT_TRUE(d->IsUpdateRunning());
    d->Release();
    d->Close();
    EXPECT_FALSE(d->IsUpdateRunning());
    EXPECT_EQ(d->m_Session.bStop, 1);
    d.reset();
    w.view.RunPosted(); // a late end notice after destruction does nothing
}

// A worker that ends while the window closes decides no button: it makes no
// probe, whose calls to the system would only hold the close up (and after
// a write that the controller did not take may not return at all).
TEST_F(UpdateDlgTest, AWorkerThatEndsWhileTheWindowClosesMakesNoProbe)
{
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
    HeldWorkerDlg d(w.view, w.backend, w.clock);
    d.OnInitDialog();
    d.OnUsbUpdateClicked(); // no file is chosen: the worker's run ends at the offer
    ASSERT_TRUE(d.IsUpdateRunning());
    w.debug.Clear();
    w.view.ClearHistory();

    std::thread closer([&] { d.Close(); });
    while (!d.IsClosing())
        std::this_thread::yield();
    d.Release(); // the worker runs only once the window is closing
    closer.join();

    EXPECT_FALSE(d.IsUpdateRunning());
    EXPECT_EQ(d.m_Session.lastRun.end, RunEnd::OfferEnded);
    EXPECT_EQ(d.m_Session.bStop, 1);
    EXPECT_EQ(ProbeLines(), 0u);
    EXPECT_TRUE(w.view.ButtonHistory().empty());
}

// A memory-protocol controller with its product id and the version word in
// the slot of its memory map.
std::shared_ptr<sim::MemoryController> MemoryControllerWith(uint32_t productId, uint32_t versionWord)
{
    auto controller = std::make_shared<sim::MemoryController>();
    controller->SetProductId(productId);
    controller->PokeWord(productId == PRODUCT_ID_3009 ? MEMORY_MAP_3009_VERSION_SLOT : MEMORY_MAP_OTHER_VERSION_SLOT,
                         versionWord);
    return controller;
}

TEST_F(UpdateDlgTest, EventsDuringAnUpdateLeaveTheWindowAsIfHandledAfterIt)
{
    // The controller is queried (its version in the title), an update starts
    // and is held; meanwhile devices come and go with their events. Once the
    // worker has ended the window must look as if each event had been handled
    // then: the worker's own probe does not replace them.
    enum Step { UnplugController, PlugController150, UnplugOther, PlugOther, TreeChange };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool buttonAfter;
        std::string titleAfter;
        size_t removalLines; // text 6 written as a debug line
    } cases[] = {
        {"removal of the controller, then an unrelated arrival", {UnplugController, PlugOther}, false, kTitle, 1},
        {"a new controller arrives, then an unrelated removal",
         {UnplugController, PlugController150, UnplugOther},
         true,
         kTitle + "(GamePad V1.50)",
         0},
        {"an unrelated arrival, then removal of the controller", {PlugOther, UnplugController}, false, kTitle, 1},
        {"tree change with the controller gone", {UnplugController, TreeChange}, false, kTitle, 1},
        {"unrelated removal only", {UnplugOther}, true, kTitle + "(GamePad V1.30)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window;
        const std::string other = window.backend.Plug(0x1234, 0x5678);
        std::string controller = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, 130));
        HeldWorkerDlg d(window.view, window.backend, window.clock);
        d.OnInitDialog();
        d.OnDeviceChange(DBT_DEVNODES_CHANGED); // the version into the title
        ASSERT_EQ(window.view.Title(), kTitle + "(GamePad V1.30)");
        d.OnUsbUpdateClicked();
        ASSERT_TRUE(d.IsUpdateRunning());
        window.debug.Clear();
        for (Step step : c.steps) {
            switch (step) {
            case UnplugController:
                window.backend.Unplug(controller);
                d.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
                break;
            case PlugController150:
                controller = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, 150));
                d.OnDeviceChange(DBT_DEVICEARRIVAL);
                break;
            case UnplugOther:
                window.backend.Unplug(other);
                d.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
                break;
            case PlugOther:
                window.backend.Plug(0x1111, 0x2222);
                d.OnDeviceChange(DBT_DEVICEARRIVAL);
                break;
            case TreeChange:
                d.OnDeviceChange(DBT_DEVNODES_CHANGED);
                break;
            }
        }
        d.Release(); // no package is chosen: the worker ends at once
        d.WaitForWorker();
        EXPECT_EQ(window.view.ButtonEnabled(), c.buttonAfter);
        EXPECT_EQ(window.view.Title(), c.titleAfter);
        EXPECT_EQ(window.debug.Count(kTitle), c.removalLines);
    }
}

TEST_F(UpdateDlgTest, PressAfterTheQueriedControllerWentUsesTheFactsOfTheOneThatStayed)
{
    // Two controllers with different memory maps: the first (product 0x3009)
    // is queried at start-up; it goes, and the second one stays.
    auto first = MemoryControllerWith(PRODUCT_ID_3009, 130);
    auto second = MemoryControllerWith(0x1234, 150);
    const std::string firstPath = w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, first);
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, second);
    Start();
    ASSERT_EQ(dlg->m_DeviceInfo.ProductId, PRODUCT_ID_3009);
    w.backend.Unplug(firstPath);
    dlg->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE); // the other one is still there: nothing more
    ASSERT_TRUE(w.view.ButtonEnabled());

    const std::vector<uint8_t> firstImage = testpkg::Pattern(100, 3);
    const std::vector<uint8_t> secondImage = testpkg::Pattern(100, 9);
    testpkg::TempDir dir;
    w.view.QueueFile(dir.Write("two.dat", {{140, 0, MEMORY_MAP_3009_IMAGE_BASE, PRODUCT_ID_3009, firstImage},
                                           {160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, 0x1234, secondImage}}));
    w.view.QueueAnswer(MessageAnswer::Ok);
    w.view.ClearHistory();
    dlg->OnUsbUpdateClicked();
    dlg->WaitForWorker();

    // The entry, the current version and the addresses are the second controller's.
    ASSERT_FALSE(w.view.Messages().empty());
    EXPECT_EQ(w.view.Messages()[0].text, "New firmware 1.60 and current is 1.50\n");
    EXPECT_EQ(second->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, 100), secondImage);
    EXPECT_EQ(second->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 160u);
    EXPECT_TRUE(second->RequestsOf(CMD_ERASE).size() >= 1u);
    for (const auto& request : second->Requests())
        EXPECT_TRUE(request.address < MEMORY_MAP_3009_IMAGE_BASE ||
                    request.address >= MEMORY_MAP_3009_IMAGE_BASE + 0x1000)
            << "a request for the first controller's memory: 0x" << std::hex << request.address;
    EXPECT_TRUE(w.view.DoneShown());
}

TEST_F(UpdateDlgTest, AQueryOfAnotherControllerKeepsNothingOfTheFirst)
{
    // The second controller does not answer CMD_READ_PRODUCT_ID: its memory map
    // must be the one for "none read", not the first controller's.
    auto first = MemoryControllerWith(PRODUCT_ID_3009, 130);
    auto second = MemoryControllerWith(0x1234, 150);
    second->DropAllAnswers(CMD_READ_PRODUCT_ID);
    const std::string firstPath = w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, first);
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, second);
    Start();
    ASSERT_EQ(dlg->m_dwImageBase, MEMORY_MAP_3009_IMAGE_BASE);
    w.backend.Unplug(firstPath);
    dlg->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
    dlg->QueryDeviceVersion();
    EXPECT_EQ(dlg->m_DeviceInfo.ProductId, 0u);
    EXPECT_EQ(dlg->m_dwImageBase, MEMORY_MAP_DEFAULT_IMAGE_BASE);
    EXPECT_EQ(dlg->m_dwVersionSlot, MEMORY_MAP_DEFAULT_VERSION_SLOT);
}

TEST_F(UpdateDlgTest, DeviceEventsDeliveredWhileAHandlersBoxIsOpenWaitForItToClose)
{
    // A box's modal loop lets device-change messages in. Handled there, an
    // event would probe and query the channel inside the query (or the end of
    // the worker) that showed the box. It must wait until the handler that
    // showed the box has returned, and then be handled.
    enum Path { StartUp, DeviceEvent, EndOfWorker, WorkerCannotStart };
    struct Case {
        const char* name;
        Path path;
        size_t boxWithEvent; // the box (counted from 1) during which a tree change comes in
        size_t boxesAfter;
    } cases[] = {
        // A controller without a version: every query of it shows the instructions.
        {"start-up's version box", StartUp, 1, 2},
        {"an arrival's version box", DeviceEvent, 1, 2},
        {"the box after a worker ended (its deferred event's query)", EndOfWorker, 2, 3},
        // A controller with a version: the event's query puts it in the title.
        {"the failure box of a worker that could not start", WorkerCannotStart, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window window;
        HeldWorkerDlg d(window.view, window.backend, window.clock);
        const uint32_t version = c.path == WorkerCannotStart ? 130 : VERSION_BLANK;
        if (c.path != DeviceEvent)
            window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, version));

        size_t boxes = 0, depth = 0, deepest = 0;
        size_t probesBefore = 0, probesInside = 0, waitingInside = 0;
        const auto probes = [&window] {
            size_t n = 0;
            for (const auto& line : window.debug.Lines())
                n += line.rfind("VendorID:", 0) == 0;
            return n;
        };
        window.view.onMessage = [&](const ShownMessage&) {
            deepest = std::max(deepest, ++depth);
            if (++boxes == c.boxWithEvent) {
                probesBefore = probes();
                const uint32_t code = DBT_DEVNODES_CHANGED;
                d.DeliverDeviceEvents({&code, 1});
                probesInside = probes();
                waitingInside = d.WaitingDeviceEvents();
            }
            --depth;
        };

        switch (c.path) {
        case StartUp:
            d.OnInitDialog();
            break;
        case DeviceEvent: {
            d.OnInitDialog();
            window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, version));
            const uint32_t arrival = DBT_DEVICEARRIVAL;
            d.DeliverDeviceEvents({&arrival, 1});
            break;
        }
        case EndOfWorker:
            d.OnInitDialog(); // box 1
            d.OnUsbUpdateClicked();
            ASSERT_TRUE(d.IsUpdateRunning());
            d.OnDeviceChange(DBT_DEVNODES_CHANGED); // deferred: the worker owns the channel
            d.Release();                            // no package is chosen: the worker ends
            d.WaitForWorker();                      // the deferred event's query: box 2
            break;
        case WorkerCannotStart:
            d.OnInitDialog();
            d.refuse = true;
            d.OnUsbUpdateClicked();
            break;
        }

        ASSERT_GE(boxes, c.boxWithEvent);
        EXPECT_EQ(probesInside, probesBefore) << "the event was handled inside the box";
        EXPECT_EQ(waitingInside, 1u);
        EXPECT_EQ(deepest, 1u) << "a box came up inside another";
        EXPECT_EQ(d.WaitingDeviceEvents(), 0u);
        EXPECT_GT(probes(), probesInside) << "the waiting event was not handled after the box";
        EXPECT_EQ(boxes, c.boxesAfter);
        if (c.path == WorkerCannotStart) {
            EXPECT_EQ(window.view.Title(), kTitle + "(GamePad V1.30)");
        }
        window.view.onMessage = nullptr;
    }
}

TEST(DeviceEventRelay, HandsCodesOverInOrderOnceTheOutermostSectionEnds)
{
    std::vector<uint32_t> handled;
    DeviceEventRelay* self = nullptr;
    DeviceEventRelay relay([&](uint32_t code) {
        handled.push_back(code);
        // A handler that shows a box during which two more codes come in.
        if (code == 1) {
            const uint32_t more[] = {3, 4};
            self->Deliver(more);
            EXPECT_EQ(handled, std::vector<uint32_t>{1}) << "handed over inside the handler";
        }
    });
    self = &relay;
    {
        const auto outer = relay.Busy();
        {
            const auto inner = relay.Busy();
            const uint32_t codes[] = {1, 2};
            relay.Deliver(codes);
        }
        EXPECT_TRUE(handled.empty()) << "handed over while a section was still open";
        EXPECT_EQ(relay.Waiting(), 2u);
    }
    EXPECT_EQ(handled, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_FALSE(relay.IsBusy());
    const uint32_t late = 5;
    relay.Deliver({&late, 1});
    EXPECT_EQ(handled.back(), 5u) << "with no section open a code is handed over at once";
}

// A clock on virtual time whose first long sleep (an erase's wait) holds the
// sleeping thread until the test lets it go.
class GatedClock : public Clock {
public:
    uint64_t NowMs() const override { return m_Time.NowMs(); }
    void SleepMs(uint32_t ms) override
    {
        if (ms >= 1000) {
            std::unique_lock lock(m_Mutex);
            if (!m_Used) {
                m_Used = true;
                m_Entered = true;
                m_Cv.notify_all();
                m_Cv.wait(lock, [this] { return m_Open; });
            }
        }
        m_Time.SleepMs(ms);
    }
    void WaitUntilHeld()
    {
        std::unique_lock lock(m_Mutex);
        m_Cv.wait(lock, [this] { return m_Entered; });
    }
    void Open()
    {
        std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Cv.notify_all();
    }

private:
    VirtualClock m_Time;
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_Used = false;
    bool m_Entered = false;
    bool m_Open = false;
};

TEST_F(UpdateDlgTest, ClosingDuringAnEraseEndsItsWaitsAtOnce)
{
    // A controller that never acknowledges the erase: unanswered, the erase
    // waits 1000 ms, then 20 times a read and 500 ms, over 11 s in all.
    GatedClock clock;
    sim::SimBackend backend{clock};
    auto controller = MemoryControllerWith(0x1234, 130);
    controller->DropAllAnswers(CMD_ERASE);
    backend.Plug(MAKER_VENDOR_ID, kMemoryPid, controller);
    CUpdateDlg d(w.view, backend, clock);
    d.OnInitDialog();
    testpkg::TempDir dir;
    w.view.QueueFile(dir.Write("u.dat", {{140, 0, MEMORY_MAP_OTHER_IMAGE_BASE, 0x1234, testpkg::Pattern(100)}}));
    w.view.QueueAnswer(MessageAnswer::Ok);
    d.OnUsbUpdateClicked();
    clock.WaitUntilHeld(); // the worker sits in the erase's first wait

    std::thread closer([&] { d.Close(); });
    while (!d.IsClosing())
        std::this_thread::yield();
    const uint64_t closedAt = clock.NowMs();
    clock.Open();
    closer.join();

    EXPECT_FALSE(d.IsUpdateRunning());
    // Only the wait the worker was in passes; nothing of the rest of the erase.
    EXPECT_LE(clock.NowMs() - closedAt, 1000u);
    EXPECT_EQ(controller->RequestsOf(CMD_ERASE).size(), 1u);
    EXPECT_TRUE(controller->RequestsOf(CMD_WRITE_IMAGE).empty());
    EXPECT_EQ(controller->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 130u);
}

TEST_F(UpdateDlgTest, AControllerThatCannotBeOpenedIsExplainedOncePerArrival)
{
    for (uint16_t language : {LANG_EN_US, LANG_ZH_CN}) {
        SCOPED_TRACE(language);
        SetUiLanguageOverride(language);
        Window window;
        const std::string node = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
        window.backend.SetOpenable(node, false);
        CUpdateDlg d(window.view, window.backend, window.clock);
        d.m_RulePlaces = {{}, "/nowhere/70-veltra-update.rules"}; // no rule installed
        d.OnInitDialog();
        EXPECT_FALSE(window.view.ButtonEnabled());
        ASSERT_EQ(window.view.Messages().size(), 1u);
        const ShownMessage hint = window.view.Messages()[0];
        EXPECT_EQ(hint.caption, kTitle);
        EXPECT_NE(hint.text.find(node), std::string::npos) << hint.text;
        EXPECT_NE(hint.text.find("Permission denied"), std::string::npos) << hint.text;
        EXPECT_NE(hint.text.find("sudo install -m 0644 packaging/70-veltra-update.rules /etc/udev/rules.d/ && "
                                 "sudo udevadm control --reload-rules && sudo udevadm trigger"),
                  std::string::npos)
            << hint.text;
        EXPECT_NE(hint.text.find(language == LANG_ZH_CN ? "无法打开" : "cannot be opened"), std::string::npos)
            << hint.text;

        // Further events while it stays unopenable: told once.
        d.OnDeviceChange(DBT_DEVNODES_CHANGED);
        d.OnDeviceChange(DBT_DEVICEARRIVAL);
        EXPECT_EQ(window.view.Messages().size(), 1u);
        // Unplugged and plugged in again: a new arrival, told again.
        window.backend.Unplug(node);
        d.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
        const std::string again = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
        window.backend.SetOpenable(again, false);
        d.OnDeviceChange(DBT_DEVICEARRIVAL);
        EXPECT_EQ(window.view.Messages().size(), 2u);
        // The rule put in force (a udev change event): the controller appears.
        window.backend.SetOpenable(again, true);
        d.OnDeviceChange(DBT_DEVNODES_CHANGED);
        EXPECT_TRUE(window.view.ButtonEnabled());
        EXPECT_EQ(window.view.Messages().size(), 2u);
    }
}

// A controller whose node goes between the enumeration and the open (its
// cable pulled at that moment): the window takes it for gone, as a removal,
// and never tells the user to install an access rule. At start and at an arrival.
TEST_F(UpdateDlgTest, AControllerThatWentBeforeItsOpenIsGoneNotForbidden)
{
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "at start" : "at an arrival");
        Window window;
        std::string node;
        if (atStart)
            node = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, 150));
        const std::string expected = atStart ? node : "/dev/sim/hidraw0";
        VanishingBackend vanishing(window.backend, expected, [&] { window.backend.Unplug(expected); });
        CUpdateDlg d(window.view, vanishing, window.clock);
        d.m_RulePlaces = {{}, "/nowhere/70-veltra-update.rules"};
        d.OnInitDialog();
        if (!atStart) {
            node = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, 150));
            ASSERT_EQ(node, expected);
            d.OnDeviceChange(DBT_DEVICEARRIVAL);
        }
        ASSERT_TRUE(vanishing.Vanished()) << "the window never opened the controller";
        EXPECT_FALSE(window.view.ButtonEnabled());
        EXPECT_EQ(window.view.Title(), kTitle);
        EXPECT_EQ(window.view.MessageTexts(), std::vector<std::string>{});
    }
}

// Another program that has the controller's node open (a game): the window
// sends the controller nothing, neither its version query nor an update, and
// its box names the program.
TEST_F(UpdateDlgTest, AControllerThatAnotherProgramHasOpenIsSentNothingAndTheProgramIsNamed)
{
    for (uint16_t language : {LANG_EN_US, LANG_ZH_CN}) {
        SCOPED_TRACE(language);
        SetUiLanguageOverride(language);
        Window window;
        const std::string node = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, 150));
        window.backend.SetOtherHolders(node, {{4242, "game"}});
        CUpdateDlg d(window.view, window.backend, window.clock);
        d.OnInitDialog();
        EXPECT_TRUE(window.view.ButtonEnabled()) << "present: a press tries again";
        EXPECT_EQ(d.m_Session.dwDeviceVersion, VERSION_PENDING);
        const std::string held = ControllerHeldText(node, {{4242, "game"}});
        EXPECT_EQ(window.view.MessageTexts(), std::vector<std::string>{held});
        EXPECT_NE(held.find("game (pid 4242)"), std::string::npos) << held;
        EXPECT_NE(held.find(node), std::string::npos) << held;

        d.OnUsbUpdateClicked();
        EXPECT_FALSE(d.IsUpdateRunning());
        EXPECT_EQ(d.m_Session.lastRun.end, RunEnd::InUse);
        EXPECT_EQ(window.view.MessageTexts(), (std::vector<std::string>{held, held}));
        EXPECT_TRUE(window.backend.WrittenReports(node).empty()) << "a report reached the controller";

        // The program let go: the next event asks the controller.
        window.backend.SetOtherHolders(node, {});
        d.OnDeviceChange(DBT_DEVNODES_CHANGED);
        EXPECT_EQ(d.m_Session.dwDeviceVersion, 150u);
    }
}

TEST_F(UpdateDlgTest, WhileAnotherCopyTalksToTheControllerNothingIsSentAndTheWindowSaysWhy)
{
    for (uint16_t language : {LANG_EN_US, LANG_ZH_CN}) {
        SCOPED_TRACE(language);
        SetUiLanguageOverride(language);
        Window window;
        const std::string node = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, MemoryControllerWith(0x1234, 150));
        window.backend.SetHeldElsewhere(node, true);
        CUpdateDlg d(window.view, window.backend, window.clock);
        d.OnInitDialog();
        // Present, so the button stays on: a press tries again.
        EXPECT_TRUE(window.view.ButtonEnabled());
        EXPECT_EQ(window.view.Title(), kTitle);
        EXPECT_EQ(d.m_Session.dwDeviceVersion, VERSION_PENDING);
        ASSERT_EQ(window.view.Messages().size(), 1u);
        const ShownMessage box = window.view.Messages()[0];
        EXPECT_EQ(box.caption, kTitle);
        EXPECT_EQ(box.text, ControllerInUseText(node, InUseScope::ThisComputer));
        EXPECT_NE(box.text.find(node), std::string::npos) << box.text;
        EXPECT_NE(box.text.find(language == LANG_ZH_CN ? "这台电脑上本工具的另一个副本"
                                                       : "in use by another copy of this tool on this computer"),
                  std::string::npos)
            << box.text;

        // A press while it is still held: one box (the press's query and its
        // open are both refused), no worker.
        d.OnUsbUpdateClicked();
        EXPECT_FALSE(d.IsUpdateRunning());
        EXPECT_EQ(d.m_Session.lastRun.end, RunEnd::InUse);
        EXPECT_EQ(window.view.Messages().size(), 2u);
        EXPECT_TRUE(window.backend.WrittenReports(node).empty()) << "a report was sent to a controller in use";

        // The other copy is done: the next device event asks it.
        window.backend.SetHeldElsewhere(node, false);
        d.OnDeviceChange(DBT_DEVNODES_CHANGED);
        EXPECT_EQ(window.view.Title(), kTitle + "(GamePad V1.50)");
        EXPECT_EQ(window.view.Messages().size(), 2u);
    }
}

TEST_F(UpdateDlgTest, AnUpdateHoldsTheControllerForItsWholeRunAndAQueryOnlyForItself)
{
    // Two windows on one controller, as two copies of the tool would be.
    auto controller = MemoryControllerWith(0x1234, 150);
    const std::string node = w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid, controller);
    Start();
    ASSERT_EQ(dlg->m_Session.dwDeviceVersion, 150u);

    // The first window's query is over: the second one may ask too.
    ScriptedView otherView;
    CUpdateDlg other(otherView, w.backend, w.clock);
    other.OnInitDialog();
    EXPECT_EQ(other.m_Session.dwDeviceVersion, 150u);
    EXPECT_TRUE(otherView.Messages().empty());

    // While the first window's update waits in its confirmation (after the
    // controller was asked for its facts, before the erase), the second one
    // is refused and sends nothing.
    size_t reportsDuring = 0;
    size_t reportsAfterOther = 0;
    w.view.onMessage = [&](const ShownMessage& shown) {
        if (shown.buttons != MessageButtons::OkCancel)
            return;
        reportsDuring = w.backend.WrittenReports(node).size();
        other.OnDeviceChange(DBT_DEVNODES_CHANGED);
        other.OnUsbUpdateClicked();
        reportsAfterOther = w.backend.WrittenReports(node).size();
    };
    const std::vector<uint8_t> image = testpkg::Pattern(100, 4);
    testpkg::TempDir dir;
    w.view.QueueFile(dir.Write("u.dat", {{160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, 0x1234, image}}));
    w.view.QueueAnswer(MessageAnswer::Ok);
    dlg->OnUsbUpdateClicked();
    dlg->WaitForWorker();
    EXPECT_TRUE(w.view.DoneShown());
    EXPECT_EQ(controller->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, 100), image);
    EXPECT_GT(reportsDuring, 0u);
    EXPECT_EQ(reportsAfterOther, reportsDuring) << "the second window sent reports during the first one's update";
    EXPECT_EQ(other.m_Session.lastRun.end, RunEnd::InUse);
    const std::string inUse = ControllerInUseText(node, InUseScope::ThisComputer);
    EXPECT_EQ(otherView.MessageTexts(), (std::vector<std::string>{inUse, inUse}))
        << "one box for the device event, one for the press";

    // The update is over: the second window's next event asks again.
    other.OnDeviceChange(DBT_DEVNODES_CHANGED);
    EXPECT_EQ(otherView.Title(), kTitle + "(GamePad V1.60)");
}

// The machine's devices, where the open of one interface is refused with a
// given error (as the system of another platform would refuse it).
class RefusingBackend : public HidBackend {
public:
    RefusingBackend(HidBackend& inner, std::string path, ChannelError error)
        : m_Inner(inner), m_Path(std::move(path)), m_Error(std::move(error))
    {
    }
    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot) override
    {
        if (path != m_Path)
            return m_Inner.Open(path, whyNot);
        if (whyNot)
            *whyNot = m_Error;
        return nullptr;
    }
    std::unique_ptr<DeviceEventSource> CreateEventSource() override { return m_Inner.CreateEventSource(); }

private:
    HidBackend& m_Inner;
    std::string m_Path;
    ChannelError m_Error;
};

TEST_F(UpdateDlgTest, AControllerThatWindowsRefusesIsExplainedInWindowsWords)
{
    const std::string node = w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid);
    RefusingBackend refusing(w.backend, node, ChannelError::FromWindows(32, "The process cannot access the file"));
    CUpdateDlg d(w.view, refusing, w.clock);
    d.m_RulePlaces = {{}, "/nowhere/70-veltra-update.rules"};
    d.OnInitDialog();
    EXPECT_FALSE(w.view.ButtonEnabled());
    ASSERT_EQ(w.view.Messages().size(), 1u);
    const std::string hint = w.view.Messages()[0].text;
    EXPECT_NE(hint.find("another program has it open: The process cannot access the file (Windows error 32)"),
              std::string::npos)
        << hint;
    EXPECT_NE(hint.find("second copy of this tool"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("udev"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("sudo"), std::string::npos) << hint;
}

} // namespace
