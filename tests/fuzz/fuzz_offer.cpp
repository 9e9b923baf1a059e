// The update offer's rules on arbitrary packages and controller records: an
// accepted offer always describes a non-empty main image whose header lies in
// the file, and a second image (possibly empty) that lies whole in it.
#include <cstdlib>
#include <cstring>

#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "simulator/sim_backend.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/support/scripted_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    static VirtualClock clock;
    static sim::SimBackend backend(clock);
    static ScriptedView view;
    static CUpdateDlg dlg(view, backend, clock);
    SetDebugSink([](std::string_view) {});

    dlg.m_Session.bMemoryProtocol = data[0] & 1;
    dlg.m_DeviceInfo.ProductId = LoadLe32(data + 1) & ((data[0] & 2) ? 0xFFFFFFFF : 0xFFFF);
    dlg.m_DeviceInfo.HardwareRevision = data[5];
    dlg.m_DeviceInfo.ProductCode = LoadLe16(data + 6);
    dlg.m_Session.dwDeviceVersion = LoadLe32(data + 8);
    const uint8_t* package = data + 12;
    const size_t length = size - 12;

    MemoryFile file(package, length);
    view.ClearHistory();
    view.QueueFile(file.Path());
    view.QueueAnswer((data[0] & 4) ? MessageAnswer::Cancel : MessageAnswer::Ok);
    if (!dlg.OfferUpdate())
        return 0;

    const auto& main = dlg.m_UpdateJob.MainImage;
    if (main.Size == 0 || main.EntryOffset < 0 ||
        static_cast<uint64_t>(main.EntryOffset) + FIRMWARE_ENTRY_HEADER_SIZE > length)
        std::abort();
    // The second image may be empty, but it lies whole in the file.
    const auto& second = dlg.m_UpdateJob.SecondImage;
    if (dlg.m_Session.bMemoryProtocol == 1 && dlg.m_DeviceInfo.ProductId == PRODUCT_ID_WITH_SECOND_IMAGE &&
        (second.EntryOffset < 0 ||
         static_cast<uint64_t>(second.EntryOffset) + FIRMWARE_ENTRY_HEADER_SIZE + second.Size > length))
        std::abort();
    if (main.Version != main.Header.VersionWord())
        std::abort();
    if (view.Messages().size() != 1)
        std::abort(); // exactly the confirmation box
    return 0;
}
