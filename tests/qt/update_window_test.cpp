// The Qt update window, offscreen: its controls and layout, its texts, the
// button, calls from a worker thread, closing during an update, and device
// events arriving through the event loop.
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/local_text.h"
#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "device/chid.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"

namespace {

constexpr uint16_t MEMORY_PRODUCT = 0x3208;
const std::string PLAIN_TITLE = "Veltra Update v2.80";

// Runs the event loop until done() holds: a worker's steps and the device
// events reach the window as posted calls, so each slice waits for them (at
// most 10 ms, then looks again) rather than spinning a fixed number of rounds,
// which a slow or loaded machine (or a sanitizer) can outrun. The limit only
// ends a wait that would never end; it is far beyond any machine's pace.
bool PumpUntil(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        QEventLoop slice;
        QTimer::singleShot(10, &slice, &QEventLoop::quit);
        slice.exec();
    }
    return done();
}

// Handles what is ready now, a few times over: room for events that should
// not come (a check that nothing more happens).
void PumpReady(int rounds = 20)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUiLanguageOverride(LANG_EN_US);
        window.messageHook = [this](const std::string& text, const std::string&, MessageButtons) {
            messages.push_back(text);
            return MessageAnswer::Ok;
        };
        window.fileHook = [this](const std::string& filter, const std::string&) -> std::optional<std::string> {
            fileFilters.push_back(filter);
            return std::nullopt;
        };
    }
    void TearDown() override
    {
        window.Attach(nullptr);
        dlg.reset();
        SetUiLanguageOverride(std::nullopt);
    }

    // Builds the logic on this window and runs its start-up, as the program does.
    CUpdateDlg& Start()
    {
        dlg = std::make_unique<CUpdateDlg>(window, backend, clock);
        window.Attach(dlg.get());
        dlg->OnInitDialog();
        return *dlg;
    }
    // A memory-protocol controller; version 0: the controller holds no version.
    std::string PlugController(uint32_t version = 137)
    {
        sim::MemoryController::Config config;
        config.productId = PRODUCT_ID_3009;
        auto controller = std::make_shared<sim::MemoryController>(config);
        if (version != 0)
            controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, version);
        return backend.Plug(MAKER_VENDOR_ID, MEMORY_PRODUCT, controller);
    }
    template <class T>
    T* Control(const char* name)
    {
        T* control = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    QPushButton* Button() { return Control<QPushButton>("IDC_USB_UPDATE"); }

    VirtualClock clock;
    sim::SimBackend backend{clock};
    QtUpdateWindow window;
    std::unique_ptr<CUpdateDlg> dlg;
    // What the stand-ins for the modal dialogs were given (window thread only).
    std::vector<std::string> messages;
    std::vector<std::string> fileFilters;
};

using UpdateWindowTest = WindowFixture;

// ---- controls, layout, icon ----

