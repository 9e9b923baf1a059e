// The update window over the product's own device code: arrival and removal
// come from uevents through the udev monitor, reports travel through hidapi
// and emulated hidraw nodes to the simulated controllers, in real time.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "device/hidapi_backend.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"
#include "tests/support/write_watch.h"
#include "tests/umockdev/hid_testbed.h"

namespace {

constexpr uint16_t FOREIGN_VENDOR = 0x1234;
constexpr uint16_t FOREIGN_PRODUCT = 0x5678;
constexpr uint16_t MEMORY_USB_PRODUCT = 0x3208;
constexpr uint16_t PACKET_USB_PRODUCT = 0x5750;
constexpr uint32_t MEMORY_PRODUCT_ID = 0x1234; // reported by the controller: the "other" memory map
constexpr uint16_t PACKET_PRODUCT_CODE = 0x0105;

std::string VersionTitle(uint16_t version, uint16_t beta)
{
    return beta ? StringPrintf("%s(GamePad V%0.2f beta%d)", LoadLocalText(TextId::Caption).c_str(), version / 100.0,
                               beta)
                : StringPrintf("%s(GamePad V%0.2f)", LoadLocalText(TextId::Caption).c_str(), version / 100.0);
}

// A view that can pull the controller's cable once the transfer is under way.
class UnpluggingView : public ScriptedView {
public:
    std::function<void()> onFirstProgress;
    void SetProgress(uint32_t percent) override
    {
        ScriptedView::SetProgress(percent);
        if (percent > 0 && onFirstProgress && !m_Fired.exchange(true))
            onFirstProgress();
    }

private:
    std::atomic<bool> m_Fired{false};
};

class WindowTest : public ::testing::Test {
protected:
    void Open()
    {
        ASSERT_EQ(dlg.OnInitDialog(), 1);
        ASSERT_NE(view.WatchedSource(), nullptr) << "no udev monitor was made";
    }

    // Waits (bounded) until the monitor has events, then hands them to the window.
    size_t DeliverDeviceEvents()
    {
        DeviceEventSource* source = view.WatchedSource();
        if (!source)
            return 0;
        pollfd ready{source->Fd(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            return 0;
        return view.PumpDeviceEvents(dlg);
    }

    std::string PlugMemoryController(uint32_t versionWord)
    {
        memory->SetProductId(MEMORY_PRODUCT_ID);
        memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, versionWord);
        return bed.Plug({MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, 0, memory});
    }
    std::string PlugPacketController(uint32_t versionWord)
    {
        sim::PacketControllerConfig config;
        config.versionReplies = {versionWord};
        config.productCode = PACKET_PRODUCT_CODE;
        packet = std::make_shared<sim::PacketController>(config);
        return bed.Plug({MAKER_VENDOR_ID, PACKET_USB_PRODUCT, 0, packet});
    }

    void RunUpdate(const std::string& package)
    {
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
    }

    umock::HidTestbed bed; // first: the bed exists before the monitor and the nodes are opened
    HidapiBackend backend;
    WriteWatch watch{backend};
    UnpluggingView view;
    DebugCapture log;
    testpkg::TempDir dir;
    std::shared_ptr<sim::MemoryController> memory = std::make_shared<sim::MemoryController>();
    std::shared_ptr<sim::PacketController> packet;
    CUpdateDlg dlg{view, watch, DefaultClock()};
};

// ---- arrival and removal ----

TEST_F(WindowTest, ArrivalAndRemovalFromUeventsDriveButtonAndTitle)
{
    Open();
    EXPECT_FALSE(view.ButtonEnabled());
    EXPECT_EQ(view.Title(), LoadLocalText(TextId::Caption));
    view.ClearHistory();

    // Another HID device comes: one arrival (its USB and HID parents are not
    // hidraw nodes), the probe finds nothing, nothing changes.
    const std::string foreign = bed.Plug({FOREIGN_VENDOR, FOREIGN_PRODUCT, 0, nullptr});
    EXPECT_EQ(DeliverDeviceEvents(), 1u);
    EXPECT_FALSE(view.ButtonEnabled());
    EXPECT_TRUE(view.Titles().empty());

    // The controller comes: the button is enabled and the title shows its version.
    const std::string pad = PlugPacketController(0x00020089);
    EXPECT_EQ(DeliverDeviceEvents(), 1u);
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_EQ(view.Title(), VersionTitle(137, 2));
    EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), 0x00020089u);

