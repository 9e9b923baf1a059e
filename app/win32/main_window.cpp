// veltra-update: the update window on the machine's HID devices.
#include "app/win32/update_window.h"
#include "device/win32_hid_backend.h"

int main()
{
    SendDebugLinesToDebugger();
    Win32HidBackend backend;
    Win32UpdateWindow window;
    return CUpdateApp(backend).InitInstance(window);
}