TEST_F(UpdateWindowTest, ControlsOfTheTemplateAfterStartUp)
{
    Start();
    auto* progress = Control<QProgressBar>("IDC_PROGRESS");
    auto* done = Control<QLabel>("IDC_DONE_TEXT");
    auto* info = Control<QLabel>("IDC_INFO_TEXT");
    ASSERT_TRUE(progress && done && info && Button());

    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(progress->value(), 0);
    EXPECT_TRUE(done->isHidden());
    EXPECT_TRUE(done->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(info->alignment() & Qt::AlignLeft);
    EXPECT_TRUE(info->wordWrap());
    EXPECT_FALSE(Button()->isEnabled()) << "no controller is plugged in";
}

TEST_F(UpdateWindowTest, ProgressPastItsRangeShowsAsFull)
{
    auto* progress = Control<QProgressBar>("IDC_PROGRESS");
    ASSERT_TRUE(progress);
    window.SetProgressRange(0, 100);
    // Alternating, so that a value that is ignored instead of clamped shows up.
    const struct {
        uint32_t percent;
        int shown;
    } cases[] = {{37, 37}, {101, 100}, {0, 0}, {0xFFFFFFFFu, 100}, {5, 5}, {0x80000000u, 100}, {100, 100}};
    for (const auto& c : cases) {
        window.SetProgress(c.percent);
        EXPECT_EQ(progress->value(), c.shown) << "percent " << c.percent;
    }
}

TEST_F(UpdateWindowTest, FixedSizeLayoutInDialogUnitsOfTheDialogFont)
{
    const QSize size = window.size();
    EXPECT_EQ(window.minimumSize(), size);
    EXPECT_EQ(window.maximumSize(), size);
    window.resize(size * 2);
    EXPECT_EQ(window.size(), size);
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_EQ(window.font().pointSize(), 9);

    // The dialog is 211 x 138 units; one unit pair must place every control.
    const double ux = size.width() / 211.0;
    const double uy = size.height() / 138.0;
    const QFontMetrics metrics(window.font());
    const double averageWidth =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
    EXPECT_NEAR(ux * 4, averageWidth, 1.0);
    EXPECT_NEAR(uy * 8, metrics.height(), 1.0);

    const struct {
        const char* name;
        int x, y, width, height;
    } controls[] = {
        {"IDC_PROGRESS", 7, 7, 197, 14},
        {"IDC_USB_UPDATE", 7, 109, 197, 22},
        {"IDC_DONE_TEXT", 59, 91, 85, 12},
        {"IDC_INFO_TEXT", 7, 25, 197, 55},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        auto* control = Control<QWidget>(c.name);
        ASSERT_TRUE(control);
        const QRect g = control->geometry();
        EXPECT_NEAR(g.x(), c.x * ux, 1.0);
        EXPECT_NEAR(g.y(), c.y * uy, 1.0);
        EXPECT_NEAR(g.width(), c.width * ux, 1.0);
        EXPECT_NEAR(g.height(), c.height * uy, 1.0);
    }
}

TEST_F(UpdateWindowTest, IconIsTheBuiltInThirtyTwoPixelImage)
{
    const QImage image(QStringLiteral(":/icons/app_icon.png"));
    ASSERT_FALSE(image.isNull()) << "the icon resource is not linked in";
    EXPECT_EQ(image.size(), QSize(32, 32));
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the corners are transparent";
    EXPECT_EQ(image.pixelColor(16, 16).alpha(), 255) << "the middle is the controller";
    EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(32, 32)));
}

// ---- texts ----

struct TextCase {
    const char* name;
    std::optional<uint16_t> languageOverride; // nullopt: from the locale LC_ALL=C
    std::string button, done, info;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

class WindowTextTest : public WindowFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(WindowTextTest, StartUpShowsTheTextsOfTheLanguage)
{
    const TextCase& c = GetParam();
    const char* oldLcAll = std::getenv("LC_ALL");
    const std::optional<std::string> savedLcAll = oldLcAll ? std::optional<std::string>(oldLcAll) : std::nullopt;
    setenv("LC_ALL", "C", 1);
    SetUiLanguageOverride(c.languageOverride);

    Start();
    EXPECT_EQ(window.windowTitle().toStdString(), PLAIN_TITLE);
    EXPECT_EQ(Button()->text().toStdString(), c.button);
    EXPECT_EQ(Control<QLabel>("IDC_DONE_TEXT")->text().toStdString(), c.done);
    // Line breaks show as plain line feeds.
    EXPECT_EQ(Control<QLabel>("IDC_INFO_TEXT")->text().toStdString(), c.info);

