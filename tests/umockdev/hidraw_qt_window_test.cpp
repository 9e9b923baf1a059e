// The Qt window as a user meets it, over the product's own device code: the
// button is clicked, the message boxes are Qt's own and are answered as a
// user would (the file choice goes through the window's stand-in), arrival and removal come from uevents through
// the udev monitor and reports travel through hidapi to simulated controllers
// behind emulated hidraw nodes. What is checked here is the second try: after
// a Cancel, after an update, and after a cable pulled mid-transfer.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/local_text.h"
#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "core/version_word.h"
#include "device/hidapi_backend.h"
#include "package/package_signing.h"
#include "package/signature.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "tests/support/temp_package.h"
#include "tests/support/vanishing_backend.h"
#include "tests/umockdev/hid_testbed.h"
#include "tests/umockdev/second_try.h"

namespace {

using namespace second_try;

// The packages' versions: 1.37 beta2 for the memory controller; 4.00 beta1
// for the packet controller, which takes nothing below 1.37 (no beta of it).
constexpr uint16_t MEMORY_PACKAGE_VERSION = 137;
constexpr uint16_t MEMORY_PACKAGE_BETA = 2;
constexpr uint16_t PACKET_PACKAGE_VERSION = 400;
constexpr uint16_t PACKET_PACKAGE_BETA = 1;

std::string TitleWith(uint32_t versionWord)
{
    return LoadLocalText(TextId::Caption) + "(GamePad V" + VersionWordText(versionWord) + ")";
}

const std::string kSucceeded = "\n " + LoadLocalText(TextId::UpdateDone) + " \n";
const std::string kFailed = LoadLocalText(TextId::UpdateFailed) + "\n";

// Runs the event loop until done() holds, in slices (device events and the
// worker's calls reach the window as events); the bound only ends a wait
// that would never end.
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

// Answers the window's modal dialogs as they come up, from a timer, so that
// it also runs inside their own event loops: the file dialog takes the next
// queued path (none: Cancel), a message box the next queued answer (none: OK).
// Every box's text is kept, in order. A dialog still open a while after its
// answer is answered the same way again: a file dialog that is still setting
// itself up may clear the name typed into it.
class User : public QObject {
public:
    User()
    {
        m_Timer.setInterval(20);
        connect(&m_Timer, &QTimer::timeout, this, &User::Look);
        m_Timer.start();
    }
    void QueueFile(std::string path) { m_Files.push_back(std::move(path)); }
    void QueueAnswer(QMessageBox::StandardButton answer) { m_Answers.push_back(answer); }
    // The answer to a file choice: the next queued path (none: cancelled).
    std::optional<std::string> TakeFile()
    {
        ++m_FileDialogs;
        if (m_Files.empty())
            return std::nullopt;
        std::string path = m_Files.front();
        m_Files.pop_front();
        return path;
    }
    const std::vector<std::string>& Boxes() const { return m_Boxes; }
    int FileDialogs() const { return m_FileDialogs; }
    void Forget()
    {
        m_Boxes.clear();
        m_FileDialogs = 0;
    }

private:
    void Look()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        const bool again = modal == m_Handled;
        if (again && m_Since.elapsed() < 500)
            return;
        if (!again) {
            // A new dialog: its answer is taken from the queues.
            m_Handled = modal;
            if (qobject_cast<QFileDialog*>(modal)) {
                ++m_FileDialogs;
                m_File = m_Files.empty() ? std::string() : m_Files.front();
                if (!m_Files.empty())
                    m_Files.pop_front();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                m_Boxes.push_back(box->text().toStdString());
                m_Answer = QMessageBox::Ok;
                if (!m_Answers.empty()) {
                    m_Answer = m_Answers.front();
                    m_Answers.pop_front();
                }
            }
        }
        m_Since.start();
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            if (m_File.empty()) {
                QMetaObject::invokeMethod(files, "reject", Qt::QueuedConnection);
                return;
            }
            // As a user types the name and presses Open.
            files->selectFile(QString::fromStdString(m_File));
            QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            QAbstractButton* button = box->button(m_Answer);
            if (!button)
                button = box->button(QMessageBox::Ok);
            button->click();
        }
    }

    QTimer m_Timer;
    QPointer<QWidget> m_Handled;
    QElapsedTimer m_Since;
    std::string m_File;                                     // the handled file dialog's answer
    QMessageBox::StandardButton m_Answer = QMessageBox::Ok; // the handled box's
    std::deque<std::string> m_Files;
    std::deque<QMessageBox::StandardButton> m_Answers;
    std::vector<std::string> m_Boxes;
    int m_FileDialogs = 0;
};

