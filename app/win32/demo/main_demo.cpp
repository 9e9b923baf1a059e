// veltra-update-demo: the update window with a simulated controller plugged in.
//   veltra-update-demo            a memory-protocol controller
//   veltra-update-demo --packet   a packet-protocol controller
// F5 unplugs the controller, and plugs it in again at the next press.
#include <windows.h>

#include <memory>
#include <string>

#include "app/demo/demo_controller.h"
#include "app/win32/update_window.h"
#include "core/clock.h"
#include "device/chid.h"
#include "simulator/sim_backend.h"

namespace {

constexpr const wchar_t* USAGE = L"veltra-update-demo [--packet]\n\n"
                                 L"The update window with a simulated controller plugged in: a memory-protocol "
                                 L"controller, or with --packet a packet-protocol one. "
                                 L"F5 unplugs the controller and plugs it in again.";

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
    const uint16_t productId = DemoUsbProduct(packet);

    sim::SimBackend backend(DefaultClock());
    std::string path = backend.Plug(MAKER_VENDOR_ID, productId, MakeDemoController(packet));

    Win32UpdateWindow window;
    // The simulated cable: each press pulls the controller or plugs a fresh one in.
    window.keyHandler = [&](UINT key) {
        if (key != VK_F5)
            return false;
        if (!path.empty()) {
            backend.Unplug(path);
            path.clear();
        } else {
            path = backend.Plug(MAKER_VENDOR_ID, productId, MakeDemoController(packet));
        }
        return true;
    };
    return CUpdateApp(backend).InitInstance(window);
}
