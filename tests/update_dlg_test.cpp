// The window's logic over the simulated device set and the scripted view:
// start-up, device events, the version title, the button and the worker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"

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
    void SetUp() override
    {
        SetUiLanguageOverride(LANG_EN_US);
        g_bStop = 0;
        g_nUpdateStage = 0;
    }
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
    EXPECT_EQ(w.view.InfoText(), LoadLocalText(14));
    EXPECT_EQ(w.view.ButtonText(), "USB Update");
    EXPECT_EQ(w.view.Progress(), std::vector<uint32_t>{0});
    EXPECT_EQ(g_bStop, 1);
    EXPECT_EQ(g_nUpdateStage, 3);
    EXPECT_EQ(g_dwDeviceVersion, VERSION_PENDING);
    EXPECT_NE(w.view.WatchedSource(), nullptr) << "the first probe registers for device events";
}

TEST_F(UpdateDlgTest, StartWithControllerEnablesTheButtonAndEndsWithThePlainTitle)
{
    w.backend.Plug(MAKER_VENDOR_ID, kMemoryPid); // answers nothing: the version stays pending
    Start();
    EXPECT_TRUE(w.view.ButtonEnabled());
    EXPECT_EQ(w.view.Title(), kTitle);
    EXPECT_EQ(g_dwDeviceVersion, VERSION_PENDING);
    EXPECT_EQ(g_bMemoryProtocol, 1);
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

TEST_F(UpdateDlgTest, BlankVersionExplainsBootModeAndKeepsTheTitle)
{
    Start();
    const auto titles = w.view.Titles();
    dlg->ShowDeviceVersion(VERSION_BLANK);
    ASSERT_EQ(w.view.Messages().size(), 1u);
    EXPECT_EQ(w.view.Messages()[0].text, LoadLocalText(14));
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
        bool titleReset;      // the title becomes text 6
        bool removalLine;     // text 6 as a debug line without newline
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
        case Case::PlugController: controller = window.backend.Plug(MAKER_VENDOR_ID, kMemoryPid); break;
        case Case::UnplugController: window.backend.Unplug(controller); break;
        case Case::PlugOther: window.backend.Plug(0x1111, 0x2222); break;
        case Case::UnplugOther: window.backend.Unplug(other); break;
        case Case::Nothing: break;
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
    EXPECT_EQ(g_bMemoryProtocol, 0);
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
    EXPECT_EQ(g_bStop, 1);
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
        g_bStop = 0;
        dlg->ReportUpdateFailure();
        ASSERT_EQ(w.view.Messages().size(), 1u);
        EXPECT_EQ(w.view.Messages()[0].text, "Firmware update failure\n");
        EXPECT_EQ(w.view.Messages()[0].caption, kTitle);
        EXPECT_EQ(g_bStop, 1);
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
    EXPECT_EQ(g_bStop, 1);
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
    EXPECT_EQ(g_bStop, 0);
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
    EXPECT_EQ(g_bStop, 1);
    d.reset();
    w.view.RunPosted(); // a late end notice after destruction does nothing
    EXPECT_EQ(g_pUpdateDlg.load(), nullptr);
}

} // namespace
