// veltra-update: the update window on the machine's HID devices.
#include <QApplication>

#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "device/hidapi_backend.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("veltra-update"));

    HidapiBackend backend;
    QtUpdateWindow window;
    QApplication::setWindowIcon(window.windowIcon());
    {
        CUpdateDlg dlg(window, backend);
        window.Attach(&dlg);
        // Start-up runs before the window shows: a message box of the version
        // query may come up first.
        dlg.OnInitDialog();
        window.exec();
        // Whatever ended the dialog, the program ends; the worker has been joined.
        window.Attach(nullptr);
    }
    return 0;
}
