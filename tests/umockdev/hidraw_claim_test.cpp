// Two copies of the tool on one emulated controller: this process runs the
// window's logic over the product's device code, and the terminal front end
// runs as a second process in the same test bed. While one copy exchanges
// reports with the controller, the other sends it nothing and says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "device/hidapi_backend.h"
#include "protocol/memory_protocol.h"
#include "protocol/packet_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"
#include "tests/support/write_watch.h"
#include "tests/umockdev/hid_testbed.h"

extern char** environ;

namespace {

constexpr uint16_t MEMORY_USB_PRODUCT = 0x3208;
constexpr uint32_t MEMORY_PRODUCT_ID = 0x1234; // the "other" memory map

struct Finished {
    int code = -1; // -1: did not end in time (it was killed)
    std::string out;
    std::string err;
};

// Runs the terminal front end with args in this test bed (the child inherits
// the umockdev preload and the bed's directory) and waits at most 60 s.
Finished RunCli(const std::vector<std::string>& args)
{
    Finished result;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> argv{VELTRA_CLI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool late = false;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    if (late)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!late && WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    return result;
}

class ClaimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUiLanguageOverride(LANG_EN_US);
        memory->SetProductId(MEMORY_PRODUCT_ID);
        memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, 150);
        node = bed.Plug({MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, 0, memory});
    }
    void TearDown() override { SetUiLanguageOverride(std::nullopt); }

    size_t Reports() const { return bed.WrittenReports(node).size(); }

    umock::HidTestbed bed; // first: the bed exists before any node is opened
    HidapiBackend backend;
    ScriptedView view;
    testpkg::TempDir dir;
    std::shared_ptr<sim::MemoryController> memory = std::make_shared<sim::MemoryController>();
    std::string node;
};

TEST_F(ClaimTest, TheTerminalFrontEndSendsNothingWhileTheWindowUpdatesAndAsksOnceItIsDone)
{
    CUpdateDlg dlg(view, backend, DefaultClock());
    dlg.OnInitDialog();
    ASSERT_EQ(dlg.m_Session.dwDeviceVersion.load(), 150u);

    // The window's update waits in its confirmation, holding the controller:
    // the terminal's list, a process of its own, asks it nothing.
    size_t reportsBefore = 0;
    size_t reportsAfter = 0;
    Finished list;
    Finished update;
    view.onMessage = [&](const ShownMessage& shown) {
        if (shown.buttons != MessageButtons::OkCancel)
            return;
        reportsBefore = Reports();
        list = RunCli({"list"});
        update = RunCli({"--json", "update",
                         dir.Write("other.dat",
                                   {{170, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, testpkg::Pattern(64, 2)}}),
                         "--yes"});
        reportsAfter = Reports();
    };
    const std::vector<uint8_t> image = testpkg::Pattern(300, 7);
    view.QueueFile(dir.Write("u.dat", {{160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}}));
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();

    EXPECT_EQ(list.code, 13) << list.out << list.err;
    EXPECT_NE(list.out.find(node + "  "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("in use by another copy of the tool"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("firmware"), std::string::npos) << list.out;
    EXPECT_EQ(update.code, 13) << update.out << update.err;
    EXPECT_NE(update.out.find("\"end\": \"in_use\""), std::string::npos) << update.out;
    EXPECT_NE(update.err.find("error: the controller at " + node + " is in use by another copy of the tool"),
              std::string::npos)
        << update.err;
    EXPECT_GT(reportsBefore, 0u);
    EXPECT_EQ(reportsAfter, reportsBefore) << "the second process sent reports to the controller";

    // The window's update went through untouched, and its claim ended with it.
    EXPECT_TRUE(view.DoneShown());
    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, static_cast<uint32_t>(image.size())), image);
    EXPECT_EQ(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 160u);
    const Finished after = RunCli({"list"});
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("firmware 1.60"), std::string::npos) << after.out;
}