    if (savedLcAll)
        setenv("LC_ALL", savedLcAll->c_str(), 1);
    else
        unsetenv("LC_ALL");
}

INSTANTIATE_TEST_SUITE_P(
    Languages, WindowTextTest,
    ::testing::Values(
        TextCase{"English", std::nullopt, "USB Update", "Firmware upgraded!",
                 "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\n\n"
                 "2. Connect to PC via USB cable.\n\n"
                 "3. Click \"USB Update\" button and select firmware     file."},
        TextCase{
            "Chinese", LANG_ZH_CN, "USB 升级", "升级成功。",
            "1. 按住 Z+START 开机，电源指示灯闪烁。\n\n2. 插入 USB 线。\n\n3. 点击 USB 升级按钮，选择升级文件升级。"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// ---- the button ----

struct ButtonCase {
    const char* name;
    uint16_t vendorId; // 0: nothing plugged in
    uint16_t productId;
    bool withController;
    bool enabled;
};

void PrintTo(const ButtonCase& c, std::ostream* os)
{
    *os << c.name;
}

class ButtonStateTest : public WindowFixture, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonStateTest, EnabledOnlyWithAControllerPresent)
{
    const ButtonCase& c = GetParam();
    if (c.withController)
        PlugController();
    else if (c.vendorId != 0)
        backend.Plug(c.vendorId, c.productId);
    Start();
    EXPECT_EQ(Button()->isEnabled(), c.enabled);
    EXPECT_EQ(window.windowTitle().toStdString(), PLAIN_TITLE) << "start-up ends with the plain title";
}

INSTANTIATE_TEST_SUITE_P(Devices, ButtonStateTest,
                         ::testing::Values(ButtonCase{"NothingPlugged", 0, 0, false, false},
                                           ButtonCase{"SimulatedController", MAKER_VENDOR_ID, MEMORY_PRODUCT, true,
                                                      true},
                                           ButtonCase{"OtherHidDevice", 0x1234, MEMORY_PRODUCT, false, false}),
                         [](const ::testing::TestParamInfo<ButtonCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateWindowTest, EnterOnTheFocusedButtonPressesItAndKeepsTheDialog)
{
    // No logic attached: only the key handling is looked at.
    window.EnableUpdateButton(true);
    window.show();
    QSignalSpy clicked(Button(), &QPushButton::clicked);
    QTest::keyClick(Button(), Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_TRUE(window.isVisible());
}

// ---- ending the dialog ----

struct EndCase {
    const char* name;
    std::function<void(QtUpdateWindow&)> act;
    int result;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndDialogTest : public WindowFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndDialogTest, EveryWayOfEndingStopsTheLogicWithoutAsking)
{
    Start();
    window.show();
    ASSERT_FALSE(Button()->isEnabled());
    GetParam().act(window);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.result(), GetParam().result);
    EXPECT_TRUE(dlg->IsClosing());
    EXPECT_TRUE(window.Gate().Closing());
    EXPECT_TRUE(messages.empty()) << "no confirmation";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EndDialogTest,
    ::testing::Values(EndCase{"CloseBox", [](QtUpdateWindow& w) { w.close(); }, QDialog::Rejected},
                      EndCase{"Escape", [](QtUpdateWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); },
                              QDialog::Rejected},
                      EndCase{"EnterAwayFromTheButton", [](QtUpdateWindow& w) { QTest::keyClick(&w, Qt::Key_Return); },
                              QDialog::Accepted}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Closes the window at the moment the first call from another thread reaches
// it, that is while the thread that made the call waits for the answer.
class CloseOnFirstQueuedCall : public QObject {
public:
    explicit CloseOnFirstQueuedCall(QtUpdateWindow& window) : m_Window(window)
    {
        window.TaskNotifier()->installEventFilter(this);
    }
    bool closed = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!closed && watched == m_Window.TaskNotifier() && event->type() == QEvent::SockAct) {
            closed = true;
            m_Window.reject();
        }
        return false;
    }

private:
    QtUpdateWindow& m_Window;
};

TEST_F(UpdateWindowTest, ClosingDuringAnUpdateReleasesTheWaitingWorker)
{
    PlugController();
    Start();
    window.show();
    ASSERT_TRUE(Button()->isEnabled());
    CloseOnFirstQueuedCall closer(window);

    // The worker's first window call is the package file dialog; it waits for
    // the window thread, which closes instead of answering.
    Button()->click();
    ASSERT_TRUE(dlg->IsUpdateRunning());
    // reject() joins the worker: returning at all shows there was no deadlock.
    EXPECT_TRUE(PumpUntil([&] { return closer.closed; }));
    EXPECT_FALSE(dlg->IsUpdateRunning());
    EXPECT_TRUE(dlg->IsClosing());
    EXPECT_TRUE(fileFilters.empty()) << "the file dialog came up after closing began";
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(dlg->m_Session.bStop.load(), 1);

    // Later calls from other threads come back at once without effect.
    const QString title = window.windowTitle();
    std::optional<std::string> file = "unchanged";
    MessageAnswer answer = MessageAnswer::Ok;
    std::thread late([&] {
        window.SetTitle("too late");
        answer = window.ShowMessage("text", "caption", MessageButtons::OkCancel);
        file = window.ChoosePackageFile("File type(*.dat)|*.dat||", "/");
    });
    late.join();
    EXPECT_EQ(window.windowTitle(), title);
    EXPECT_EQ(answer, MessageAnswer::Cancel);
    EXPECT_EQ(file, std::nullopt);
}

// ---- calls from other threads ----

TEST_F(UpdateWindowTest, CallsFromAnotherThreadRunOnTheWindowThreadWhileTheCallerWaits)
{
    auto* progress = Control<QProgressBar>("IDC_PROGRESS");
    ASSERT_TRUE(progress);
    const std::thread::id windowThread = std::this_thread::get_id();
    std::thread::id boxThread, postedThread;
    int progressWhenBoxShown = -1;
    QString titleWhenBoxShown;
    std::pair<std::string, std::string> fileDialogArgs;
    window.messageHook = [&](const std::string& text, const std::string& caption, MessageButtons buttons) {
        boxThread = std::this_thread::get_id();
        progressWhenBoxShown = progress->value();
        titleWhenBoxShown = window.windowTitle();
        EXPECT_EQ(text, "text");
        EXPECT_EQ(caption, "caption");
        EXPECT_EQ(buttons, MessageButtons::OkCancel);
        return MessageAnswer::Cancel;
    };
    window.fileHook = [&](const std::string& filter, const std::string& folder) -> std::optional<std::string> {
        fileDialogArgs = {filter, folder};
        return "/tmp/package.dat";
    };

    MessageAnswer answer = MessageAnswer::Ok;
    std::optional<std::string> file;
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        window.SetProgress(42);
        window.SetTitle("from the worker");
        answer = window.ShowMessage("text", "caption", MessageButtons::OkCancel);
        file = window.ChoosePackageFile("File type(*.dat)|*.dat||", "/home/user");
        window.PostToWindowThread([&] {
            postedThread = std::this_thread::get_id();
            posted = true;
        });
    });
    EXPECT_TRUE(PumpUntil([&] { return posted.load(); }));
    worker.join();

    EXPECT_EQ(boxThread, windowThread);
    EXPECT_EQ(postedThread, windowThread);
    // The earlier calls had been carried out before the box came up.
    EXPECT_EQ(progressWhenBoxShown, 42);
    EXPECT_EQ(titleWhenBoxShown, QStringLiteral("from the worker"));
    EXPECT_EQ(answer, MessageAnswer::Cancel);
    EXPECT_EQ(file, std::optional<std::string>("/tmp/package.dat"));
    EXPECT_EQ(fileDialogArgs.first, "File type(*.dat)");
    EXPECT_EQ(fileDialogArgs.second, "/home/user");
}

// ---- device events ----

TEST_F(UpdateWindowTest, DeviceEventsReachTheLogicThroughTheEventLoop)
{
    Start();
    ASSERT_TRUE(window.IsWatchingDeviceEvents());
    ASSERT_FALSE(Button()->isEnabled());
    DebugCapture debug;

    const std::string path = PlugController(137);
    EXPECT_TRUE(PumpUntil([&] { return Button()->isEnabled(); }));
    EXPECT_EQ(window.windowTitle().toStdString(), PLAIN_TITLE + "(GamePad V1.37)");

    backend.Plug(0x1234, 0x0001); // another device: nothing changes
    backend.Unplug(path);
    EXPECT_TRUE(PumpUntil([&] { return !Button()->isEnabled(); }));
    EXPECT_EQ(window.windowTitle().toStdString(), PLAIN_TITLE);
    EXPECT_EQ(debug.Count(PLAIN_TITLE), 1u);

    // Once the logic is gone the window stops watching.
    window.Attach(nullptr);
    dlg.reset();
    EXPECT_FALSE(window.IsWatchingDeviceEvents());
}

TEST_F(UpdateWindowTest, VersionKeepsItsDecimalPointInACommaLocale)
{
    // As a user's session would have it: a locale that writes 1,37, in force
    // while the window runs (scripts/setup generates it).
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is not installed";
    Start();
    PlugController(0x00020089);
    EXPECT_TRUE(PumpUntil([&] { return Button()->isEnabled(); }));
    const std::string title = window.windowTitle().toStdString();
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(title, PLAIN_TITLE + "(GamePad V1.37 beta2)");
}

TEST_F(UpdateWindowTest, EventsDuringAMessageBoxWaitUntilItIsClosed)
{
    Start();
    int depth = 0;
    int deepest = 0;
    // The first box (a controller without a version) pumps the event loop, as
    // a modal box does, while another device change comes in.
    window.messageHook = [&](const std::string& text, const std::string&, MessageButtons) {
        messages.push_back(text);
        deepest = std::max(deepest, ++depth);
        if (messages.size() == 1) {
            backend.RaiseTreeChange();
            PumpReady();
        }
        --depth;
        return MessageAnswer::Ok;
    };
    PlugController(0);
    // Arrival: blank version box; then the tree change, handled after it: a second box.
    EXPECT_TRUE(PumpUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(deepest, 1) << "a device event was handled inside the version query of another";
    EXPECT_TRUE(Button()->isEnabled());
}

// The boxes of start-up and of the end of a worker: a device event that comes
// in while one is open waits until the handler that showed it has returned.
struct BoxCase {
    const char* name;
    bool endOfWorker; // else start-up's own version box
    size_t boxWithEvent;
    size_t boxes;
};

void PrintTo(const BoxCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoxEventTest : public WindowFixture, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(BoxEventTest, EventsDuringTheBoxWaitUntilItIsClosed)
{
    const BoxCase& c = GetParam();
    int depth = 0;
    int deepest = 0;
    size_t waitingInside = 0;
    window.messageHook = [&](const std::string& text, const std::string&, MessageButtons) {
        messages.push_back(text);
        deepest = std::max(deepest, ++depth);
        if (messages.size() == c.boxWithEvent) {
            // The box's modal loop runs while another device change comes in.
            backend.RaiseTreeChange();
            PumpReady();
            waitingInside = dlg->WaitingDeviceEvents();
        }
        --depth;
        return MessageAnswer::Ok;
    };
    // A controller without a version: every query of it shows the instructions.
    PlugController(0);
    if (c.endOfWorker) {
        // While the worker waits in the file dialog a tree change comes in: it
        // is deferred, and acted on (a query, a box) once the worker has ended.
        window.fileHook = [&](const std::string&, const std::string&) -> std::optional<std::string> {
            backend.RaiseTreeChange();
            PumpReady();
            return std::nullopt;
        };
    }
    Start();
    if (c.endOfWorker) {
        ASSERT_EQ(messages.size(), 1u);
        window.show();
        Button()->click();
    }
    EXPECT_TRUE(PumpUntil([&] { return messages.size() == c.boxes && !dlg->IsUpdateRunning(); }));
    PumpReady(); // nothing more comes
    EXPECT_EQ(messages.size(), c.boxes);
    EXPECT_EQ(waitingInside, 1u) << "the event did not reach the window during the box, or was handled in it";
    EXPECT_EQ(deepest, 1) << "a device event was handled inside the box of another handler";
    EXPECT_EQ(dlg->WaitingDeviceEvents(), 0u);
    EXPECT_TRUE(Button()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Boxes, BoxEventTest,
                         ::testing::Values(BoxCase{"StartUp", false, 1, 2}, BoxCase{"EndOfWorker", true, 2, 3}),
                         [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// ---- file dialog filter ----

TEST(QtFileFilter, ConvertsTheBarSeparatedForm)
{
    const struct {
        const char* filter;
        const char* qt;
    } cases[] = {
        {"File type(*.dat)|*.dat||", "File type(*.dat)"},
        {"文件类型中显示的内容(*.dat)|*.dat||", "文件类型中显示的内容(*.dat)"},
        {"(*.dat)|*.dat||", "(*.dat)"},
        {"Packages|*.dat;*.bin|All files|*.*||", "Packages (*.dat *.bin);;All files (*.*)"},
        {"Package(*.bin)|*.dat||", "Package(*.bin) (*.dat)"},
        {"Empty pattern||Data|*.dat||", "Data (*.dat)"},
        {"No pattern|||", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToQtFileFilter(c.filter).toStdString(), c.qt) << c.filter;
}

} // namespace
