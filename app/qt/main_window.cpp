// veltra-update: the update window on the machine's HID devices.
#include <QApplication>

#include <clocale>

#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "device/hidapi_backend.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // QApplication puts the user's locale in force for the C library too; the
    // texts here are formatted with a decimal point whatever the locale.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("veltra-update"));

    HidapiBackend backend;
    QtUpdateWindow window;
    QApplication::setWindowIcon(window.windowIcon());
    return CUpdateApp(backend).InitInstance(window);
}
