// Sessions: two controllers updated at the same time, each by its own window
// logic on its own thread, share nothing: each image lands whole on its own
// controller. (Run under ThreadSanitizer by the tsan suite.)
#include <gtest/gtest.h>

#include <memory>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

constexpr uint32_t kMemoryProductId = 0x1234;
constexpr uint16_t kPacketProductCode = 0x0105;

// One controller with the window logic that serves it.
struct Station {
    Station(std::shared_ptr<sim::Controller> controller, uint16_t usbProduct)
    {
        backend.Plug(MAKER_VENDOR_ID, usbProduct, std::move(controller));
    }
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    CUpdateDlg dlg{view, backend, clock};
};

TEST(SessionTest, TwoControllersUpdatedAtOnceEachGetTheirOwnImage)
{
    SetUiLanguageOverride(LANG_EN_US);
    DebugCapture debug; // both sessions write debug lines at once

    auto memory = std::make_shared<sim::MemoryController>();
    memory->SetProductId(kMemoryProductId);
    memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, 130);
    sim::PacketControllerConfig packetConfig;
    packetConfig.productCode = kPacketProductCode;
    packetConfig.hardwareRevision = 3; // no minimum version applies
    auto packet = std::make_shared<sim::PacketController>(packetConfig);

    Station memoryStation(memory, 0x3208);
    Station packetStation(packet, 0x5750);
    ASSERT_EQ(memoryStation.dlg.OnInitDialog(), 1);
    ASSERT_EQ(packetStation.dlg.OnInitDialog(), 1);
    EXPECT_EQ(memoryStation.dlg.m_Session.bMemoryProtocol, 1);
    EXPECT_EQ(packetStation.dlg.m_Session.bMemoryProtocol, 0) << "one channel's discovery is not the other's";

    const std::vector<uint8_t> memoryImage = testpkg::Pattern(4000, 5);
    const std::vector<uint8_t> packetImage = testpkg::Pattern(3000, 9);
    testpkg::TempDir dir;
    memoryStation.view.QueueFile(
        dir.Write("memory.dat", {{140, 0, MEMORY_MAP_OTHER_IMAGE_BASE, kMemoryProductId, memoryImage}}));
    packetStation.view.QueueFile(dir.Write("packet.dat", {{150, 0, 0x08004000, kPacketProductCode, packetImage}}));

    // Both presses: the two workers run side by side.
    memoryStation.dlg.OnUsbUpdateClicked();
    packetStation.dlg.OnUsbUpdateClicked();
    memoryStation.dlg.WaitForWorker();
    packetStation.dlg.WaitForWorker();

    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, static_cast<uint32_t>(memoryImage.size())), memoryImage);
    EXPECT_EQ(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 140u);
    EXPECT_EQ(packet->Image(), packetImage);
    EXPECT_TRUE(packet->Finished());
    EXPECT_TRUE(packet->ProtocolErrors().empty());
    for (Station* station : {&memoryStation, &packetStation}) {
        EXPECT_TRUE(station->view.DoneShown());
        EXPECT_EQ(station->dlg.m_Session.bStop, 1);
        EXPECT_FALSE(station->dlg.IsUpdateRunning());
    }
    SetUiLanguageOverride(std::nullopt);
}

} // namespace
