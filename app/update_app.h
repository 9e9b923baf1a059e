// What every desktop window (Qt, Win32) does the same around the window's
// logic: the application that runs the one update dialog, and the window
// thread's turn for device events.
#pragma once

#include <vector>

#include "app/update_dlg.h"
#include "app/window_gate.h"
#include "device/hid_backend.h"

// The application: runs the one update dialog in a window on a device set,
// then lets the program end.
class CUpdateApp {
public:
    explicit CUpdateApp(HidBackend& backend) : m_Backend(backend) {}

    // The dialog until it ends, whatever ended it. The window's RunDialog
    // runs the start-up too (OnInitDialog), which may show a version message
    // before the window shows. Returns 0.
    template <class Window>
    int InitInstance(Window& window)
    {
        CUpdateDlg dlg(window, m_Backend);
        window.Attach(&dlg);
        window.RunDialog(dlg);
        // Whatever ended the dialog, the program ends; the worker has been joined.
        window.Attach(nullptr);
        return 0;
    }

private:
    HidBackend& m_Backend;
};

// The window thread's turn once the source says device events wait: the
// source is always drained, also while the window closes (else it keeps
// saying that events wait), and the dialog gets them unless the window has
// begun to close.
inline void DeliverWaitingDeviceEvents(DeviceEventSource* source, CUpdateDlg* dlg, const WindowThreadGate& gate)
{
    if (!source)
        return;
    const std::vector<uint32_t> events = source->TakeEvents();
    if (dlg && !gate.Closing())
        dlg->DeliverDeviceEvents(events);
}
