// veltra-update-demo: the update window with a simulated controller plugged in.
//   veltra-update-demo            a memory-protocol controller
//   veltra-update-demo --packet   a packet-protocol controller
// F5 unplugs the controller, and plugs it in again at the next press.
#include <windows.h>

#include <memory>
#include <string>

#include "app/win32/update_window.h"
#include "core/clock.h"
#include "device/chid.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"

namespace {

constexpr uint16_t DEMO_MEMORY_PRODUCT = 0x3208;
constexpr uint16_t DEMO_PACKET_PRODUCT = 0x5750;
constexpr uint32_t DEMO_FIRMWARE_VERSION = 137; // 1.37

constexpr const wchar_t* USAGE = L"veltra-update-demo [--packet]\n\n"
                                 L"The update window with a simulated controller plugged in: a memory-protocol "
                                 L"controller, or with --packet a packet-protocol one. "
                                 L"F5 unplugs the controller and plugs it in again.";

std::shared_ptr<sim::Controller> MakeController(bool packet)
{
    if (packet)
        return std::make_shared<sim::PacketController>();
    sim::MemoryController::Config config;
    config.productId = PRODUCT_ID_3009;
    auto controller = std::make_shared<sim::MemoryController>(config);
    controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, DEMO_FIRMWARE_VERSION);
    return controller;
}

} // namespace

int main(int argc, char** argv)
{
    SendDebugLinesToDebugger();
    bool packet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--packet") {
            packet = true;
        } else {
            // A window program has no terminal to print to.
            const bool help = arg == "--help" || arg == "-h" || arg == "/?";
            MessageBoxW(nullptr, USAGE, L"veltra-update-demo", help ? MB_ICONINFORMATION : MB_ICONERROR);
            return help ? 0 : 2;
        }
    }
    const uint16_t productId = packet ? DEMO_PACKET_PRODUCT : DEMO_MEMORY_PRODUCT;

    sim::SimBackend backend(DefaultClock());
    std::string path = backend.Plug(MAKER_VENDOR_ID, productId, MakeController(packet));

    Win32UpdateWindow window;
    // The simulated cable: each press pulls the controller or plugs a fresh one in.
    window.keyHandler = [&](UINT key) {
        if (key != VK_F5)
            return false;
        if (!path.empty()) {
            backend.Unplug(path);
            path.clear();
        } else {
            path = backend.Plug(MAKER_VENDOR_ID, productId, MakeController(packet));
        }
        return true;
    };
    return CUpdateApp(backend).InitInstance(window);
}