TEST_F(ClaimTest, AnIdleWindowLocksNobodyOutAndAClaimOfAnotherProcessIsSeenByTheWindow)
{
    CUpdateDlg dlg(view, backend, DefaultClock());
    dlg.OnInitDialog();
    ASSERT_EQ(dlg.m_Session.dwDeviceVersion.load(), 150u);

    // The window's query is over: the terminal asks the controller freely.
    const Finished list = RunCli({"list"});
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("firmware 1.50"), std::string::npos) << list.out;

    // A claim held elsewhere (here by a connection of this process's own,
    // which locks as another process would): the window's press sends nothing.
    HidapiBackend elsewhere;
    std::unique_ptr<DeviceClaim> held = elsewhere.Claim(node);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(elsewhere.Claim(node), nullptr) << "a second claim of the node was granted";
    const size_t before = Reports();
    view.ClearHistory();
    dlg.OnUsbUpdateClicked();
    EXPECT_FALSE(dlg.IsUpdateRunning());
    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::InUse);
    EXPECT_EQ(view.MessageTexts(), std::vector<std::string>{ControllerInUseText(node, InUseScope::ThisComputer)});
    EXPECT_EQ(Reports(), before);

    // Given back: the next press updates.
    held.reset();
    view.ClearHistory();
    const std::vector<uint8_t> image = testpkg::Pattern(100, 5);
    view.QueueFile(dir.Write("u.dat", {{160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}}));
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();
    EXPECT_TRUE(view.DoneShown());
    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, 100), image);
}

// A copy of the tool that holds the controller is killed (SIGKILL: it ends
// nothing itself): the system ends its claim with it, and the next copy
// updates the controller.
TEST_F(ClaimTest, AHolderKilledLeavesTheControllerToTheNextCopy)
{
    CUpdateDlg dlg(view, backend, DefaultClock());
    dlg.OnInitDialog();
    ASSERT_EQ(dlg.m_Session.dwDeviceVersion.load(), 150u);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The holder: the product's claim on the node, then nothing but waiting.
        std::unique_ptr<DeviceClaim> claim = backend.Claim(node);
        const char held = claim ? 1 : 0;
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &held, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 1) << "the holder could not claim the controller";

    const size_t before = Reports();
    view.ClearHistory();
    dlg.OnUsbUpdateClicked();
    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::InUse) << "the holder's claim was not seen";
    EXPECT_EQ(Reports(), before);

    ::kill(holder, SIGKILL);
    int status = 0;
    while (::waitpid(holder, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    view.ClearHistory();
    const std::vector<uint8_t> image = testpkg::Pattern(100, 6);
    view.QueueFile(dir.Write("u.dat", {{160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}}));
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();
    EXPECT_TRUE(view.DoneShown());
    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, static_cast<uint32_t>(image.size())), image);
}

// ---- a second copy while the window erases and writes ----

struct ProtocolCase {
    const char* name;
    bool memoryProtocol;
};

void PrintTo(const ProtocolCase& c, std::ostream* os)
{
    *os << c.name;
}

// The window's update is held right after a report that starts the erase
// (memory: the erase request; packet: the image's announcement, after which
// the controller erases) and right after an image piece; each time the
// terminal front end, a process of its own, tries to update the controller
// with another package. It sends the controller nothing (the reports counted
// at the node do not change while the window waits), and the window's update
// goes on whole.
class ClaimDuringUpdate : public ::testing::TestWithParam<ProtocolCase> {
protected:
    void SetUp() override { SetUiLanguageOverride(LANG_EN_US); }
    void TearDown() override { SetUiLanguageOverride(std::nullopt); }

    umock::HidTestbed bed;
    HidapiBackend backend;
    WriteWatch watch{backend};
    ScriptedView view;
    testpkg::TempDir dir;
};