class QtWindowSecondTry : public ::testing::TestWithParam<ProtocolCase> {
protected:
    void TearDown() override
    {
        window.Attach(nullptr);
        dlg.reset();
        SetUiLanguageOverride(std::nullopt);
    }

    bool Memory() const { return GetParam().memoryProtocol; }
    uint16_t PackageVersion() const { return Memory() ? MEMORY_PACKAGE_VERSION : PACKET_PACKAGE_VERSION; }
    uint16_t PackageBeta() const { return Memory() ? MEMORY_PACKAGE_BETA : PACKET_PACKAGE_BETA; }
    uint32_t PackageWord() const { return PackageVersion() | uint32_t{PackageBeta()} << 16; }
    // The confirmation: the package's version beside the controller's.
    std::string Confirmation(uint32_t currentWord) const
    {
        return LoadLocalText(TextId::NewFirmware) + " " + VersionText(PackageVersion(), PackageBeta()) + " " +
               LoadLocalText(TextId::CurrentVersion) + " " + VersionWordText(currentWord) + "\n";
    }

    std::string PlugController(int cutAfter = 0) { return controller.Plug(bed, Memory(), cutAfter); }

    std::string Replug() { return controller.Replug(bed, Memory()); }

    // A package for this case's controller; seed picks its image's bytes.
    std::string Package(const std::string& name, size_t size, uint8_t seed)
    {
        image = testpkg::Pattern(size, seed);
        if (Memory())
            return dir.Write(
                name, {{PackageVersion(), PackageBeta(), MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}});
        return dir.Write(name, {{401, 0, 0x08004000, 0x0999, testpkg::Pattern(40, 9)},
                                {PackageVersion(), PackageBeta(), PACKET_IMAGE_ADDRESS, PACKET_PRODUCT_CODE, image}});
    }

    void Start() { Start(backend); }
    void Start(HidBackend& devices)
    {
        // The file choice goes through the window's stand-in for its file
        // dialog: Qt's own dialog, driven from a timer, did not always take
        // the typed name on a loaded machine (left for later).
        window.fileHook = [this](const std::string&, const std::string&) { return user.TakeFile(); };
        dlg = std::make_unique<CUpdateDlg>(window, devices);
        window.Attach(dlg.get());
        dlg->OnInitDialog();
        window.show();
    }

    QPushButton* Button() { return window.findChild<QPushButton*>(QStringLiteral("IDC_USB_UPDATE")); }
    std::string Title() const { return window.windowTitle().toStdString(); }

    // Clicks the button and waits until the run has ended and its boxes were
    // answered: the window is back at its ready state (button on) or, once
    // the controller is gone, the button is off.
    void Press(bool controllerStays = true)
    {
        ASSERT_TRUE(Button()->isEnabled());
        Button()->click();
        ASSERT_TRUE(PumpUntil([&] {
            return !dlg->IsUpdateRunning() && Button()->isEnabled() == controllerStays &&
                   QApplication::activeModalWidget() == nullptr;
        })) << "the run did not end";
    }

    // The controller holds the last package's image whole, with its version.
    void ExpectFlashedWhole()
    {
        if (Memory()) {
            const auto size = static_cast<uint32_t>(image.size());
            EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, size), image);
            EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE + size, 1), std::vector<uint8_t>{0xFF});
            EXPECT_EQ(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), PackageWord());
        } else {
            EXPECT_EQ(packet->Image(), image);
            EXPECT_TRUE(packet->Finished());
            EXPECT_EQ(packet->ProtocolErrors(), std::vector<std::string>{});
            EXPECT_EQ(packet->AnnouncedSize(), image.size());
            EXPECT_EQ(packet->AnnouncedVersion(), PackageWord());
        }
    }

    umock::HidTestbed bed; // first: the bed exists before the monitor and the nodes are opened
    HidapiBackend backend;
    QtUpdateWindow window;
    std::unique_ptr<CUpdateDlg> dlg;
    User user;
    testpkg::TempDir dir;
    std::vector<uint8_t> image;
    second_try::Controller controller;
    std::shared_ptr<sim::MemoryController>& memory = controller.memory;
    std::shared_ptr<sim::PacketController>& packet = controller.packet;
};

// Pick, Cancel at the confirmation, press again, pick, OK: updated.
TEST_P(QtWindowSecondTry, CancelThenPressAgainUpdates)
{
    PlugController();
    Start();
    const std::string package = Package("update.dat", 200, 3);

    user.QueueFile(package);
    user.QueueAnswer(QMessageBox::Cancel);
    Press();
    EXPECT_EQ(user.Boxes(), std::vector<std::string>{Confirmation(CONTROLLER_VERSION)});
    if (Memory())
        EXPECT_TRUE(memory->RequestsOf(CMD_ERASE).empty()) << "the cancelled offer touched the controller";
    else
        EXPECT_EQ(packet->AnnouncedSize(), 0u) << "the cancelled offer announced an image";

    user.Forget();
    user.QueueFile(package);
    user.QueueAnswer(QMessageBox::Ok);
    Press();
    EXPECT_EQ(user.FileDialogs(), 1);
    EXPECT_EQ(user.Boxes(), (std::vector<std::string>{Confirmation(CONTROLLER_VERSION), kSucceeded}));
    ExpectFlashedWhole();
}

