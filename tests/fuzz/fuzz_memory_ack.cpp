// The acknowledgement test on arbitrary input reports and read results: it
// accepts exactly a delivered report of the form 0, 5, 0:16, command:16.
#include <cstdlib>
#include <cstring>

#include "app/update_dlg.h"
#include "core/version_word.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Byte 0 picks the read result, bytes 1 and 2 are the command, bytes 3 to 5 go unused, and the
    // 64-byte report starts at byte 6.
    if (size < 6 + 64)
        return 0;
    // Built once and kept between inputs; the report buffer is overwritten whole each time.
    static VirtualClock clock;
    static sim::SimBackend backend(clock);
    static ScriptedView view;
    static CUpdateDlg dlg(view, backend, clock);

    const uint32_t readResults[] = {WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED, WAIT_FAILED};
    const uint32_t readResult = readResults[data[0] % 4];
    const uint16_t command = LoadLe16(data + 1);
    std::memcpy(dlg.m_Hid.m_byInputReport, data + 6, 64);

    // For command 0x1234 the report must begin 00 05 00 00 34 12; the bytes after these six must
    // not matter.
    const bool expected = readResult == WAIT_OBJECT_0 && dlg.m_Hid.m_byInputReport[0] == 0 &&
                          dlg.m_Hid.m_byInputReport[1] == 5 && LoadLe16(dlg.m_Hid.m_byInputReport + 2) == 0 &&
                          LoadLe16(dlg.m_Hid.m_byInputReport + 4) == command;
    if (dlg.IsMemoryAck(readResult, command) != expected)
        std::abort();
    return 0;
}