TEST_P(ClaimDuringUpdate, ASecondCopySendsNothingDuringTheEraseAndTheWrites)
{
    const bool memoryProtocol = GetParam().memoryProtocol;
    std::shared_ptr<sim::MemoryController> memory;
    std::shared_ptr<sim::PacketController> packet;
    std::string node;
    const std::vector<uint8_t> image = testpkg::Pattern(460, 3);
    std::string package;
    std::string other;
    if (memoryProtocol) {
        memory = std::make_shared<sim::MemoryController>();
        memory->SetProductId(MEMORY_PRODUCT_ID);
        memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, 150);
        node = bed.Plug({MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, 0, memory});
        package = dir.Write("u.dat", {{160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}});
        other =
            dir.Write("other.dat", {{170, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, testpkg::Pattern(64, 2)}});
    } else {
        sim::PacketControllerConfig config;
        config.versionReplies = {130};
        config.productCode = 0x0105;
        packet = std::make_shared<sim::PacketController>(config);
        node = bed.Plug({MAKER_VENDOR_ID, 0x5750, 0, packet});
        package = dir.Write("u.dat", {{400, 1, 0x08008000, 0x0105, image}});
        other = dir.Write("other.dat", {{410, 0, 0x08008000, 0x0105, testpkg::Pattern(64, 2)}});
    }
    // The report that starts the erase, and the first image piece.
    // (Memory: tag, then the command; packet: the count byte, then the frame.)
    const auto startsErase = [&](const uint8_t* r) {
        return memoryProtocol ? r[1] == MEMORY_FRAME_TAG && r[2] == CMD_ERASE && r[3] == 0
                              : r[3] == FIRMWARE_PACKET && r[6] == SET_FIRMWARE_INFO;
    };
    const auto carriesImage = [&](const uint8_t* r) {
        return memoryProtocol ? r[1] == MEMORY_FRAME_TAG && r[2] == CMD_WRITE_IMAGE && r[3] == 0
                              : r[3] == FIRMWARE_PACKET && r[6] == SET_FIRMWARE_DATA;
    };
    std::vector<std::string> probed;
    std::vector<Finished> attempts;
    bool probing = false;
    watch.afterWrite = [&](const uint8_t* report) {
        const bool erase = startsErase(report) && probed.empty();
        const bool piece = carriesImage(report) && probed.size() == 1;
        if (!probing || (!erase && !piece))
            return;
        probed.push_back(erase ? "erase" : "image piece");
        attempts.push_back(RunCli({"--json", "update", other, "--yes"}));
    };

    CUpdateDlg dlg(view, watch, DefaultClock());
    dlg.OnInitDialog();
    ASSERT_NE(dlg.m_Session.dwDeviceVersion.load(), VERSION_PENDING);
    probing = true;
    view.QueueFile(package);
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();
    probing = false;

    EXPECT_EQ(probed, (std::vector<std::string>{"erase", "image piece"}));
    // Every report that reached the node is one the window wrote. (The bed
    // takes reports off the node as they come: once it has as many as the
    // window wrote, any that the second copy wrote before the window's last
    // one are there too.)
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bed.WrittenReports(node).size() < watch.Begun() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(bed.WrittenReports(node).size(), watch.Begun()) << "the second copy sent the controller reports";
    for (const Finished& attempt : attempts) {
        EXPECT_EQ(attempt.code, 13) << attempt.out << attempt.err;
        EXPECT_NE(attempt.out.find("\"end\": \"in_use\""), std::string::npos) << attempt.out;
    }
    EXPECT_TRUE(view.DoneShown());
    if (memoryProtocol) {
        EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, static_cast<uint32_t>(image.size())), image);
        EXPECT_EQ(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 160u);
    } else {
        EXPECT_EQ(packet->Image(), image);
        EXPECT_TRUE(packet->Finished());
        EXPECT_EQ(packet->ProtocolErrors(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClaimDuringUpdate,
                         ::testing::Values(ProtocolCase{"memory_protocol", true},
                                           ProtocolCase{"packet_protocol", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