// An update, then a second update of the same controller in the same window.
// After the first, the title and the second confirmation name the version
// the controller holds now, not the one it held before.
TEST_P(QtWindowSecondTry, SecondUpdateOfTheSameControllerInTheSameWindow)
{
    PlugController();
    Start();

    user.QueueFile(Package("first.dat", 200, 3));
    Press();
    EXPECT_EQ(user.Boxes(), (std::vector<std::string>{Confirmation(CONTROLLER_VERSION), kSucceeded}));
    ExpectFlashedWhole();
    const uint32_t current = PackageWord();
    EXPECT_TRUE(PumpUntil([&] { return Title() == TitleWith(current); })) << Title();

    user.Forget();
    user.QueueFile(Package("second.dat", 300, 11));
    Press();
    EXPECT_EQ(user.Boxes(), (std::vector<std::string>{Confirmation(current), kSucceeded}));
    ExpectFlashedWhole();
}

// The cable is pulled in the middle of the transfer (memory: at the 4th image
// piece; packet: at the 2nd piece); the same controller is plugged in again
// and updated again: the whole image is flashed anew, not the rest of it.
TEST_P(QtWindowSecondTry, CutCableReplugAndUpdateAgainFlashesTheWholeImage)
{
    const std::string first = PlugController(Memory() ? 6 : 5);
    Start();
    ASSERT_EQ(Title(), LoadLocalText(TextId::Caption));

    user.QueueFile(Package("first.dat", 460, 7));
    Press(false);
    EXPECT_EQ(user.Boxes(), (std::vector<std::string>{Confirmation(CONTROLLER_VERSION), kFailed}));
    EXPECT_FALSE(bed.IsPresent(first));
    ASSERT_TRUE(PumpUntil([&] { return Title() == LoadLocalText(TextId::Caption); })) << Title();
    if (Memory()) {
        ASSERT_FALSE(memory->RequestsOf(CMD_WRITE_IMAGE).empty());
        EXPECT_NE(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), PackageWord());
    } else {
        ASSERT_FALSE(packet->Image().empty());
        EXPECT_FALSE(packet->Finished());
    }

    // Plugged in again: the button comes back and the title shows what the
    // half-flashed controller reports: its old version (the memory
    // controller's version word is written only after a whole image).
    const size_t requestsBefore = Memory() ? memory->Requests().size() : 0;
    Replug();
    ASSERT_TRUE(PumpUntil([&] { return Button()->isEnabled(); })) << "the replugged controller was not found";
    EXPECT_TRUE(PumpUntil([&] { return Title() == TitleWith(CONTROLLER_VERSION); })) << Title();

    // Another image this time: bytes left from the cut run cannot pass for it.
    user.Forget();
    user.QueueFile(Package("second.dat", 460, 21));
    Press();
    EXPECT_EQ(user.Boxes(), (std::vector<std::string>{Confirmation(CONTROLLER_VERSION), kSucceeded}));
    ExpectFlashedWhole();
    if (Memory()) {
        // The region half written by the cut run was erased again, whole.
        const auto erases = memory->RequestsOf(CMD_ERASE, requestsBefore);
        ASSERT_FALSE(erases.empty());
        EXPECT_EQ(erases.front().address, MEMORY_MAP_OTHER_IMAGE_BASE);
        EXPECT_EQ(erases.front().regionSize, image.size());
    }
}

// The cable is pulled just as the window opens the controller: its node is
// gone while the system still lists the device (the kernel removes the node
// before it tells of the removal). The window takes it for gone, with no box
// about access rights, and finds the controller when it is plugged in again.
TEST_P(QtWindowSecondTry, AControllerThatWentBeforeItsOpenIsGoneNotForbidden)
{
    const std::string node = PlugController();
    VanishingBackend vanishing(backend, node, [&] { bed.DropNode(node); });
    Start(vanishing);
    ASSERT_TRUE(vanishing.Vanished()) << "the window never opened the controller";
    // A box would have been shown (and answered) within the start-up.
    EXPECT_EQ(user.Boxes(), std::vector<std::string>{});
    EXPECT_FALSE(Button()->isEnabled());
    EXPECT_EQ(Title(), LoadLocalText(TextId::Caption));

    // The removal is told; then the controller comes back.
    bed.Unplug(node);
    Replug();
    ASSERT_TRUE(PumpUntil([&] { return Button()->isEnabled(); })) << "the replugged controller was not found";
    EXPECT_TRUE(PumpUntil([&] { return Title() == TitleWith(CONTROLLER_VERSION); })) << Title();
    EXPECT_EQ(user.Boxes(), std::vector<std::string>{});
}

