// veltra-update-demo: the update window with a simulated controller plugged in.
//   veltra-update-demo            a memory-protocol controller
//   veltra-update-demo --packet   a packet-protocol controller
// F5 unplugs the controller, and plugs it in again at the next press.
#include <QApplication>

#include <clocale>
#include <QCommandLineParser>
#include <QKeySequence>
#include <QShortcut>

#include <memory>
#include <string>

#include "app/demo/demo_controller.h"
#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "core/clock.h"
#include "device/chid.h"
#include "simulator/sim_backend.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // QApplication puts the user's locale in force for the C library too; the
    // texts here are formatted with a decimal point whatever the locale.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("veltra-update"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The update window with a simulated controller. F5 unplugs and replugs it."));
    parser.addHelpOption();
    const QCommandLineOption packetOption(QStringLiteral("packet"),
                                          QStringLiteral("Simulate a packet-protocol controller."));
    parser.addOption(packetOption);
    parser.process(app);
    const bool packet = parser.isSet(packetOption);
    const uint16_t productId = DemoUsbProduct(packet);

    sim::SimBackend backend(DefaultClock());
    std::string path = backend.Plug(MAKER_VENDOR_ID, productId, MakeDemoController(packet));

    QtUpdateWindow window;
    QApplication::setWindowIcon(window.windowIcon());

    // The simulated cable: each press pulls the controller or plugs a fresh one in.
    QShortcut replug(QKeySequence(Qt::Key_F5), &window);
    QObject::connect(&replug, &QShortcut::activated, &window, [&] {
        if (!path.empty()) {
            backend.Unplug(path);
            path.clear();
        } else {
            path = backend.Plug(MAKER_VENDOR_ID, productId, MakeDemoController(packet));
        }
    });

    return CUpdateApp(backend).InitInstance(window);
}