    // The other device goes while the controller stays: nothing changes.
    view.ClearHistory();
    bed.Unplug(foreign);
    EXPECT_EQ(DeliverDeviceEvents(), 1u);
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_TRUE(view.Titles().empty());
    EXPECT_FALSE(log.Contains(LoadLocalText(TextId::Caption)));

    // The controller goes: button off, plain title, and the title text as a debug line.
    bed.Unplug(pad);
    EXPECT_EQ(DeliverDeviceEvents(), 1u);
    EXPECT_FALSE(view.ButtonEnabled());
    EXPECT_EQ(view.Title(), LoadLocalText(TextId::Caption));
    EXPECT_EQ(log.Count(LoadLocalText(TextId::Caption)), 1u);
}

TEST_F(WindowTest, ControllerWithoutAccessIsExplainedAndAppearsOnAChangeEvent)
{
    // A node the user may not open, as before the access rule is installed.
    const std::string pad = PlugPacketController(0x00020089);
    bed.SetOpenable(pad, false);
    {
        umock::PermissionsEnforced asAUser;
        Open();
    }
    EXPECT_FALSE(view.ButtonEnabled());
    ASSERT_EQ(view.Messages().size(), 1u) << "the user is told why nothing can be updated";
    EXPECT_NE(view.Messages()[0].text.find(pad), std::string::npos) << view.Messages()[0].text;
    EXPECT_NE(view.Messages()[0].text.find("udevadm trigger"), std::string::npos) << view.Messages()[0].text;

    // The rule is put in force: udev re-reads the node and says "change". No
    // replug: the window probes again and finds the controller.
    bed.SetOpenable(pad, true);
    bed.RaiseChange(pad);
    EXPECT_EQ(DeliverDeviceEvents(), 1u);
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_EQ(view.Title(), VersionTitle(137, 2));
    EXPECT_EQ(view.Messages().size(), 1u);
}

TEST_F(WindowTest, ControllerPresentAtStartIsQueriedOverTheNode)
{
    PlugMemoryController(0x00000082);
    Open();
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_EQ(view.Titles(), (std::vector<std::string>{VersionTitle(130, 0), LoadLocalText(TextId::Caption)}));
    EXPECT_EQ(dlg.m_DeviceInfo.ProductId, MEMORY_PRODUCT_ID);
    EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), 0x82u);
}

// ---- whole updates ----

TEST_F(WindowTest, MemoryProtocolUpdateFlashesTheImageByteForByte)
{
    PlugMemoryController(130);
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    view.ClearHistory();

    const auto image = testpkg::Pattern(200, 3); // four whole pieces and a short one
    RunUpdate(dir.Write("memory.dat", {{137, 2, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}}));

    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, 200), image);
    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE + 200, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 0x00020089u);
    EXPECT_EQ(memory->RequestsOf(CMD_FINISH).size(), 1u);
    EXPECT_EQ(view.MessageTexts(),
              (std::vector<std::string>{"<confirmation>", "\n " + LoadLocalText(TextId::UpdateDone) + " \n"}));
    EXPECT_TRUE(view.DoneShown());
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_EQ(view.Progress().back(), 0u);
    EXPECT_NE(std::find(view.Progress().begin(), view.Progress().end(), 100u), view.Progress().end());
    EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
}

TEST_F(WindowTest, PacketProtocolUpdateDeliversTheImageByteForByte)
{
    PlugPacketController(130);
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    view.ClearHistory();

    const auto image = testpkg::Pattern(200, 5); // six whole pieces and a short one
    RunUpdate(dir.Write("packet.dat", {{401, 0, 0x08004000, 0x0999, testpkg::Pattern(40, 9)},
                                       {400, 1, 0x08008000, PACKET_PRODUCT_CODE, image}}));

    EXPECT_EQ(packet->Image(), image);
    EXPECT_TRUE(packet->Finished());
    EXPECT_EQ(packet->ProtocolErrors(), std::vector<std::string>{});
    EXPECT_EQ(packet->AnnouncedVersion(), 400u | 1u << 16);
    EXPECT_EQ(packet->AnnouncedAddress(), 0x08008000u);
    EXPECT_EQ(packet->AnnouncedSize(), 200u);
    EXPECT_EQ(view.MessageTexts(),
              (std::vector<std::string>{"<confirmation>", "\n " + LoadLocalText(TextId::UpdateDone) + " \n"}));
    EXPECT_TRUE(view.DoneShown());
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
}