// A message box text as the window shows it (line ends as Qt takes them).
std::string Shown(std::string text)
{
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

std::unique_ptr<crypto::P256PrivateKey> PrivateKey(const std::string& path)
{
    std::ifstream file(path);
    return crypto::P256PrivateKey::FromPem({std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
}

// A window whose session requires a signature by the test key: packages
// unsigned, damaged since signing or signed by another key are refused with
// the box that says why (in the user's language), and the controller is sent
// nothing; one signed by the test key updates it.
TEST_P(QtWindowSecondTry, APackageRefusedForItsSignatureIsSaidAndSendsNothing)
{
    const auto testKey = PrivateKey(VELTRA_SOURCE_DIR "/examples/test-maker-key.pem");
    const auto otherKey = PrivateKey(VELTRA_SOURCE_DIR "/tests/data/keys/other-maker-key.pem");
    ASSERT_TRUE(testKey && otherKey);
    PlugController();
    Start();
    TrustPolicy required;
    required.keys.push_back({testKey->PublicKey(), ""});
    required.signatureRequired = true;
    dlg->m_Session.trust = required;

    // Each package from this case's image, signed by the keys given, then
    // with one image byte changed when damaged.
    const auto package = [&](const std::string& name, std::vector<const crypto::P256PrivateKey*> keys, bool damaged) {
        const std::string path = Package(name, 200, 3);
        for (const auto* key : keys)
            EXPECT_EQ(SignPackage(path, path, *key), "");
        if (damaged) {
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(-static_cast<std::streamoff>(FIRMWARE_ENTRY_HEADER_SIZE + SignatureBody::SIZE + 10),
                       std::ios::end);
            file.put('\x42');
        }
        return path;
    };
    const std::string otherKeyId = KeyIdText(crypto::KeyId(otherKey->PublicKey()));
    const struct {
        const char* name;
        std::string path;
        uint16_t language;
        std::optional<TrustRefusal> refusal;
        std::string keyId;
    } cases[] = {
        {"unsigned", package("unsigned.dat", {}, false), LANG_EN_US, TrustRefusal::Unsigned, ""},
        {"damaged since signing", package("damaged.dat", {testKey.get()}, true), LANG_EN_US, TrustRefusal::Damaged, ""},
        {"signed by another key", package("other.dat", {otherKey.get()}, false), LANG_EN_US,
         TrustRefusal::UnknownSigner, otherKeyId},
        {"damaged, in Chinese", package("damaged-zh.dat", {testKey.get()}, true), LANG_ZH_CN, TrustRefusal::Damaged,
         ""},
        {"signed by the test key", package("signed.dat", {testKey.get()}, false), LANG_EN_US, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUiLanguageOverride(c.language);
        user.Forget();
        user.QueueFile(c.path);
        Press();
        if (!c.refusal) {
            EXPECT_EQ(user.Boxes(), (std::vector<std::string>{Confirmation(CONTROLLER_VERSION), kSucceeded}));
            ExpectFlashedWhole();
            continue;
        }
        ASSERT_EQ(user.Boxes().size(), 1u);
        EXPECT_EQ(user.Boxes()[0], Shown(PackageRefusedText(*c.refusal, c.keyId)));
        if (c.language == LANG_ZH_CN) {
            EXPECT_NE(user.Boxes()[0].find("签名之后已被更改或损坏"), std::string::npos) << user.Boxes()[0];
        } else if (c.refusal == TrustRefusal::UnknownSigner) {
            EXPECT_NE(user.Boxes()[0].find("claims to be signed by key ID " + otherKeyId), std::string::npos)
                << user.Boxes()[0];
        }
        // Nothing went to the controller: no erase, no image.
        if (Memory()) {
            EXPECT_TRUE(memory->RequestsOf(CMD_ERASE).empty());
            EXPECT_TRUE(memory->RequestsOf(CMD_WRITE_IMAGE).empty());
        } else {
            EXPECT_EQ(packet->AnnouncedSize(), 0u);
            EXPECT_TRUE(packet->Image().empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, QtWindowSecondTry,
                         ::testing::Values(ProtocolCase{"memory_protocol", true},
                                           ProtocolCase{"packet_protocol", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv)
{
    umock::ReexecUnderWrapper(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
