// The packet frame dispatch on arbitrary input reports, with no update run
// active: nothing may crash, no dialog may open, no file may be read, and no
// update may be reported as done.
#include <cstdlib>
#include <cstring>

#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"

namespace {

struct World {
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    CUpdateDlg dlg{view, backend, clock};
    World()
    {
        SetDebugSink([](std::string_view) {});
        backend.Plug(MAKER_VENDOR_ID, 0x5750);
        dlg.m_Hid.Probe();
        dlg.m_Hid.Open();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    g_nUpdateStage = size > 0 ? data[0] % 4 : 0;
    g_bStop = 1;
    world.view.ClearHistory();
    for (size_t at = 1; at < size; at += 64) {
        std::memset(g_byInputReport, 0, sizeof g_byInputReport);
        std::memcpy(g_byInputReport, data + at, std::min<size_t>(64, size - at));
        world.dlg.DispatchFrame(g_byInputReport + 1);
    }
    if (!world.view.FileDialogs().empty())
        std::abort(); // an offer outside a run
    for (const auto& message : world.view.Messages()) {
        if (message.text.find("Firmware upgraded!") != std::string::npos)
            std::abort(); // success for an update that did not happen
    }
    return 0;
}