// ---- removal during an update ----

struct RemovalCase {
    const char* name;
    bool memoryProtocol;
};

void PrintTo(const RemovalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RemovalDuringUpdate : public WindowTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalDuringUpdate, EndsTheRunWithTheFailureMessage)
{
    const bool memoryProtocol = GetParam().memoryProtocol;
    const std::string pad = memoryProtocol ? PlugMemoryController(130) : PlugPacketController(130);
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    view.ClearHistory();
    view.onFirstProgress = [&] { bed.Unplug(pad); }; // the cable goes after the first piece

    const auto image = testpkg::Pattern(460, 7);
    const std::string package =
        memoryProtocol ? dir.Write("u.dat", {{137, 2, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}})
                       : dir.Write("u.dat", {{400, 0, 0x08004000, PACKET_PRODUCT_CODE, image}});
    RunUpdate(package); // returns: the worker ended

    EXPECT_FALSE(bed.IsPresent(pad));
    EXPECT_FALSE(dlg.IsUpdateRunning());
    EXPECT_EQ(view.MessageTexts(),
              (std::vector<std::string>{"<confirmation>", LoadLocalText(TextId::UpdateFailed) + "\n"}));
    EXPECT_FALSE(view.DoneShown());
    EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
    EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
    if (memoryProtocol)
        EXPECT_NE(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 0x00020089u);
    else
        EXPECT_FALSE(packet->Finished());

    // The removal reaches the window once the worker has ended.
    EXPECT_EQ(DeliverDeviceEvents(), 1u);
    EXPECT_FALSE(view.ButtonEnabled());
    EXPECT_EQ(view.Title(), LoadLocalText(TextId::Caption));
    EXPECT_EQ(log.Count(LoadLocalText(TextId::Caption)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RemovalDuringUpdate,
                         ::testing::Values(RemovalCase{"memory_protocol", true}, RemovalCase{"packet_protocol", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a controller that stops taking reports during an update ----

class StuckDuringUpdate : public WindowTest, public ::testing::WithParamInterface<RemovalCase> {};

// The controller hangs after the first piece: the next write does not go
// through. Closing the window then returns once that write has given up
// (after the 5 s limit), not never, and the run has not updated anything.
TEST_P(StuckDuringUpdate, ClosingTheWindowReturnsOnceTheWriteGivesUp)
{
    const bool memoryProtocol = GetParam().memoryProtocol;
    const std::string pad = memoryProtocol ? PlugMemoryController(130) : PlugPacketController(130);
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    std::atomic<bool> stuck{false};
    view.onFirstProgress = [&] {
        bed.SetTakingReports(pad, false);
        watch.Mark();
        stuck = true;
    };

    const auto image = testpkg::Pattern(460, 7);
    const std::string package =
        memoryProtocol ? dir.Write("u.dat", {{137, 2, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}})
                       : dir.Write("u.dat", {{400, 0, 0x08004000, PACKET_PRODUCT_CODE, image}});
    view.QueueFile(package);
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    // The first write after the stall is the one that does not go through.
    ASSERT_TRUE(watch.WaitForWrite()) << "the transfer did not reach a write after the stall";
    ASSERT_TRUE(stuck);

    const auto start = std::chrono::steady_clock::now();
    dlg.Close();
    const auto closedAfter = std::chrono::steady_clock::now() - start;
    EXPECT_LT(closedAfter, std::chrono::milliseconds(5000 + 25000)); // bounded, with room for a loaded machine
    EXPECT_FALSE(dlg.IsUpdateRunning());
    EXPECT_NE(dlg.m_Session.lastRun.end, RunEnd::Updated);
    EXPECT_EQ(dlg.m_Hid.LastWriteError().code, static_cast<uint32_t>(ETIMEDOUT));
    if (memoryProtocol)
        EXPECT_NE(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 0x00020089u);
    else
        EXPECT_FALSE(packet->Finished());
}

INSTANTIATE_TEST_SUITE_P(Protocols, StuckDuringUpdate,
                         ::testing::Values(RemovalCase{"memory_protocol", true}, RemovalCase{"packet_protocol", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
