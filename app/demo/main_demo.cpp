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

#include "app/qt/update_window.h"
#include "app/update_dlg.h"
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
    const uint16_t productId = packet ? DEMO_PACKET_PRODUCT : DEMO_MEMORY_PRODUCT;

    sim::SimBackend backend(DefaultClock());
    std::string path = backend.Plug(MAKER_VENDOR_ID, productId, MakeController(packet));

    QtUpdateWindow window;
    QApplication::setWindowIcon(window.windowIcon());

    // The simulated cable: each press pulls the controller or plugs a fresh one in.
    QShortcut replug(QKeySequence(Qt::Key_F5), &window);
    QObject::connect(&replug, &QShortcut::activated, &window, [&] {
        if (!path.empty()) {
            backend.Unplug(path);
            path.clear();
        } else {
            path = backend.Plug(MAKER_VENDOR_ID, productId, MakeController(packet));
        }
    });

    return CUpdateApp(backend).InitInstance(window);
}
